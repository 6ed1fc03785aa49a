// The relay receiver: polls the offers for this device, checks each against the
// conversation and the sending device, fetches the sealed chunks into the download
// staging file, verifies the whole file and stores the media message.
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/privatesync.h"
#include "core/requesttransport.h"
#include "conversations/recalls.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <sodium.h>

#include <memory>

namespace {

// Bounds the relay ids held in receivingRelays, whether downloading, waiting or verifying. An
// offer beyond the limit is dropped without being recorded.
constexpr int maxReceptions = 8;
// Verification work per timer event; with 262144-byte chunks this is 2 MiB before the event loop
// gets its turn.
constexpr qint64 chunksPerTick = 8;
constexpr int firstWaitMs = 6;
constexpr int longestWaitMs = 1000;
constexpr qint64 blobStoreLimit = 5000000;

bool isMessageId(const QString& id)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern("[a-zA-Z0-9_-]{1,80}"));
    return form.match(id).hasMatch();
}

// Missing, non-numeric and fractional values give the fallback. Callers pass -1 where the expected
// value starts at 0, so that an absent field cannot pass for a valid one.
qint64 integerOr(const QJsonValue& value, qint64 fallback)
{
    return value.isDouble() ? value.toInteger(fallback) : fallback;
}

// What the verification job holds between timer events.
struct VerificationJob {
    QFile file;
    // The whole file passes through it once more: the crypto library's digest is the quicker one.
    crypto_hash_sha256_state plainHash;
    qint64 index = 0;
    QTimer* timer = nullptr;
};

} // namespace

// Waits for the contacts because receiveMedia judges offers against the rosters. The in-flight
// flag is cleared on success and on failure; otherwise one failed call would end polling.
void ChatClient::pollMedia()
{
    if (uid.isEmpty() || !contactsLoaded || relayPollInFlight)
        return;
    relayPollInFlight = true;
    call(
        QJsonObject{{"op", "relay_poll"}},
        [this](const QJsonObject& reply) {
            relayPollInFlight = false;
            for (const QJsonValue& offer : reply.value("offers").toArray())
                receiveMedia(offer.toObject());
        },
        [this](const QString&) { relayPollInFlight = false; });
}

// Moves one offer a single step forward and is called again with the same offer until it is done.
// Each call repeats the checks, then lets the stored receipt and the length of the staging file
// decide the step: fetch the next chunk, verify the complete file, or store the message and
// acknowledge. As progress lives in the store and on disk, an interrupted download continues where
// it stopped.
void ChatClient::receiveMedia(const QJsonObject& offer)
{
    const QString rid = offer.value("rid").toString();
    const QString from = offer.value("from").toString();
    const QString senderKey = offer.value("senderKey").toString();
    const QString scope = offer.value("scope").toString();
    // The first test stops a poll from starting a second round for an offer under way. It also
    // means that callers have to remove the rid before calling again with the same offer.
    if (receivingRelays.contains(rid) || receivingRelays.size() >= maxReceptions)
        return;
    // Both syncs skip blocked senders; their media are not fetched either.
    if (blockedUids().contains(from))
        return;

    const bool group = offer.value("group").toBool();
    // A private conversation is named by the other side. When alice sends to bob, bob's device
    // sees scope bob and takes `from`, alice; alice's second device sees itself as `from` and
    // takes the scope, bob.
    const QString conversation = group || from == uid ? scope : from;
    int epoch = 0;
    const QJsonArray rosters = deliveryTargets(group, conversation, &epoch);
    // An offer made under another epoch than the one deliveryTargets reports now is ignored; a
    // missing epoch reads as -1.
    if (integerOr(offer.value("epoch"), -1) != epoch)
        return;

    bool senderKnown = false;
    // The sending device must be listed in the conversation's current roster and also be verified
    // for that account.
    for (const QJsonValue& value : rosters) {
        const QJsonObject roster = value.toObject();
        if (roster.value("uid").toString() == from && roster.value("devices").toArray().contains(senderKey)
            && isDeviceVerified(from, senderKey, roster.value("key").toString())) {
            senderKnown = true;
            break;
        }
    }
    if (!senderKnown)
        return;
    // A private offer has to concern this account, as the recipient or as the sender on another
    // device.
    if (!group && scope != uid && from != uid)
        return;

    const QJsonObject payload =
        openBox(offer.value("box").toString(), QByteArray::fromBase64(senderKey.toLatin1()), deviceSecret);
    // Ties the box to its use, to this account and to this device, so a box made for another
    // device or purpose is not accepted.
    if (payload.value("purpose").toString() != QLatin1String("velmor.media.v1")
        || payload.value("to").toString() != uid || payload.value("targetKey").toString() != devicePublicKey())
        return;
    // The offer's outer fields are repeated inside the box. Those outside were already used above
    // to pick the conversation and the sender, so each must equal its sealed counterpart.
    for (const char* field : {"rid", "from", "senderKey", "group", "scope", "epoch", "size", "chunks", "chunkBytes"}) {
        if (payload.value(QLatin1String(field)) != offer.value(QLatin1String(field)))
            return;
    }

    const QJsonObject manifest = payload.value("manifest").toObject();
    // The sender's routing rule is applied again: a relayed medium must be visual or above the
    // store limit, whatever its relayOnly flag claims.
    if (!validAttachmentManifest(manifest) || !manifest.value("relayOnly").toBool()
        || !(isVisualAttachment(manifest) || manifest.value("size").toInteger(0) > blobStoreLimit)
        || manifest.value("size") != payload.value("size") || manifest.value("chunkBytes") != payload.value("chunkBytes"))
        return;

    const QString blob = manifest.value("blob").toString();
    const QString id = payload.value("id").toString();
    if (!isMessageId(id))
        return;
    const qint64 size = manifest.value("size").toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 chunks = attachmentChunkCount(size, chunkBytes);
    // The announced count must follow from size and chunk size, since file offsets and the end of
    // the download are computed from it.
    if (chunks != payload.value("chunks").toInteger(0))
        return;

    // Later steps compare this object as a whole with the stored one, so its fields must be built
    // the same way on each call.
    QJsonObject receipt{{"rid", rid}, {"from", from}, {"id", id}, {"group", group}, {"scope", scope},
                        {"manifest", manifest}};
    const qint64 disappears = integerOr(payload.value("disappears"), 0);
    if (disappears > 0)
        receipt.insert("disappears", disappears);

    QJsonObject next = accountData;
    QJsonObject receipts = next.value("mediaReceipts").toObject();
    // A known blob continues only if its receipt is identical. Entries marked "removed" or
    // "rejected" differ from a receipt, so those media stay refused when offered again.
    if (receipts.contains(blob)) {
        if (receipts.value(blob).toObject() != receipt)
            return;
    } else {
        // A blob that already has a transfer record on this device is not taken in a second time
        // as a relayed medium.
        if (next.value("transfers").toObject().contains(blob))
            return;
        // A medium past its timer or withdrawn before it arrived is never fetched or shown.
        const bool expired = disappears > 0 && disappears <= QDateTime::currentSecsSinceEpoch();
        const bool withdrawn = isWithdrawn(next, group ? "group" : "private", receipt);
        receipts.insert(blob, expired || withdrawn ? QJsonObject{{"removed", true}} : receipt);
        next.insert("mediaReceipts", receipts);
        // Saving comes first in the condition so that the "removed" mark is stored as well before
        // the early return.
        if (!saveStore(next) || expired || withdrawn)
            return;
    }

    // Resume from what the staging file already holds.
    const QString stagingPath = transferStagingPath(blob, false);
    // Each sealed chunk is 16 bytes longer than its plain form. For 600000 bytes in chunks of
    // 262144 there are 3 chunks, and the complete file has 600048 bytes.
    const qint64 complete = size + 16 * chunks;
    qint64 resumeAt = 0;
    {
        QFile staging(stagingPath);
        if (stagingPath.isEmpty() || !staging.open(QIODevice::ReadWrite)
            || !staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return;
        if (staging.size() == complete) {
            resumeAt = chunks;
        } else {
            // Continuing the example, 300000 bytes on disk hold one whole sealed chunk of 262160,
            // so resumeAt is 1 and the file is cut to 262160. The upper bound makes a file of the
            // wrong length fetch at least its last chunk again.
            resumeAt = qBound<qint64>(0, staging.size() / (chunkBytes + 16), chunks - 1);
            // A partial chunk at the end is fetched again.
            if (!staging.resize(resumeAt * (chunkBytes + 16)))
                return;
        }
    }

    const quint64 generation = sessionGeneration;
    if (resumeAt == chunks) {
        // The verified flag is stored, so a restart between verification and acceptance does not
        // read the whole file again.
        if (!next.value("verifiedMedia").toObject().value(blob).toBool()) {
            receivingRelays.insert(rid);
            verifyRelayedMedia(offer, receipt, generation);
            return;
        }
        // The message is saved before the final acknowledgement below; if saving fails, nothing is
        // acknowledged and the offer can be worked on again.
        if (!acceptMediaMessage(next, receipt, from) || !saveStore(next))
            return;
    }

    receivingRelays.insert(rid);
    // Reports the next chunk wanted, counted from the staging file. A value equal to the chunk
    // count says that everything has arrived, and the round ends with the reply.
    call(
        QJsonObject{{"op", "relay_ack"}, {"rid", rid}, {"next", resumeAt}},
        [this, rid, blob, offer, receipt, resumeAt, chunks, chunkBytes, stagingPath, generation](const QJsonObject&) {
            if (resumeAt == chunks) {
                receivingRelays.remove(rid);
                return;
            }
            call(
                QJsonObject{{"op", "relay_get"}, {"rid", rid}, {"index", resumeAt}},
                [this, rid, blob, offer, receipt, resumeAt, chunkBytes, stagingPath, generation](const QJsonObject& reply) {
                    // A medium removed while the request was under way must not get its file back.
                    if (generation != sessionGeneration || !receivingRelays.contains(rid)
                        || accountData.value("mediaReceipts").toObject().value(blob).toObject() != receipt) {
                        receivingRelays.remove(rid);
                        return;
                    }
                    // A reply without data that points past the requested chunk ends the round
                    // quietly; it is not reported as an integrity failure.
                    if (!reply.contains("data") && integerOr(reply.value("next"), -1) > resumeAt) {
                        receivingRelays.remove(rid);
                        return;
                    }
                    relayWaitBackoff.remove(rid);
                    const auto decoded = QByteArray::fromBase64Encoding(jsonStringBytes(reply, QLatin1StringView("data")),
                                                                        QByteArray::AbortOnBase64DecodingErrors);
                    const QByteArray data = decoded ? *decoded : QByteArray();
                    bool opened = false;
                    // Opened only to prove that the chunk is genuine. The staging file keeps the
                    // sealed bytes, so the plain copy is overwritten at once.
                    QByteArray plain = cryptAttachmentChunk(false, receipt.value("manifest").toObject(),
                                                            int(resumeAt), data, opened);
                    plain.fill('\0');
                    // Three things must hold: the chunk opens, it is the index that was asked for,
                    // and the digest matches the sealed bytes.
                    if (!opened || integerOr(reply.value("index"), -1) != resumeAt
                        || sha256HexBytes(data) != reply.value("sha256").toString()) {
                        receivingRelays.remove(rid);
                        fail(tr("媒体分块完整性校验失败。"));
                        return;
                    }
                    QFile staging(stagingPath);
                    // Writing at the computed offset keeps chunk positions exact. If a write
                    // breaks off, the next round cuts the partial chunk away.
                    if (!staging.open(QIODevice::ReadWrite) || !staging.seek(resumeAt * (chunkBytes + 16))
                        || staging.write(data) != data.size() || !staging.flush()) {
                        receivingRelays.remove(rid);
                        return;
                    }
                    staging.close();
                    // The next round starts from the event loop instead of inside this callback.
                    // The rid stays reserved until then, so a poll in between cannot start a
                    // parallel round.
                    QTimer::singleShot(0, this, [this, rid, offer, generation] {
                        if (generation != sessionGeneration)
                            return;
                        receivingRelays.remove(rid);
                        receiveMedia(offer);
                    });
                },
                [this, rid, offer, generation](const QString& code) {
                    // Only "relay_wait" leads to another try of the same chunk; other errors end
                    // the round.
                    if (code != QLatin1String("relay_wait")) {
                        receivingRelays.remove(rid);
                        return;
                    }
                    const auto last = relayWaitBackoff.constFind(rid);
                    // The delay doubles from 6 ms: 12, 24 and so on to 768, then stays at 1000. It
                    // is kept by rid across rounds and is cleared once a chunk reply arrives.
                    const int delay =
                        last == relayWaitBackoff.constEnd() ? firstWaitMs : qMin(2 * *last, longestWaitMs);
                    relayWaitBackoff.insert(rid, delay);
                    QTimer::singleShot(delay, this, [this, rid, offer, generation] {
                        if (generation != sessionGeneration)
                            return;
                        receivingRelays.remove(rid);
                        receiveMedia(offer);
                    });
                });
        },
        [this, rid](const QString&) { receivingRelays.remove(rid); });
}

// Reads the complete staging file in slices on a zero-interval timer, so a large file does not
// block the event loop. The caller has already reserved the rid, and the exits within the same
// session release it.
void ChatClient::verifyRelayedMedia(const QJsonObject& offer, const QJsonObject& receipt, quint64 generation)
{
    const QString rid = receipt.value("rid").toString();
    const QJsonObject manifest = receipt.value("manifest").toObject();
    const QString blob = manifest.value("blob").toString();
    const qint64 size = manifest.value("size").toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 chunks = attachmentChunkCount(size, chunkBytes);
    const QString stagingPath = transferStagingPath(blob, false);

    auto job = std::make_shared<VerificationJob>();
    job->file.setFileName(stagingPath);
    crypto_hash_sha256_init(&job->plainHash);
    if (!job->file.open(QIODevice::ReadOnly)) {
        receivingRelays.remove(rid);
        return;
    }
    job->timer = new QTimer(this);
    job->timer->setInterval(0);
    const auto endJob = [job] {
        job->timer->stop();
        // endJob runs inside the timer's own timeout, so the timer must not be deleted on the
        // spot.
        job->timer->deleteLater();
        job->file.close();
    };
    connect(job->timer, &QTimer::timeout, this, [=, this] {
        // After a session change receivingRelays is left alone, as it may already hold entries of
        // the new session.
        if (generation != sessionGeneration) {
            endJob();
            return;
        }
        // The receipt changes when the medium is removed during the check; the job then stops
        // without storing a verdict.
        if (accountData.value("mediaReceipts").toObject().value(blob).toObject() != receipt) {
            endJob();
            receivingRelays.remove(rid);
            return;
        }
        bool allOpened = true;
        const qint64 last = qMin(chunks, job->index + chunksPerTick);
        for (; job->index < last; ++job->index) {
            // Only the last chunk is shorter: with 600000 bytes, chunk 2 has 600000 - 524288 =
            // 75712 plain bytes and is read as 75728. An empty file reads 16.
            const qint64 length = qMin(chunkBytes, size - job->index * chunkBytes) + 16;
            const QByteArray sealed = job->file.read(length);
            bool opened = false;
            QByteArray plain = cryptAttachmentChunk(false, manifest, int(job->index), sealed, opened);
            if (!opened) {
                allOpened = false;
                break;
            }
            crypto_hash_sha256_update(&job->plainHash, reinterpret_cast<const unsigned char*>(plain.constData()),
                                      quint64(plain.size()));
            plain.fill('\0');
        }
        // Returning here keeps the timer running, and the next event continues at job->index.
        if (allOpened && job->index < chunks)
            return;

        endJob();
        receivingRelays.remove(rid);
        QJsonObject next = accountData;
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&job->plainHash, digest);
        if (allOpened
            && QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(digest), sizeof digest).toHex())
                   == manifest.value("sha256").toString()) {
            // The flag is saved first; receiveMedia then finds the file complete and verified and
            // goes on to store the message. The rid was released above, or that call would return
            // at once.
            QJsonObject verified = next.value("verifiedMedia").toObject();
            verified.insert(blob, true);
            next.insert("verifiedMedia", verified);
            if (saveStore(next))
                receiveMedia(offer);
            return;
        }
        // The mark replaces the receipt, so the same blob is refused from now on. The file is
        // deleted only once the mark is saved.
        QJsonObject receipts = next.value("mediaReceipts").toObject();
        receipts.insert(blob, QJsonObject{{"rejected", true}});
        next.insert("mediaReceipts", receipts);
        if (saveStore(next))
            QFile::remove(stagingPath);
        fail(tr("媒体完整性校验失败。"));
    });
    job->timer->start();
}

// Adds the message row to `store` only; the caller has to save it. A repeat is harmless: if the
// sender's id is already listed, nothing is added, and the result tells whether that row holds the
// same manifest.
bool ChatClient::acceptMediaMessage(QJsonObject& store, const QJsonObject& receipt, const QString& from)
{
    const bool group = receipt.value("group").toBool();
    const QJsonObject manifest = receipt.value("manifest").toObject();
    const QString listKey = group ? "groupMessages" : "messages";
    QJsonArray list = store.value(listKey).toArray();
    const QString id = receipt.value("id").toString();
    for (const QJsonValue& value : list) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() == from && row.value("id").toString() == id)
            return row.value("attachment").toObject() == manifest;
    }
    // The row takes the current sync position as its sequence number, or 1 while that position is
    // still 0.
    const qint64 position = store.value(group ? "groupAfter" : "after").toInteger(0);
    QJsonObject row{{"from", from},
                    {"id", id},
                    {"seq", position > 0 ? position : 1},
                    {"text", manifest.value("name")},
                    {"status", from == uid ? "accepted" : "received"},
                    {"created", QDateTime::currentSecsSinceEpoch()},
                    {"type", manifest.value("kind")},
                    {"attachment", manifest},
                    {"localMedia", true},
                    {group ? "gid" : "to", receipt.value("scope")}};
    // The medium vanishes with the conversation's timer, like every message in it.
    if (integerOr(receipt.value("disappears"), 0) > 0)
        row.insert("disappears", receipt.value("disappears"));
    stampArrival(store, row);
    list.append(row);
    store.insert(listKey, list);
    return true;
}
