#include "core/chatclient.h"

QJsonArray ChatClient::groups() const
{
    if (!groupsLoaded || !contactsLoaded)
        return {};
    return accountData.value("groups").toArray();
}

void ChatClient::refreshGroups()
{
    if (uid.isEmpty() || !contactsLoaded || groupsInFlight)
        return;
    groupsInFlight = true;
    const quint64 revision = groupsRevision;
    call(
        {{"op", "groups"}},
        [this, revision](const QJsonObject& reply) {
            groupsInFlight = false;
            if (revision != groupsRevision) {
                refreshGroups();
                return;
            }
            if (!reply.value("groups").isArray() || !reply.value("invites").isArray()) {
                groupsLoaded = false;
                return;
            }
            QJsonObject next = accountData;
            next.insert("groups", reply.value("groups"));
            next.insert("invites", reply.value("invites"));
            groupsLoaded = true;
            if (saveStore(next))
                syncGroups();
        },
        [this](const QString&) { groupsInFlight = false; });
}
