// What the windows do to attachment transfers: start a download, cancel, retry and
// delete. None of these moves data; the pump does.
#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>

namespace {

// Each start, retry or cancel gives the record a new run value. A step that is still working holds
// the old value, and transferStepDone and transferFailed drop its result when the two differ.
QString freshRun()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool isOneOf(const QString& value, std::initializer_list<const char*> choices)
{
    for (const char* choice : choices) {
        if (value == QLatin1String(choice))
            return true;
    }
    return false;
}

} // namespace

namespace {

// The windows pass the blob id of a row: an unfinished download of a relay-only medium lies under "local-".
QString transferKeyFor(const QJsonObject& transfers, const QString& key)
{
    // Rows carry the blob id from the manifest, without the prefix, so the stored key has to be
    // worked out here. Once the "local-" record is complete, the plain key is used, which may name
    // an upload of the same blob.
    const QString local = QStringLiteral("local-") + key;
    const QJsonObject record = transfers.value(local).toObject();
    if (!record.isEmpty() && record.value("status").toString() != QLatin1String("complete"))
        return local;
    return key;
}

} // namespace

// Returns the blob id when a download was queued or is already running to the same target, and an
// empty string otherwise. Data moves only once the pump picks up the stored record.
QString ChatClient::downloadAttachment(bool group, const QString& from, const QString& id, const QString& targetPath)
{
    const QJsonObject message = findAttachmentMessage(group, from, id);
    if (message.isEmpty() || targetPath.isEmpty())
        return {};
    const QJsonObject manifest = message.value("attachment").toObject();
    const QString blob = manifest.value("blob").toString();
    const QString target = QFileInfo(targetPath).absoluteFilePath();
    const bool relayOnly = manifest.value("relayOnly").toBool();
    // The prefix keeps a relay-only download from overwriting a record stored under the plain blob
    // id.
    const QString key = relayOnly ? QStringLiteral("local-") + blob : blob;

    // Only a queued or active download blocks a new request. A paused, failed, cancelled or
    // complete record is replaced below by a fresh one.
    const QJsonObject existing = accountData.value("transfers").toObject().value(key).toObject();
    if (existing.value("direction").toString() == QLatin1String("download")
        && isOneOf(existing.value("status").toString(), {"queued", "active"})) {
        if (existing.value("target").toString() == target)
            return blob;
        fail(tr("该附件正在下载到另一位置。"));
        return {};
    }

    if (needsRelay(manifest) && !relayOnly) {
        fail(tr("此媒体需要从发送设备重新发送。"));
        return {};
    }
    // A stored download starts from chunk 0; a relay copy is the only source there is and stays.
    if (!relayOnly)
        QFile::remove(transferStagingPath(blob, false));

    const QString run = freshRun();
    // For a direct chat the scope is the other party: the recipient if the user sent the message,
    // otherwise the sender. transferRows matches it against the blocked list.
    const QString scope = group ? message.value("gid").toString()
                                : (message.value("from").toString() == uid ? message.value("to").toString()
                                                                           : message.value("from").toString());
    // A relay-only medium skips the "get" phase because its sealed copy is already in the staging
    // file, so only "assemble" is left.
    storeTransfer(key, QJsonObject{{"run", run},
                                   {"manifest", manifest},
                                   {"id", id},
                                   {"from", from},
                                   {"group", group},
                                   {"scope", scope},
                                   {"direction", "download"},
                                   {"target", target},
                                   {"phase", relayOnly ? "assemble" : "get"},
                                   {"status", "queued"},
                                   {"next", 0}});
    // A record that was not stored never runs: the caller must not wait for it.
    if (accountData.value("transfers").toObject().value(key).toObject().value("run").toString() != run)
        return {};
    QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
    return blob;
}

void ChatClient::cancelTransfer(const QString& requested)
{
    const QString key = transferKeyFor(accountData.value("transfers").toObject(), requested);
    QJsonObject record = accountData.value("transfers").toObject().value(key).toObject();
    // A message already handed to the send path is not withdrawn.
    if (record.isEmpty() || record.value("status").toString() == QLatin1String("complete")
        || record.value("phase").toString() == QLatin1String("publication"))
        return;
    // Without this, the pause from an earlier failure would still hold back a new record stored
    // under the same key.
    transferBackoff.remove(key);
    record.insert("status", "cancelled");
    // The new run value, together with the status, makes a step still in flight lose its claim on
    // the record. pumpInFlight is left alone, as that step clears it when it ends.
    record.insert("run", freshRun());
    storeTransfer(key, record);

    const QString phase = record.value("phase").toString();
    if (phase == QLatin1String("stage"))
        emit attachmentStaged(key);
    for (const QJsonValue& target : record.value("targets").toArray()) {
        // Sent after the cancelled record is stored, with replies and errors ignored, so the local
        // cancel does not wait for the server.
        call(QJsonObject{{"op", "relay_cancel"}, {"rid", target.toObject().value("rid")}},
             [](const QJsonObject&) {}, [](const QString&) {});
    }
    // Only uploads kept by the server are withdrawn there, and those use the blob id itself as
    // key. One still in "stage" is left out.
    if (!needsRelay(record.value("manifest").toObject()) && record.value("direction").toString() == QLatin1String("upload")
        && phase != QLatin1String("stage"))
        call(QJsonObject{{"op", "blob_cancel"}, {"blob", key}}, [](const QJsonObject&) {});
}

// Returns true only if the record was stored as queued again. A download keeps its phase and next,
// so one that failed at chunk 7 asks for chunk 7 again; an upload is sent back to an earlier
// phase.
bool ChatClient::retryTransfer(const QString& requested)
{
    const QString key = transferKeyFor(accountData.value("transfers").toObject(), requested);
    QJsonObject record = accountData.value("transfers").toObject().value(key).toObject();
    if (record.isEmpty() || !isOneOf(record.value("status").toString(), {"failed", "cancelled", "paused"}))
        return false;
    transferBackoff.remove(key);
    record.remove("error");
    const QString run = freshRun();
    record.insert("run", run);
    record.insert("status", "queued");
    // publishTransfer reads this flag to replace a failed message instead of reporting the old
    // failure again.
    record.insert("retry", true);
    // Only the failure marks are dropped; whatever else is recorded for a target stays as it was.
    if (record.contains("targets")) {
        QJsonArray targets = record.value("targets").toArray();
        for (qsizetype i = 0; i < targets.size(); ++i) {
            QJsonObject target = targets.at(i).toObject();
            target.remove("failed");
            targets.replace(i, target);
        }
        record.insert("targets", targets);
    }
    // Going back to "begin" does not resend everything: the reply to blob_begin says which chunk
    // comes next, and the upload goes on from there.
    if (record.value("direction").toString() == QLatin1String("upload")) {
        // Staging that never finished starts over under a new chunk key.
        if (record.contains("source"))
            record.insert("phase", "stage");
        else if (record.value("manifest").toObject().value("relayOnly").toBool())
            record.insert("phase", "relay");
        else
            record.insert("phase", "begin");
    }
    storeTransfer(key, record);
    // storeTransfer reports no result, so reading the run value back is how a failed save is
    // noticed.
    if (accountData.value("transfers").toObject().value(key).toObject().value("run").toString() != run)
        return false;
    QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
    return true;
}

void ChatClient::deleteAttachment(bool group, const QString& from, const QString& id)
{
    const QJsonObject message = findAttachmentMessage(group, from, id);
    if (message.isEmpty())
        return;
    const QString blob = message.value("attachment").toObject().value("blob").toString();

    // An attachment held by the server is deleted there first, and the local rows are left to the
    // refresh that follows. Only local media are removed directly from the store below.
    if (!message.value("localMedia").toBool()) {
        const QString gid = message.value("gid").toString();
        const quint64 generation = sessionGeneration;
        call(QJsonObject{{"op", "blob_delete"}, {"blob", blob}}, [this, gid, generation](const QJsonObject&) {
            // The reply may arrive after the session has changed; it must not then trigger a
            // refresh for the new one.
            if (generation != sessionGeneration)
                return;
            refresh();
            if (!gid.isEmpty())
                refreshGroupFiles(gid);
        });
        return;
    }

    QJsonObject next = accountData;
    QJsonObject transfers = next.value("transfers").toObject();
    // Read before the record is removed, since the relay ids are needed for the cancel calls at
    // the end.
    const QJsonArray targets = transfers.value(blob).toObject().value("targets").toArray();
    transfers.remove(blob);
    transfers.remove(QStringLiteral("local-") + blob);
    next.insert("transfers", transfers);
    QJsonObject receipts = next.value("mediaReceipts").toObject();
    // The receiver ignores any later offer of a removed medium.
    if (receipts.contains(blob)) {
        receipts.insert(blob, QJsonObject{{"removed", true}});
        next.insert("mediaReceipts", receipts);
    }
    const char* list = group ? "groupMessages" : "messages";
    QJsonArray rows = next.value(QLatin1String(list)).toArray();
    // Runs backwards so that removing a row does not shift the ones still to be checked. Each row
    // with this sender and id goes, duplicates included.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        const QJsonObject row = rows.at(i).toObject();
        if (row.value("id").toString() == id && row.value("from").toString() == from)
            rows.removeAt(i);
    }
    next.insert(QLatin1String(list), rows);
    // Records, receipts and message rows change in a single save. Files and relay offers are
    // touched only after it succeeds, so a failed save leaves the attachment as it was.
    if (!saveStore(next))
        return;
    QFile::remove(transferStagingPath(blob, true));
    QFile::remove(transferStagingPath(blob, false));
    for (const QJsonValue& target : targets) {
        call(QJsonObject{{"op", "relay_cancel"}, {"rid", target.toObject().value("rid")}},
             [](const QJsonObject&) {}, [](const QString&) {});
    }
    emit transfersChanged();
}
