#include "core/chatclient.h"

void ChatClient::loadFriendActivity(qint64 revision, qint64 after, QJsonArray rows)
{
    Q_UNUSED(revision);
    Q_UNUSED(after);
    Q_UNUSED(rows);
    friendActivityLoading = false;
}

QJsonArray ChatClient::decryptRequestNotes(const QJsonArray& requests) const
{
    return requests;
}
