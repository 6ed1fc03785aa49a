#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "core/privatesync.h"

#include <QDateTime>
#include <QSet>

QSet<QString> ChatClient::blockedUids() const
{
    QSet<QString> uids;
    for (const QJsonValue& entry : blocked())
        uids.insert(entry.toObject().value("uid").toString());
    return uids;
}

void ChatClient::releaseDeferred()
{
    QJsonObject next = accountData;
    QJsonArray deferred = next.value("deferred").toArray();
    if (deferred.isEmpty() || !recallsLoaded || !contactsLoaded)
        return;
    const QSet<QString> blockedSet = blockedUids();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject pins = next.value("pins").toObject();

    qsizetype index = 0;
    while (index < deferred.size()) {
        const QJsonObject item = deferred.at(index).toObject();
        const QString kind = item.value("kind").toString();
        const QString from = item.value("from").toString();
        const qint64 disappears = item.value("disappears").toInteger(0);
        const bool expired = disappears > 0 && disappears <= now;
        if (blockedSet.contains(from) || expired || isWithdrawn(next, kind, item)
            || (kind == QLatin1String("private") && blockedSet.contains(item.value("to").toString()))) {
            deferred.removeAt(index);
            continue;
        }
        const QString senderKey = pins.contains(from) ? pins.value(from).toString() : item.value("key").toString();
        if (isFromUnverifiedDevice(item, senderKey)) {
            ++index;
            continue;
        }
        QJsonObject opened = openDeviceEnvelope(item, senderKey);
        if (opened.isEmpty()) {
            ++index;
            continue;
        }
        opened.insert("seq", item.value("seq"));
        opened.insert("created", item.value("created"));
        opened.insert("status", from == uid ? "accepted" : "received");
        const QString listName = kind == QLatin1String("group") ? "groupMessages" : "messages";
        QJsonArray rows = next.value(listName).toArray();
        const bool present = std::any_of(rows.begin(), rows.end(), [&](const QJsonValue& row) {
            return row.toObject().value("from") == opened.value("from") && row.toObject().value("id") == opened.value("id");
        });
        if (!present) {
            stampArrival(next, opened);
            const qint64 seq = opened.value("seq").toInteger(0);
            qsizetype at = rows.size();
            for (qsizetype i = 0; i < rows.size(); ++i) {
                if (rows.at(i).toObject().value("seq").toInteger(0) > seq) {
                    at = i;
                    break;
                }
            }
            rows.insert(at, opened);
            next.insert(listName, rows);
        }
        deferred.removeAt(index);
    }
    next.insert("deferred", deferred);
    if (next != accountData)
        saveStore(next);
}
