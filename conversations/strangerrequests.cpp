#include "core/chatclient.h"

#include <QDateTime>

void ChatClient::pruneStrangerInbox()
{
    if (uid.isEmpty() || !accountData.contains("strangerInbox"))
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray kept;
    for (const QJsonValue& entry : accountData.value("strangerInbox").toArray()) {
        const qint64 expires = entry.toObject().value("expires").toInteger(0);
        if (expires == 0 || expires > now)
            kept.append(entry);
    }
    QJsonObject next = accountData;
    next.insert("strangerInbox", kept);
    saveStore(next);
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

// The waiting requests, without blocked senders and expired entries.
QJsonArray ChatClient::strangerRequests() const
{
    const QSet<QString> blockedSenders = blockedUids();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray requests;
    for (const QJsonValue& entry : accountData.value("strangerInbox").toArray()) {
        const QJsonObject request = entry.toObject();
        const qint64 expires = request.value("expires").toInteger(0);
        if (!blockedSenders.contains(request.value("uid").toString()) && (expires == 0 || expires > now))
            requests.append(request);
    }
    return requests;
}
