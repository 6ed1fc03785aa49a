#pragma once

#include <QString>

#include <functional>

class ChatClient;
class QMainWindow;

// Adds the menu "会话" for the private conversation open in the window and a
// few account-wide entries. `currentConversation` gives the selected peer uid
// (empty when none); `showOwnConversation` opens the conversation with oneself.
void installConversationMenu(QMainWindow& window, ChatClient& client,
                             std::function<QString()> currentConversation,
                             std::function<void()> showOwnConversation);
