/*
 * Moves attachment transfers forward one step at a time. pumpTransfers picks a runnable record,
 * startTransferStep routes it by phase, and a step ends in transferStepDone or transferFailed,
 * which clear pumpInFlight and store the new state. A stored upload passes through begin, put,
 * finish, publish and publication; a stored download repeats get for each chunk and then goes to
 * assemble. Steps work on a copy of the record taken when they start, so both endings compare its
 * run value with the stored one before they write.
 */
#include "core/chatclient.h"
#include "core/requesttransport.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"
#include "transfers/transferrecords.h"

#include <QFile>
#include <QTimer>

namespace {

// How long a transfer rests after an error that is not permanent before the pump may pick it
// again.
constexpr int transientPauseMs = 4000;

// A paused record counts as runnable; what holds it back is its entry in transferBackoff. Without
// an entry it can run at once.
bool isRunnable(const QString& status)
{
    return status == QLatin1String("queued") || status == QLatin1String("active") || status == QLatin1String("paused");
}

QString textOf(const QJsonObject& record, const char* key)
{
    return record.value(QLatin1String(key)).toString();
}

} // namespace

void ChatClient::pumpTransfers()
{
    // Running before contacts and recalls are loaded would make findAttachmentMessage come back
    // empty, and good downloads would be marked as failed.
    if (pumpInFlight || uid.isEmpty() || !contactsLoaded || !recallsLoaded)
        return;
    const QStringList keys = accountData.value("transfers").toObject().keys();
    const qsizetype count = keys.size();
    // Transfers take turns, starting after the one that ran last. With three keys and the last at
    // index 1, the order is 2, 0, 1. If that key is gone, indexOf gives -1 and the round starts at
    // 0.
    const qsizetype start = keys.indexOf(lastPumpedTransfer);
    for (qsizetype i = 0; i < count; ++i) {
        const QString key = keys.at((start + 1 + i) % count);
        const auto pause = transferBackoff.constFind(key);
        if (pause != transferBackoff.constEnd()) {
            if (!pause->hasExpired())
                continue;
            transferBackoff.remove(key);
        }
        // Read afresh: a download passed over earlier in this run may have been stored.
        QJsonObject record = accountData.value("transfers").toObject().value(key).toObject();
        if (!isRunnable(textOf(record, "status")))
            continue;
        const bool group = record.value("group").toBool();
        // Skipped, not failed: the message lookup is empty for all groups until they are loaded.
        if (group && !groupsLoaded)
            continue;
        if (textOf(record, "direction") == QLatin1String("download")
            && findAttachmentMessage(group, textOf(record, "from"), textOf(record, "id")).isEmpty()) {
            // The message may only be hidden for now (a blocked peer, a group not listed): a relay
            // copy is the only one there is, so only a stored attachment's partial download goes.
            const QJsonObject manifest = record.value("manifest").toObject();
            if (!manifest.value("relayOnly").toBool())
                QFile::remove(transferStagingPath(textOf(manifest, "blob"), false));
            // Written directly, without transferFailed, because no step has started and the loop
            // goes on to the next record.
            record.insert("status", "failed");
            record.insert("error", "unavailable");
            storeTransfer(key, record);
            continue;
        }
        // Set before the step runs, so a transfer that fails straight away still gives up its turn
        // to the others.
        lastPumpedTransfer = key;
        // Must be set before the call, since a step can end inside startTransferStep and clear it
        // again.
        pumpInFlight = true;
        if (startTransferStep(key, record))
            return;
        // Passed over without a step: the next record may run in this same run.
        pumpInFlight = false;
    }
}

// Returns false only when publishTransfer finds the message still pending, which lets the pump try
// another record in the same run. A record that is rejected here counts as handled and gives true.
bool ChatClient::startTransferStep(const QString& key, const QJsonObject& record)
{
    const QJsonObject manifest = record.value("manifest").toObject();
    const bool upload = textOf(record, "direction") == QLatin1String("upload");
    const bool relayOnly = manifest.value("relayOnly").toBool();
    const QString phase = textOf(record, "phase");
    // An upload needs the relayOnly field to be there, whether true or false. Media that need the
    // relay but are not marked for it are refused in both directions.
    if ((upload && !manifest.contains("relayOnly")) || (needsRelay(manifest) && !relayOnly)) {
        transferFailed(key, record, "media_resend_required");
        return true;
    }
    if (phase == QLatin1String("relay") && relayOnly) {
        // The relay sender clears busy and queues the pump itself.
        sendRelayChunk(key, record);
        return true;
    }
    // Relay-only media have no blob on the server, so the phases that talk to it, and the
    // publishing ones, are not valid for them.
    if (relayOnly && phase != QLatin1String("stage") && phase != QLatin1String("assemble")) {
        transferFailed(key, record, "invalid_state");
        return true;
    }
    if (phase == QLatin1String("publish") || phase == QLatin1String("publication"))
        return publishTransfer(key, record);
    if (phase == QLatin1String("stage") || phase == QLatin1String("assemble")) {
        startFileJob(key, record);
        return true;
    }
    static const QStringList blobPhases{"begin", "put", "finish", "get"};
    if (blobPhases.contains(phase)) {
        startBlobStep(key, record);
        return true;
    }
    transferFailed(key, record, "invalid_state");
    return true;
}

// Sends one blob request for the current phase. Phase names have been checked by
// startTransferStep, so the last branch can only be "get".
void ChatClient::startBlobStep(const QString& key, const QJsonObject& record)
{
    const QJsonObject manifest = record.value("manifest").toObject();
    const QString blob = textOf(manifest, "blob");
    const qint64 size = manifest.value("size").toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 chunks = attachmentChunkCount(size, chunkBytes);
    const qint64 next = record.value("next").toInteger(0);
    const QString phase = textOf(record, "phase");

    QJsonObject request{{"blob", blob}};
    if (phase == QLatin1String("begin")) {
        request.insert("op", "blob_begin");
        request.insert("storage", "file-v2");
        request.insert("plainBytes", size);
        request.insert("chunkBytes", chunkBytes);
        request.insert("group", record.value("group").toBool());
        request.insert("scope", textOf(record, "scope"));
        request.insert("id", textOf(record, "id"));
        request.insert("chunks", chunks);
        // Each sealed chunk is 16 bytes longer than its plain part: 100000 plain bytes in two
        // chunks are announced as 100032.
        request.insert("size", size + 16 * chunks);
    } else if (phase == QLatin1String("put")) {
        if (next < 0 || next >= chunks) {
            transferFailed(key, record, "invalid_progress");
            return;
        }
        // Empty when the staging file is missing or too short for the chunk, so a cut-off chunk is
        // not uploaded.
        const QByteArray sealed = readStagedChunk(transferStagingPath(blob, true), next, chunkBytes, size);
        if (sealed.isEmpty()) {
            transferFailed(key, record, "local_io");
            return;
        }
        request.insert("op", "blob_put");
        request.insert("index", next);
        request.insert("box", QString::fromLatin1(sealed.toBase64()));
        // The hash covers the sealed bytes, the same ones that go into "box".
        request.insert("sha256", sha256HexBytes(sealed));
    } else if (phase == QLatin1String("finish")) {
        request.insert("op", "blob_finish");
        request.insert("digest", record.value("digest"));
    } else {
        request.insert("op", "blob_get");
        request.insert("index", next);
    }
    // The callbacks keep the record as it was when the request left. If it was cancelled or
    // retried in the meantime, the run check discards the outcome.
    call(
        request, [this, key, record](const QJsonObject& reply) { blobStepReply(key, record, reply); },
        [this, key, record](const QString& code) { transferFailed(key, record, code); });
}

void ChatClient::blobStepReply(const QString& key, QJsonObject record, const QJsonObject& reply)
{
    const QJsonObject manifest = record.value("manifest").toObject();
    const qint64 size = manifest.value("size").toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 chunks = attachmentChunkCount(size, chunkBytes);
    const qint64 next = record.value("next").toInteger(0);
    const QString phase = textOf(record, "phase");

    if (phase == QLatin1String("begin") || phase == QLatin1String("put")) {
        // A reply without a whole number in "next" becomes -1 and is rejected below.
        const qint64 reported = reply.value("next").isDouble() ? reply.value("next").toInteger(-1) : -1;
        // After a put the server must have moved on, or the same chunk would be sent forever. With
        // 5 chunks and next at 2, replies of 3 to 5 are accepted and 2 is not. A begin may report
        // any position from 0, which is how an upload resumes.
        if (reported < 0 || reported > chunks || (phase == QLatin1String("put") && reported <= next)) {
            transferFailed(key, record, "invalid_progress");
            return;
        }
        record.insert("next", reported);
        // A begin can lead directly to "finish" if the server already holds all the chunks.
        record.insert("phase", reported == chunks ? "finish" : "put");
    } else if (phase == QLatin1String("finish")) {
        // Only a JSON true counts; a missing field, a number or a string fails the transfer.
        if (reply.value("complete") != QJsonValue(true)) {
            transferFailed(key, record, "integrity");
            return;
        }
        record.insert("phase", "publish");
    } else {
        // Strict Base64: a chunk with anything outside the alphabet is damaged, not repaired.
        const auto decoded = QByteArray::fromBase64Encoding(reply.value("box").toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        const QByteArray box = decoded ? *decoded : QByteArray();
        bool opened = false;
        // The chunk is opened just to prove that it is intact. The plain bytes are wiped at once,
        // and the sealed box is what goes to disk.
        QByteArray plain = cryptAttachmentChunk(false, manifest, int(next), box, opened);
        plain.fill('\0');
        if (!opened || sha256HexBytes(box) != reply.value("sha256").toString()) {
            transferFailed(key, record, "integrity");
            return;
        }
        QFile staging(transferStagingPath(textOf(manifest, "blob"), false));
        // Sealed chunks lie back to back: with chunks of 1000 bytes, chunk 2 starts at 2032. A
        // file shorter than the offset lacks earlier chunks and is refused, while a longer one is
        // overwritten in place, as when a chunk was written but its progress was not saved.
        const qint64 offset = next * (chunkBytes + 16);
        if (!staging.open(QIODevice::ReadWrite)
            || !staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || staging.size() < offset
            || !staging.seek(offset) || staging.write(box) != box.size() || !staging.flush()) {
            transferFailed(key, record, "local_io");
            return;
        }
        // Progress moves only after the write and flush succeeded, so an interruption fetches a
        // chunk twice rather than leaving it out.
        record.insert("next", next + 1);
        if (next + 1 == chunks)
            record.insert("phase", "assemble");
    }
    record.insert("status", "active");
    record.remove("error");
    transferStepDone(key, record);
}

// Serves both "publish" and "publication": it looks for the user's own message with the fixed id,
// then sends it, waits for it or closes the transfer. False means that the message is still
// pending and nothing was changed.
bool ChatClient::publishTransfer(const QString& key, QJsonObject record)
{
    const bool group = record.value("group").toBool();
    const QString id = textOf(record, "id");
    QJsonObject row;
    for (const QJsonValue& value : accountData.value(group ? "groupMessages" : "messages").toArray()) {
        const QJsonObject candidate = value.toObject();
        if (textOf(candidate, "from") == uid && textOf(candidate, "id") == id) {
            row = candidate;
            break;
        }
    }
    const QString status = textOf(row, "status");
    // A failed message is sent again only after an explicit retry; otherwise its error is passed
    // on to the transfer.
    const bool replace = status == QLatin1String("failed") && record.value("retry").toBool();
    if (!row.isEmpty() && !replace) {
        // Still in the outbox: nothing to do until its result arrives.
        if (status == QLatin1String("pending"))
            return false;
        if (status == QLatin1String("failed")) {
            transferFailed(key, record, row.value("error").isString() ? textOf(row, "error") : "publication_failed");
            return true;
        }
        record.insert("status", "complete");
        // The sealed upload copy is no longer needed once the message is out. If the record is not
        // saved after this, the next run finds the message again and completes it.
        QFile::remove(transferStagingPath(textOf(record.value("manifest").toObject(), "blob"), true));
        transferStepDone(key, record);
        return true;
    }

    // The fixed id lets a run after a crash find the message instead of sending it twice.
    const QJsonObject manifest = record.value("manifest").toObject();
    QJsonObject extra{{"fixedId", id}, {"attachment", manifest}};
    if (replace)
        extra.insert("retryOf", id);
    const QString text = textOf(manifest, "name");
    const QString scope = textOf(record, "scope");
    const bool sent = group ? sendGroupMessage(scope, text, QString(), QString(), {}, extra)
                            : sendMessage(scope, text, QString(), QString(), extra);
    if (!sent) {
        transferFailed(key, record, "publication_failed");
        return true;
    }
    // The flag is good for one attempt. If the new message fails as well, the next run reports
    // that instead of sending again.
    record.remove("retry");
    record.insert("phase", "publication");
    record.insert("status", "active");
    transferStepDone(key, record);
    return true;
}

// Clears pumpInFlight even if the record is no longer this step's to write, or no transfer would
// run again.
void ChatClient::transferStepDone(const QString& key, const QJsonObject& record)
{
    pumpInFlight = false;
    const QJsonObject stored = accountData.value("transfers").toObject().value(key).toObject();
    // A cancel or retry since the step started owns the record now.
    if (!stored.isEmpty() && textOf(stored, "status") != QLatin1String("cancelled")
        && stored.value("run") == record.value("run"))
        storeTransfer(key, record);
    // Queued rather than called, because a step may end while pumpTransfers is still on the stack.
    QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
}

// Ends a step with an error: permanent ones leave the record failed until the user retries, others
// pause it for the backoff time. A record that was cancelled, removed or restarted in the meantime
// is left untouched.
void ChatClient::transferFailed(const QString& key, QJsonObject record, const QString& code)
{
    pumpInFlight = false;
    const QJsonObject stored = accountData.value("transfers").toObject().value(key).toObject();
    if (stored.isEmpty() || textOf(stored, "status") == QLatin1String("cancelled")
        || stored.value("run") != record.value("run"))
        return;
    const bool permanent = isPermanentError(code);
    record.insert("status", permanent ? "failed" : "paused");
    if (!permanent)
        transferBackoff.insert(key, QDeadlineTimer(transientPauseMs));
    record.insert("error", code.isEmpty() ? QStringLiteral("connection") : code);
    const QJsonObject manifest = record.value("manifest").toObject();
    const QString phase = textOf(record, "phase");
    if (textOf(record, "direction") == QLatin1String("download") && !manifest.value("relayOnly").toBool()
        && phase == QLatin1String("assemble") && code == QLatin1String("integrity")) {
        // Fetch every chunk again on retry: the partial file cannot be trusted.
        QFile::remove(transferStagingPath(textOf(manifest, "blob"), false));
        record.insert("next", 0);
        record.insert("phase", "get");
    }
    // It is unknown whether the chunk arrived, so the server is asked for its position first. If
    // chunk 3 was stored but the reply got lost, begin can answer 4 and the upload goes on from
    // there.
    if (phase == QLatin1String("put") && !permanent)
        record.insert("phase", "begin");
    storeTransfer(key, record);
}
