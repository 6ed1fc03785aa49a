#pragma once

class ChatClient;
class QMainWindow;

// The operator's policy, the community rules, the user's moderation cases and reporting.
void installHelpMenu(QMainWindow& window, ChatClient& client);
