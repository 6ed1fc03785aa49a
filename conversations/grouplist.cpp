#include "core/chatclient.h"

QJsonArray ChatClient::groups() const
{
    return store.value("groups").toArray();
}

void ChatClient::refreshGroups()
{
    if (token.isEmpty() || !contactsLoaded || groupsInFlight)
        return;
}
