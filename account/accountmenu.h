#pragma once

class ChatClient;
class QMainWindow;

// Adds the account menu to the main window.
void installAccountMenu(ChatClient& client, QMainWindow& window);
