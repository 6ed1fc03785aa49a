// The media relay of the local chat server: a sender device offers a sealed
// medium to one receiving device and pushes its chunks in order; the receiver
// polls the offers and takes the chunks. Nothing is kept on disk.
#include "localchatserver.h"

#include "core/requesttransport.h"
#include "transfers/attachmentmanifest.h"

#include <QJsonArray>
#include <QMap>
#include <QRegularExpression>

// Holds one copy in transit and, with the handlers below, moves it from sender to receiver through
// memory. The receiver has to poll first, since relay_open refuses a device not seen lately. The
// sender then puts chunks strictly in order into a bounded buffer, while the receiver gets them by
// index and acknowledges them, which frees room for more. relayCopies owns the copies by rid and
// relayPolled remembers when each device last polled. A copy goes away by relay_cancel or by
// idling, not by being fully received.
struct LocalChatServer::RelayCopy {
    QJsonObject offer;     // as "relay_poll" lists it
    QString sender;        // uid
    QString senderDevice;  // key of the device that opened it
    QString to;
    QString targetKey;
    qint64 size = 0;
    qint64 chunks = 0;
    qint64 chunkBytes = 0;
    qint64 received = 0;   // first chunk the receiver still needs, as it acknowledged
    // Tells an acknowledgement of 0 from none at all, since received is 0 in both cases. A
    // repeated relay_open reports "ready" only once this is set.
    bool acknowledged = false;
    // index -> sealed chunk the receiver has not taken, as its "relay_get" reply
    QMap<qint64, QJsonObject> buffered;
    qint64 lastActive = 0;

    // The chunk the relay wants from the sender next.
    qint64 wanted() const
    {
        // With received at 2 and chunks 2 and 3 buffered the result is 4; with an empty buffer it
        // is 2. Once everything is in, it equals chunks, which is no valid index.
        qint64 index = received;
        while (buffered.contains(index))
            ++index;
        return index;
    }
};

namespace {

constexpr qint64 OnlineSeconds = 30;     // a device that polled this recently is online
constexpr qint64 IdleSeconds = 600;      // a copy nobody touched for this long is dropped
constexpr int MaxCopiesPerDevice = 64;

// Gives -1 for a missing field, a string or a fraction such as 2.5. A real -1 looks the same, so
// callers must refuse negative results themselves.
qint64 wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const qint64 whole = value.toInteger(-1);
    return double(whole) == value.toDouble() ? whole : -1;
}

bool isRelayId(const QJsonValue& value)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern("[0-9a-f]{32}"));
    return value.isString() && form.match(value.toString()).hasMatch();
}

} // namespace

void LocalChatServer::addRelayOperations()
{
    const auto deviceOfCall = [this](const QJsonObject& request) {
        return sessions.value(request.value("token").toString()).deviceKey;
    };
    // erase already returns the following entry, so the iterator may advance only when nothing was
    // removed. A copy idle for exactly 600 seconds stays, one idle for 601 goes. Only relay_open
    // and relay_poll run this.
    const auto prune = [this] {
        for (auto it = relayCopies.begin(); it != relayCopies.end();)
            it = (*it)->lastActive + IdleSeconds < now() ? relayCopies.erase(it) : std::next(it);
    };

    setHandler("relay_open", [this, deviceOfCall, prune](const QJsonObject& r, const QString& uid) {
        prune();
        const QString device = deviceOfCall(r);
        const QString rid = r.value("rid").toString();
        const QString to = r.value("to").toString();
        const QString targetKey = r.value("targetKey").toString();
        const bool isGroup = r.value("group").toBool();
        const QString scope = r.value("scope").toString();
        const qint64 size = wholeNumber(r.value("size"));
        const qint64 chunkBytes = wholeNumber(r.value("chunkBytes"));
        const qint64 chunks = wholeNumber(r.value("chunks"));
        const qint64 epoch = wholeNumber(r.value("epoch"));
        // The chunkBytes test has to stand before the division, which would otherwise meet a zero.
        // The count is rounded up: 32769 bytes in chunks of 32768 need 2. An empty medium still
        // has 1 chunk, because qMax lifts the 0.
        if (!isRelayId(r.value("rid")) || !r.value("group").isBool() || size < 0
            || (chunkBytes != 32768 && chunkBytes != 262144) || chunks != qMax<qint64>(1, (size + chunkBytes - 1) / chunkBytes)
            || epoch < 0 || r.value("box").toString().isEmpty())
            return failure("invalid_input");
        // Opening a known rid again resumes it: the reply tells the sender where to go on, and the
        // stored offer stays as it was. This comes before the checks on the receiver, so a resume
        // does not need the receiver to be online.
        if (const auto found = relayCopies.constFind(rid); found != relayCopies.constEnd()) {
            RelayCopy& copy = **found;
            if (copy.senderDevice != device || copy.sender != uid)
                return failure("forbidden");
            copy.lastActive = now();
            const qint64 wanted = copy.wanted();
            // Completion follows the receiver's acknowledgement, not the sender's progress. With 4
            // chunks, received at 2 and chunks 2 and 3 buffered, "next" is 4 but "complete" is
            // still false.
            const bool complete = copy.received == copy.chunks;
            return QJsonObject{{"ok", true},
                               {"next", complete ? copy.chunks : wanted},
                               {"complete", complete},
                               {"ready", copy.acknowledged && !complete},
                               {"buffered", copy.buffered.size() >= relayBufferChunks}};
        }

        // The receiving device must be an active device of "to" in a conversation the sender may use.
        const Account* receiver = account(to);
        // The null test must come first, as the private branch below reads receiver. Sending to
        // oneself is allowed, but only to another of one's own devices.
        if (!receiver || !activeKeys(to).contains(targetKey) || (to == uid && targetKey == device))
            return failure("forbidden");
        if (isGroup) {
            const Group* found = group(scope);
            if (!found || found->epoch != epoch)
                return failure("forbidden");
            bool senderIn = false;
            bool receiverIn = false;
            for (const GroupMember& member : found->members) {
                senderIn = senderIn || member.uid == uid;
                receiverIn = receiverIn || member.uid == to;
            }
            if (!senderIn || !receiverIn)
                return failure("forbidden");
        } else {
            const Account* sender = account(uid);
            const bool ownDevice = to == uid;
            const bool friendly = sender && sender->friends.contains(to) && !sender->blocked.contains(to)
                && !receiver->blocked.contains(uid);
            // Outside a group the epoch must be 0. One's own devices need no friendship; for
            // others a block on either side is enough to refuse.
            if (epoch != 0 || !(ownDevice || friendly))
                return failure("forbidden");
        }
        // A poll at 100 keeps the device online up to and including 130. One that never polled
        // counts as seen at -1.
        if (relayPolled.value(targetKey, -1) + OnlineSeconds < now())
            return failure("relay_offline");
        int open = 0;
        // Counts what this device sends, to all receivers together. Fully received copies count
        // too until they are cancelled or pruned.
        for (const auto& copy : std::as_const(relayCopies))
            open += copy->senderDevice == device ? 1 : 0;
        if (open >= MaxCopiesPerDevice)
            return failure("relay_busy");

        auto copy = std::make_shared<RelayCopy>();
        copy->offer = QJsonObject{{"rid", rid},      {"from", uid},      {"senderKey", device},
                                  {"group", isGroup}, {"scope", scope},  {"epoch", epoch},
                                  {"size", size},    {"chunks", chunks}, {"chunkBytes", chunkBytes},
                                  {"box", r.value("box")}};
        copy->sender = uid;
        copy->senderDevice = device;
        copy->to = to;
        copy->targetKey = targetKey;
        copy->size = size;
        copy->chunks = chunks;
        copy->chunkBytes = chunkBytes;
        copy->lastActive = now();
        relayCopies.insert(rid, copy);
        return QJsonObject{{"ok", true}, {"next", 0}, {"complete", false}, {"ready", false}, {"buffered", false}};
    });

    setHandler("relay_put", [this, deviceOfCall](const QJsonObject& r, const QString& uid) {
        const auto found = relayCopies.constFind(r.value("rid").toString());
        if (found == relayCopies.constEnd())
            return failure("not_found");
        RelayCopy& copy = **found;
        if (copy.sender != uid || copy.senderDevice != deviceOfCall(r))
            return failure("forbidden");
        copy.lastActive = now();
        const qint64 index = wholeNumber(r.value("index"));
        // An unreadable index is -1 and never matches, and a chunk sent twice is refused because
        // wanted() has moved on. The upper bound matters once all chunks are in, when wanted()
        // equals chunks.
        if (index != copy.wanted() || index >= copy.chunks)
            return failure("chunk_order");
        // The chunk is not stored, so the sender has to put the same index again after an
        // acknowledgement made room. Its attempts still renew lastActive and keep the copy alive.
        if (copy.buffered.size() >= relayBufferChunks)
            return failure("relay_busy");
        const QByteArray data = jsonStringBytes(r, QLatin1StringView("data"));
        const auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
        // Every chunk but the last is full. For 70000 bytes in chunks of 32768, index 2 carries
        // 70000 - 65536 = 4464 bytes, so 4480 are expected with the 16 added.
        const qint64 length = qMin(copy.chunkBytes, copy.size - index * copy.chunkBytes) + 16;
        const QString sha256 = r.value("sha256").toString();
        if (!decoded || decoded.decoded.size() != length
            || sha256HexBytes(*decoded) != sha256)
            return failure("invalid_input");
        // Checked once here and served as it came: the request already holds the text, and
        // keeping its members spares the chunk a copy through the JSON writer. Only
        // unpadded text is written out again.
        QJsonObject chunk = r;
        for (const QString& key : r.keys()) {
            if (key != QLatin1String("data") && key != QLatin1String("sha256") && key != QLatin1String("index"))
                chunk.remove(key);
        }
        // Padded base64 of 4480 bytes has 4482 / 3 * 4 = 5976 characters. Without padding it has
        // 5974, and the mismatch triggers the rewrite.
        if (data.size() != (length + 2) / 3 * 4)
            chunk.insert("data", QString::fromLatin1(decoded.decoded.toBase64()));
        chunk.insert("ok", true);
        copy.buffered.insert(index, chunk);
        return QJsonObject{{"ok", true}, {"next", copy.wanted()}, {"complete", false}};
    });

    setHandler("relay_poll", [this, deviceOfCall, prune](const QJsonObject& r, const QString& uid) {
        prune();
        const QString device = deviceOfCall(r);
        // This entry is what relay_open checks, so it is written even when there is nothing to
        // offer.
        relayPolled.insert(device, now());
        QJsonArray offers;
        for (const auto& copy : std::as_const(relayCopies)) {
            if (copy->to == uid && copy->targetKey == device && copy->received < copy->chunks)
                offers.append(copy->offer);
        }
        return QJsonObject{{"ok", true}, {"offers", offers}};
    });

    // The receiving side of one copy: only the device it was offered to.
    const auto receiverCopy = [this, deviceOfCall](const QJsonObject& r, const QString& uid) -> RelayCopy* {
        // A missing rid and one meant for another device both give null, so the caller sees the
        // same "not_found". The pointer is borrowed from relayCopies and must not outlive the
        // entry.
        const auto found = relayCopies.constFind(r.value("rid").toString());
        if (found == relayCopies.constEnd() || (*found)->to != uid || (*found)->targetKey != deviceOfCall(r))
            return nullptr;
        (*found)->lastActive = now();
        return found->get();
    };

    setHandler("relay_ack", [receiverCopy](const QJsonObject& r, const QString& uid) {
        RelayCopy* copy = receiverCopy(r, uid);
        if (!copy)
            return failure("not_found");
        // "next" is the first index still needed, so a value equal to chunks is valid and finishes
        // the copy.
        const qint64 next = wholeNumber(r.value("next"));
        if (next < 0 || next > copy->chunks)
            return failure("invalid_input");
        // The map is sorted by index, so the loop below can stop at the first key not under next:
        // acknowledging 3 drops 0, 1 and 2.
        copy->received = next;
        copy->acknowledged = true;
        // Chunks the receiver holds now leave the buffer.
        while (!copy->buffered.isEmpty() && copy->buffered.firstKey() < next)
            copy->buffered.erase(copy->buffered.begin());
        return QJsonObject{{"ok", true}};
    });

    setHandler("relay_get", [receiverCopy](const QJsonObject& r, const QString& uid) {
        RelayCopy* copy = receiverCopy(r, uid);
        if (!copy)
            return failure("not_found");
        const qint64 index = wholeNumber(r.value("index"));
        if (index < 0 || index >= copy->chunks)
            return failure("invalid_input");
        // An acknowledged chunk has left the buffer, so the reply carries no data and points to
        // the next one needed.
        if (index < copy->received)
            return QJsonObject{{"ok", true}, {"next", copy->received}};
        // Reading does not remove the chunk; the receiver can fetch it again until it acknowledges
        // it.
        const auto chunk = copy->buffered.constFind(index);
        if (chunk == copy->buffered.constEnd())
            return failure("relay_wait");
        return *chunk;
    });

    setHandler("relay_cancel", [this, deviceOfCall](const QJsonObject& r, const QString& uid) {
        const auto found = relayCopies.constFind(r.value("rid").toString());
        if (found == relayCopies.constEnd())
            return failure("not_found");
        if ((*found)->sender != uid || (*found)->senderDevice != deviceOfCall(r))
            return failure("forbidden");
        // The buffered chunks go with the entry, and the receiver's next call for this rid gets
        // "not_found".
        relayCopies.erase(found);
        return QJsonObject{{"ok", true}};
    });
}
