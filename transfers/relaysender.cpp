// The relay sender: streams the sealed chunks of a relay-only upload to each
// receiving device in turn, one target and at most one chunk per pump step.
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/transferrecords.h"

#include <QTimer>

namespace {

// Ceiling for the wait between pumps: the search for a target starts from this value and only
// lowers it to the shortest pause still running.
constexpr qint64 idleWakeMs = 2000;
constexpr int acceptedPauseMs = 4;
constexpr int reorderPauseMs = 10;
constexpr int bufferedPauseMs = 12;
constexpr int notReadyPauseMs = 150;
// Applied to each failed step, whatever its code. A code that is not retryable also marks the
// target failed, so the pause then no longer matters for it.
constexpr int failurePauseMs = 1500;

// Codes after which the device's copy is tried again rather than given up.
bool isRetryableRelayCode(const QString& code)
{
    // Exact matches plus the whole "transport_" family. So "transport_closed" leaves the device
    // open for another try, while "local_io" and "invalid_progress" mark it failed.
    static const QStringList retryable{"relay_offline", "relay_wait", "relay_busy", "server_busy", "rate_limited"};
    return retryable.contains(code) || code.startsWith(QLatin1String("transport_"));
}

qint64 integerOr(const QJsonValue& value, qint64 fallback)
{
    // Missing and non-numeric values give the fallback, as does a fraction such as 2.5, because
    // toInteger takes only whole numbers. Replies are read with -1, which the range checks below
    // reject.
    return value.isDouble() ? value.toInteger(fallback) : fallback;
}

} // namespace

// One step: pick a device, seal its box if it has none, offer it with relay_open, and send one
// chunk with relay_put if the relay is ready. The step ends in asynchronous callbacks, so each way
// out has to clear pumpInFlight, either here or through recordRelayOutcome.
void ChatClient::sendRelayChunk(const QString& key, QJsonObject record)
{
    QJsonArray targets = record.value("targets").toArray();
    const QJsonObject manifest = record.value("manifest").toObject();
    const qint64 size = manifest.value("size").toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 chunks = attachmentChunkCount(size, chunkBytes);
    const qsizetype n = targets.size();
    const qint64 turn = record.value("turn").toInteger(0);

    qint64 wait = idleWakeMs;
    bool anyFailed = false;
    bool anyPaused = false;
    qsizetype chosen = -1;
    for (qsizetype i = 0; i < n; ++i) {
        // Starts after the device served last, so a slow one can't hold up the rest. With three
        // targets and turn 2 the order is 2, 0, 1. An empty list never reaches the modulo.
        const qsizetype index = qsizetype((i + turn) % n);
        const QJsonObject target = targets.at(index).toObject();
        if (target.value("failed").toBool()) {
            anyFailed = true;
            continue;
        }
        if (target.value("done").toBool())
            continue;
        const auto pause = relayPauses.constFind(target.value("rid").toString());
        // An expired pause counts as none, so entries need no clearing.
        if (pause != relayPauses.constEnd() && !pause->hasExpired()) {
            wait = qMin(wait, pause->remainingTime());
            anyPaused = true;
            continue;
        }
        chosen = index;
        break;
    }

    if (chosen < 0) {
        pumpInFlight = false;
        // Tested before the final status is chosen: a failed device must not settle the transfer
        // while another is merely paused and may still finish.
        if (anyPaused) {
            transferBackoff.insert(key, QDeadlineTimer(wait));
            // The extra millisecond aims the wake-up just past the shortest pause, so that target
            // is eligible again when the pump looks.
            QTimer::singleShot(int(wait + 1), this, &ChatClient::pumpTransfers);
            return;
        }
        // Reached only when each target is done or failed. A single failure makes the whole
        // transfer "failed", though the others keep their done flags.
        record.insert("status", anyFailed ? "failed" : "complete");
        if (!anyFailed) {
            record.remove("error");
            record.insert("next", chunks);
        }
        storeTransfer(key, record);
        QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
        return;
    }

    const qsizetype index = chosen;
    QJsonObject target = targets.at(index).toObject();
    const QString rid = target.value("rid").toString();
    QJsonObject request{{"op", "relay_open"},
                        {"rid", rid},
                        {"group", record.value("group")},
                        {"scope", record.value("scope")},
                        {"epoch", record.value("epoch")},
                        {"to", target.value("uid")},
                        {"targetKey", target.value("key")},
                        {"size", size},
                        {"chunks", chunks},
                        {"chunkBytes", chunkBytes}};

    if (target.value("box").toString().isEmpty()) {
        // Copied before the box goes into the request, so the sealed payload repeats the open
        // request's fields and adds the manifest and sender details meant for the receiver.
        QJsonObject payload = request;
        payload.insert("purpose", "velmor.media.v1");
        payload.insert("from", uid);
        payload.insert("senderKey", devicePublicKey());
        payload.insert("manifest", manifest);
        payload.insert("id", record.value("id"));
        // The receiver lets the medium vanish when the conversation's timer says so.
        if (record.value("disappears").toInteger(0) > 0)
            payload.insert("disappears", record.value("disappears"));
        const QByteArray targetKey = QByteArray::fromBase64(target.value("key").toString().toLatin1());
        target.insert("box", sealBox(payload, targetKey, deviceSecret));
        targets[index] = target;
        record.insert("targets", targets);
        // The box is stored before anything goes out, so every later offer is the same text.
        storeTransfer(key, record);
        // Reads the record back to see whether the store took it. If not, the step ends before an
        // offer goes out whose box could not be repeated later.
        if (accountData.value("transfers").toObject().value(key).toObject() != record) {
            pumpInFlight = false;
            return;
        }
    }
    request.insert("box", target.value("box"));

    const QJsonArray startTargets = targets;
    // Progress before this step; a failure writes it back unchanged.
    const qint64 startNext = target.value("next").toInteger(0);
    // A cancel, retry or removal while a step was under way ends this run.
    const auto superseded = [this, key, run = record.value("run")] {
        // Looks at the live account data, not the captured record, because the stored entry may
        // have changed while a reply was pending.
        const QJsonObject stored = accountData.value("transfers").toObject().value(key).toObject();
        return stored.isEmpty() || stored.value("run") != run
            || stored.value("status").toString() == QLatin1String("cancelled");
    };
    // The single place where a step's result is stored. It captures copies, since it runs after
    // sendRelayChunk has returned, and writes the whole record from them; the superseded check
    // keeps that from overwriting a newer run.
    const auto recordRelayOutcome = [this, key, record, startTargets, index, target, rid, chunks, superseded](
                                        const QString& error, qint64 next, bool done, int pauseMs) {
        pumpInFlight = false;
        if (superseded())
            return;
        QJsonObject updated = record;
        QJsonObject served = target;
        served.insert("next", next);
        served.insert("done", done);
        // Any error shows the transfer as "paused", but only a code that is not retryable closes
        // the target. The next step without an error sets "active" again and removes the message.
        if (!error.isEmpty()) {
            updated.insert("error", error);
            if (!isRetryableRelayCode(error))
                served.insert("failed", true);
            updated.insert("status", "paused");
        } else {
            updated.insert("status", "active");
            updated.remove("error");
        }
        // Zero is passed only for a finished target, which the search skips anyway.
        if (pauseMs != 0)
            relayPauses.insert(rid, QDeadlineTimer(pauseMs));
        QJsonArray targetsNow = startTargets;
        targetsNow[index] = served;
        updated.insert("targets", targetsNow);
        updated.insert("turn", qint64((index + 1) % targetsNow.size()));
        // Overall progress is that of the slowest device: with 10 chunks and targets at 10, 4 and
        // 7, the record shows 4. Failed targets count too.
        qint64 least = chunks;
        for (const QJsonValue& value : targetsNow)
            least = qMin(least, value.toObject().value("next").toInteger(0));
        updated.insert("next", least);
        storeTransfer(key, updated);
        QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
    };
    const auto stepFailure = [recordRelayOutcome, startNext](const QString& code) {
        // An empty code becomes "transport_closed", whose prefix makes it retryable.
        recordRelayOutcome(code.isEmpty() ? QStringLiteral("transport_closed") : code, startNext, false,
                           failurePauseMs);
    };

    const QString blob = manifest.value("blob").toString();
    call(
        request,
        [this, recordRelayOutcome, stepFailure, superseded, rid, chunks, chunkBytes, size, blob](const QJsonObject& reply) {
            // Checked again before any chunk is read, so a run cancelled during the open sends no
            // data.
            if (superseded()) {
                pumpInFlight = false;
                return;
            }
            const qint64 next = integerOr(reply.value("next"), -1);
            // The upper bound is inclusive: with 5 chunks, 0 to 4 name the chunk wanted and 5
            // means none is left.
            if (next < 0 || next > chunks) {
                stepFailure("invalid_progress");
                return;
            }
            if (reply.value("complete").toBool() && next == chunks) {
                recordRelayOutcome({}, next, true, 0);
                return;
            }
            // Having all chunks isn't enough to finish: without the complete flag the target stays
            // open under the retryable "relay_wait" and is asked again after the pause.
            if (!reply.value("ready").toBool() || next == chunks) {
                recordRelayOutcome("relay_wait", next, false, notReadyPauseMs);
                return;
            }
            if (reply.value("buffered").toBool()) {
                recordRelayOutcome({}, next, false, bufferedPauseMs);
                return;
            }
            // The relay's reply picks the chunk, not the locally stored progress, so sending
            // resumes wherever the relay stands.
            const QByteArray sealed = readStagedChunk(transferStagingPath(blob, true), next, chunkBytes, size);
            if (sealed.isEmpty()) {
                stepFailure("local_io");
                return;
            }
            // The chunk is hashed and encoded once; its text goes into the request line as it is.
            callWithBase64(
                QJsonObject{{"op", "relay_put"}, {"rid", rid}, {"index", next}, {"sha256", sha256HexBytes(sealed)}},
                QLatin1StringView("data"), sealed.toBase64(),
                [this, recordRelayOutcome, stepFailure, rid, next, chunks](const QJsonObject& putReply) {
                    const qint64 reached = integerOr(putReply.value("next"), -1);
                    // Progress may stand still but not go back or pass the end.
                    if (reached < next || reached > chunks) {
                        stepFailure("invalid_progress");
                        return;
                    }
                    relayPutRetries.remove(rid);
                    recordRelayOutcome({}, reached, putReply.value("complete").toBool() && reached == chunks,
                                       acceptedPauseMs);
                },
                [this, recordRelayOutcome, stepFailure, rid, next](const QString& code) {
                    // Say chunk 7 is refused: the first time 7 is noted for this rid and the
                    // device is opened again after a short pause, with no error recorded. If 7 is
                    // refused again before a put succeeds, the step fails with "invalid_progress",
                    // which closes the target.
                    if (code == QLatin1String("chunk_order") || code == QLatin1String("invalid_input")) {
                        // One repeat: the relay names the chunk it wants on the next open.
                        if (relayPutRetries.value(rid, -1) == next) {
                            stepFailure("invalid_progress");
                            return;
                        }
                        relayPutRetries.insert(rid, next);
                        recordRelayOutcome({}, next, false, reorderPauseMs);
                        return;
                    }
                    stepFailure(code);
                });
        },
        [stepFailure](const QString& code) {
            // Renamed to a code outside the retryable set, so a relay that doesn't know relay_open
            // closes the target instead of being asked forever.
            stepFailure(code == QLatin1String("unknown_operation") ? QStringLiteral("relay_requires_upgrade") : code);
        });
}
