#pragma once

#include <QJsonArray>

class ChatClient;
class QMainWindow;

// Adds the chat-history menu (save and open encrypted history backups) to the main window.
void installHistoryMenu(QMainWindow* window, ChatClient* client);

// The visible text messages of the signed-in account as backup rows: private
// rows first, then group rows, each in the client's order.
QJsonArray collectBackupRows(ChatClient& client);
