#include "core/chatclient.h"

// Pending invitations as the last accepted group list gave them.
QJsonArray ChatClient::groupInvites() const
{
    if (uid.isEmpty() || !groupsLoaded)
        return {};
    return accountData.value("invites").toArray();
}
