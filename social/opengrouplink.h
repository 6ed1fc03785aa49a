#pragma once

#include <QString>

class ChatClient;
class QWidget;

// Runs the modal invitation link dialog of the group: generate a new link or revoke it.
void openGroupLink(ChatClient& client, QWidget* parent, const QString& gid);
