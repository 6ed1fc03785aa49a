#include "core/chatclient.h"
#include "conversations/recalls.h"

#include <QDateTime>
#include <QFile>

namespace {

bool isDue(const QJsonObject& item, qint64 now)
{
    for (const char* key : {"disappears", "blobExpires"}) {
        const qint64 at = item.value(QLatin1String(key)).toInteger(0);
        if (at > 0 && at <= now)
            return true;
    }
    return false;
}

QString blobOf(const QJsonObject& item, const char* field)
{
    return item.value(QLatin1String(field)).toObject().value("blob").toString();
}

} // namespace

void ChatClient::expireMessages()
{
    if (uid.isEmpty())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject next = accountData;

    // Relay media live only in local files and records: they go with their message.
    QSet<QString> media;
    for (const char* list : {"messages", "groupMessages", "deferred", "outbox", "groupOutbox"}) {
        const QString name = QLatin1String(list);
        QJsonArray entries = next.value(name).toArray();
        const qsizetype before = entries.size();
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            const QJsonObject entry = entries.at(i).toObject();
            if (!isDue(entry, now))
                continue;
            if (entry.value("localMedia").toBool() && !blobOf(entry, "attachment").isEmpty())
                media.insert(blobOf(entry, "attachment"));
            entries.removeAt(i);
        }
        if (entries.size() != before)
            next.insert(name, entries);
    }

    // A withdrawn medium: its retracted copy keeps no attachment, so its receipt or
    // upload record names it. A timed medium still on its way has no row yet: its
    // receipt carries the timer.
    QJsonObject receipts = next.value("mediaReceipts").toObject();
    for (auto it = receipts.constBegin(); it != receipts.constEnd(); ++it) {
        const QJsonObject receipt = it.value().toObject();
        if (!receipt.contains("rid"))
            continue;
        if (isDue(receipt, now) || isWithdrawn(next, receipt.value("group").toBool() ? "group" : "private", receipt))
            media.insert(it.key());
    }
    QJsonObject transfers = next.value("transfers").toObject();
    for (auto it = transfers.constBegin(); it != transfers.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        if (record.value("direction").toString() != QLatin1String("upload")
            || !record.value("manifest").toObject().value("relayOnly").toBool())
            continue;
        const QJsonObject sent{{"from", uid}, {"id", record.value("id")}};
        if (isWithdrawn(next, record.value("group").toBool() ? "group" : "private", sent))
            media.insert(blobOf(record, "manifest"));
    }

    // Every list is walked once for all the media together.
    if (!media.isEmpty()) {
        for (const char* list : {"messages", "groupMessages"}) {
            QJsonArray rows = next.value(QLatin1String(list)).toArray();
            const qsizetype before = rows.size();
            for (qsizetype i = rows.size() - 1; i >= 0; --i) {
                const QJsonObject row = rows.at(i).toObject();
                if (row.value("localMedia").toBool() && media.contains(blobOf(row, "attachment")))
                    rows.removeAt(i);
            }
            if (rows.size() != before)
                next.insert(QLatin1String(list), rows);
        }
    }
    QStringList cancelled;
    for (const QString& blob : std::as_const(media)) {
        // The sender stops relaying to the devices that do not have it yet.
        for (const QJsonValue& value : transfers.value(blob).toObject().value("targets").toArray()) {
            // Every copy goes, as with a deleted medium: a failed or finished target may
            // still have one on the relay.
            const QString rid = value.toObject().value("rid").toString();
            if (!rid.isEmpty())
                cancelled.append(rid);
        }
        transfers.remove(blob);
        transfers.remove("local-" + blob);
        if (receipts.contains(blob))
            receipts.insert(blob, QJsonObject{{"removed", true}});
    }
    if (!media.isEmpty()) {
        next.insert("mediaReceipts", receipts);
        if (next.contains("transfers"))
            next.insert("transfers", transfers);
    }

    // Files go only once the save that drops their records succeeded.
    QSet<QString> droppedFiles;
    if (!transfers.isEmpty()) {
        QSet<QString> referenced;
        for (const char* list : {"messages", "groupMessages"}) {
            for (const QJsonValue& value : next.value(QLatin1String(list)).toArray()) {
                const QString blob = blobOf(value.toObject(), "attachment");
                if (!blob.isEmpty())
                    referenced.insert(blob);
            }
        }
        const QStringList keys = transfers.keys();
        for (const QString& key : keys) {
            const QJsonObject record = transfers.value(key).toObject();
            const bool dropped = record.value("direction").toString() == QLatin1String("download")
                || record.value("phase").toString() == QLatin1String("publication");
            const QString blob = blobOf(record, "manifest");
            if (!dropped || (!blob.isEmpty() && referenced.contains(blob)))
                continue;
            // A relay copy is the medium itself, not this transfer's: it goes only with the medium.
            if (!record.value("manifest").toObject().value("relayOnly").toBool())
                droppedFiles.insert(blob);
            transfers.remove(key);
        }
        next.insert("transfers", transfers);
    }

    if (next == accountData || !saveStore(next))
        return;
    for (const QString& blob : std::as_const(droppedFiles)) {
        for (const bool upload : {false, true}) {
            const QString staging = transferStagingPath(blob, upload);
            if (!staging.isEmpty())
                QFile::remove(staging);
        }
    }
    if (media.isEmpty())
        return;
    for (const QString& blob : std::as_const(media)) {
        for (const bool upload : {false, true}) {
            const QString staging = transferStagingPath(blob, upload);
            if (!staging.isEmpty())
                QFile::remove(staging);
        }
    }
    for (const QString& rid : std::as_const(cancelled))
        call(QJsonObject{{"op", "relay_cancel"}, {"rid", rid}}, [](const QJsonObject&) {}, [](const QString&) {});
    emit transfersChanged();
}
