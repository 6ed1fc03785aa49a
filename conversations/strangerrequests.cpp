#include "core/chatclient.h"

void ChatClient::pruneStrangerInbox()
{
    if (uid.isEmpty())
        return;
}

void ChatClient::refreshStrangers()
{
    if (uid.isEmpty() || !contactsLoaded || strangersInFlight)
        return;
    strangersInFlight = true;
    const quint64 revision = strangersRevision;
    call(
        {{"op", "stranger_inbox"}},
        [this, revision](const QJsonObject&) {
            strangersInFlight = false;
            if (revision != strangersRevision) {
                refreshStrangers();
                return;
            }
            strangersLoaded = true;
        },
        [this](const QString&) { strangersInFlight = false; });
}
