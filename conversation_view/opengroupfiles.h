#pragma once

#include <QString>

class ChatClient;
class QWidget;

// The modal list of a group's stored files, with upload, download and delete.
void openGroupFiles(QWidget* parent, ChatClient& client, const QString& gid);
