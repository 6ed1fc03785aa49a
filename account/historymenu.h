#pragma once

class ChatClient;
class QMainWindow;

// Adds the chat-history menu (export and open a history backup) to the main window.
void installHistoryMenu(QMainWindow& window, ChatClient& client);
