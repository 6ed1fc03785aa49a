#include "core/chatclient.h"

#include <QDateTime>
#include <QFile>

void ChatClient::expireMessages()
{
    if (uid.isEmpty())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto expired = [now](const QJsonObject& item) {
        for (const char* key : {"disappears", "blobExpires"}) {
            const qint64 at = item.value(QLatin1String(key)).toInteger();
            if (at >= 1 && at <= now)
                return true;
        }
        return false;
    };
    QJsonObject next = accountData;
    QSet<QString> blobs;
    for (const char* list : {"messages", "groupMessages", "outbox", "groupOutbox", "deferred"}) {
        const QString name = QLatin1String(list);
        if (!next.contains(name))
            continue;
        QJsonArray kept;
        for (const QJsonValue& value : next.value(name).toArray()) {
            const QJsonObject item = value.toObject();
            if (!expired(item)) {
                kept.append(value);
                continue;
            }
            const QString blob = item.contains("blob") ? item.value("blob").toString()
                                                       : item.value("attachment").toObject().value("blob").toString();
            if (!blob.isEmpty())
                blobs.insert(blob);
        }
        next.insert(name, kept);
    }
    if (next == accountData)
        return;
    // The staging files and transfers of expired attachments go with them.
    QJsonObject transfers = next.value("transfers").toObject();
    for (const QString& blob : blobs) {
        for (const bool upload : {true, false}) {
            const QString staging = transferStagingPath(blob, upload);
            if (!staging.isEmpty())
                QFile::remove(staging);
        }
        transfers.remove(blob);
        transfers.remove("local-" + blob);
    }
    if (next.contains("transfers"))
        next.insert("transfers", transfers);
    saveStore(next);
}
