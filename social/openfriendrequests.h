#pragma once

#include <QJsonObject>
#include <QString>

class ChatClient;
class QWidget;

// Runs the modal friend requests dialog; the uid of the peer chosen with "发消息",
// else an empty text.
QString openFriendRequests(ChatClient& client, QWidget* parent);

// The request waits for this user's answer.
bool requestRank(const QJsonObject& row);
// The order of the list: requests waiting for an answer first, then newer activity.
bool requestBefore(const QJsonObject& a, const QJsonObject& b);
// The translated status of a request.
QString requestStatusText(const QJsonObject& row);
