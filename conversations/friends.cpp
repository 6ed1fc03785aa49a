/*
 * Removes a friend or changes a friend's remark by a server call; contacts are invalidated and
 * refreshed only once the server has agreed, never in advance.
 */
#include "core/chatclient.h"

void ChatClient::deleteFriend(QString peer)
{
    if (uid.isEmpty())
        return;
    call({{"op", "friend_remove"}, {"peer", peer}}, [this](const QJsonObject&) {
        invalidateContacts();
        refresh();
    });
}

// The server limits the remark; it goes as typed.
void ChatClient::setRemark(QString peer, QString remark)
{
    if (uid.isEmpty())
        return;
    call({{"op", "friend_remark"}, {"peer", peer}, {"remark", remark}}, [this](const QJsonObject&) {
        invalidateContacts();
        refresh();
    });
}
