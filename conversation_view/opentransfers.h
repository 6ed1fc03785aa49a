#pragma once

#include <QJsonObject>
#include <QString>

class ChatClient;
class QWidget;

// The words a transfer row shows for its status, or for its error when that
// one matters more.
QString transferStatusText(const QJsonObject& row);
// The modal list of every upload and download, with cancel and retry.
void openTransfers(QWidget* parent, ChatClient& client);
