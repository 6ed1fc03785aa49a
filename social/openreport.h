#pragma once

#include <QString>

class ChatClient;
class QMainWindow;

// The modal report dialog. kind and target lock the list on that target; sender and
// messageId check that one message. All four empty: the user picks the target.
// Returns once the dialog has closed; a confirmed report is handed to the client.
void openReport(QMainWindow& parent, ChatClient& client, const QString& kind, const QString& target,
                const QString& sender, const QString& messageId);
