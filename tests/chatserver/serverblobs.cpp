// The blob store of the local chat server: uploads of sealed chunks under a
// blob id, checked chunk by chunk and as a whole, served only to participants.
#include "localchatserver.h"

#include <QCryptographicHash>
#include <algorithm>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// Counts plain bytes, before the 16 bytes that sealing adds to each chunk.
constexpr qint64 MaxPlainBytes = 5000000;

QJsonObject refused(const QString& code)
{
    return QJsonObject{{"ok", false}, {"error", code}};
}

bool isBlobForm(const QJsonValue& value)
{
    // The pattern is anchored at both ends, so 32 lowercase hex digits and nothing else pass.
    // blobBegin and putSealedBlob apply it before the id becomes part of a file name, which keeps
    // slashes and dots out of the path.
    static const QRegularExpression form(QRegularExpression::anchoredPattern("[0-9a-f]{32}"));
    return value.isString() && form.match(value.toString()).hasMatch();
}

// An integral JSON number, or -1.
qint64 wholeNumber(const QJsonValue& value)
{
    // A number sent as a string gives -1. So does 2.5, because toInteger falls back to -1 for a
    // fraction and the comparison below then fails. Callers refuse negative values, so the error
    // needs no separate test.
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    const qint64 whole = value.toInteger(-1);
    return double(whole) == number ? whole : -1;
}

// The last chunk may be shorter. For 70000 plain bytes in chunks of 32768, chunks 0 and 1 take
// 32784 bytes and chunk 2 takes 4464 + 16 = 4480. The index must be below the chunk count, or the
// result loses its meaning.
qint64 sealedLength(const LocalChatServer::Blob& stored, qint64 index)
{
    return qMin(stored.chunkBytes, stored.plainBytes - index * stored.chunkBytes) + 16;
}

QString hexSha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace

void LocalChatServer::addBlobOperations()
{
    setHandler("blob_begin", [this](const QJsonObject& r, const QString& uid) { return blobBegin(r, uid); });
    setHandler("blob_put", [this](const QJsonObject& r, const QString& uid) { return blobPut(r, uid); });
    setHandler("blob_finish", [this](const QJsonObject& r, const QString& uid) { return blobFinish(r, uid); });
    setHandler("blob_get", [this](const QJsonObject& r, const QString& uid) { return blobGet(r, uid); });
    setHandler("blob_list", [this](const QJsonObject& r, const QString& uid) { return blobList(r, uid); });
    setHandler("blob_delete", [this](const QJsonObject& r, const QString& uid) { return blobDelete(r, uid); });
    setHandler("blob_cancel", [this](const QJsonObject& r, const QString& uid) { return blobCancel(r, uid); });
}

// Null for an unknown id. The pointer must not be used once the blob has been removed.
const LocalChatServer::Blob* LocalChatServer::blob(const QString& id) const
{
    const auto found = blobs.constFind(id);
    return found == blobs.constEnd() ? nullptr : &*found;
}

QString LocalChatServer::blobPath(const QString& id)
{
    // Created at first use. QTemporaryDir deletes the directory with its files when it is
    // destroyed, so stored blobs do not outlive it.
    if (!blobDirectory)
        blobDirectory = std::make_unique<QTemporaryDir>();
    return blobDirectory->filePath(id + ".chunks");
}

bool LocalChatServer::maySendIn(const QString& uid, bool group, const QString& scope) const
{
    if (!group) {
        const Account* sender = account(uid);
        const Account* peer = account(scope);
        if (!sender || !peer)
            return false;
        // Sending to oneself is allowed. Otherwise friendship is read from the sender's side,
        // while a block on either side refuses.
        return scope == uid
            || (sender->friends.contains(scope) && !sender->blocked.contains(scope) && !peer->blocked.contains(uid));
    }
    const Group* found = group ? this->group(scope) : nullptr;
    if (!found)
        return false;
    for (const GroupMember& member : found->members) {
        if (member.uid != uid)
            continue;
        // A mute is the time at which it ends, and it holds for every role. Without an entry the
        // value is 0, which is long past.
        if (found->mutes.value(uid, 0) > now())
            return false;
        // The policy binds plain members and leaves other roles free. A policy without this entry
        // reads as false, so plain members are then refused.
        if (member.role == QLatin1String("member") && !found->policy.value("memberFiles").toBool())
            return false;
        return true;
    }
    return false;
}

bool LocalChatServer::isBlobParticipant(const Blob& stored, const QString& uid) const
{
    // A direct blob has two fixed parties. For a group the current membership decides, so someone
    // who joins later can read older blobs and an uploader who leaves loses access.
    if (!stored.group)
        return uid == stored.owner || uid == stored.scope;
    const Group* found = group(stored.scope);
    if (!found)
        return false;
    for (const GroupMember& member : found->members) {
        if (member.uid == uid)
            return true;
    }
    return false;
}

// Damages the first byte of a stored chunk but leaves its recorded hash alone, so blobGet then
// serves a box that does not match its sha256. A second call on the same chunk restores the byte.
bool LocalChatServer::tamperBlobChunk(const QString& id, qint64 index)
{
    const Blob* stored = blob(id);
    if (!stored || index < 0 || index >= stored->chunks || stored->chunkHashes.at(index).isEmpty())
        return false;
    QFile file(blobPath(id));
    if (!file.open(QIODevice::ReadWrite) || !file.seek(index * (stored->chunkBytes + 16)))
        return false;
    QByteArray byte = file.read(1);
    if (byte.size() != 1)
        return false;
    byte[0] = char(byte.at(0) ^ 0x5a);
    // The read moved the position on by one, so the file is set back before the changed byte is
    // written.
    return file.seek(index * (stored->chunkBytes + 16)) && file.write(byte) == 1;
}

// Starts an upload or resumes one. The client states the whole layout up front, the server
// recomputes it, and the reply names the first chunk to send. blobPut and blobFinish then work
// from the record made here.
QJsonObject LocalChatServer::blobBegin(const QJsonObject& request, const QString& uid)
{
    const QJsonValue id = request.value("blob");
    const qint64 plainBytes = wholeNumber(request.value("plainBytes"));
    const qint64 chunkBytes = wholeNumber(request.value("chunkBytes"));
    const qint64 chunks = wholeNumber(request.value("chunks"));
    const qint64 size = wholeNumber(request.value("size"));
    if (!isBlobForm(id) || request.value("storage").toString() != QLatin1String("file-v2")
        || !request.value("group").isBool() || !request.value("scope").isString()
        || request.value("id").toString().isEmpty() || (chunkBytes != 32768 && chunkBytes != 262144)
        || plainBytes < 0)
        return refused("invalid_input");
    if (plainBytes > MaxPlainBytes)
        return refused("too_large");
    // Rounded up, and at least 1: 70000 bytes in chunks of 32768 need 3 chunks and a size of
    // 70048, while an empty file needs 1 chunk and a size of 16.
    const qint64 expectedChunks = qMax<qint64>(1, (plainBytes + chunkBytes - 1) / chunkBytes);
    if (chunks != expectedChunks || size != plainBytes + 16 * chunks)
        return refused("invalid_input");
    const bool group = request.value("group").toBool();
    const QString scope = request.value("scope").toString();
    if (!maySendIn(uid, group, scope))
        return refused("forbidden");

    Blob* stored = blobs.contains(id.toString()) ? &blobs[id.toString()] : nullptr;
    if (stored) {
        // Another account's blob id is never shared; the owner resumes only the same upload.
        if (stored->owner != uid)
            return refused("forbidden");
        // Chunk count and size need no comparison, because they were just shown to follow from
        // plainBytes and chunkBytes.
        if (stored->plainBytes != plainBytes || stored->chunkBytes != chunkBytes || stored->group != group
            || stored->scope != scope || stored->id != request.value("id").toString())
            return refused("invalid_input");
    } else {
        // Unfinished uploads count with their full declared size, so the space is reserved when an
        // upload begins, not as its chunks arrive.
        qint64 used = 0;
        for (const Blob& other : blobs)
            used += other.size;
        if (used + size > blobQuota)
            return refused("storage_error");
        Blob fresh;
        fresh.owner = uid;
        fresh.group = group;
        fresh.scope = scope;
        fresh.id = request.value("id").toString();
        fresh.plainBytes = plainBytes;
        fresh.chunkBytes = chunkBytes;
        fresh.chunks = chunks;
        fresh.size = size;
        fresh.serial = ++blobSerial;
        // An empty hash marks a chunk that has not arrived; blobPut, blobFinish and the resume
        // below look for it.
        for (qint64 i = 0; i < chunks; ++i)
            fresh.chunkHashes.append(QString());
        // The file is created before the record is inserted, so a failure here leaves no blob
        // without a file.
        QFile file(blobPath(id.toString()));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return refused("storage_error");
        stored = &blobs.insert(id.toString(), fresh).value();
    }
    // The first gap is where to resume. If nothing is lacking, next equals the chunk count, which
    // tells the client to go on to blobFinish.
    qint64 next = stored->finished ? stored->chunks : stored->chunkHashes.indexOf(QString());
    if (next < 0)
        next = stored->chunks;
    return QJsonObject{{"ok", true}, {"next", next}};
}

QJsonObject LocalChatServer::blobPut(const QJsonObject& request, const QString& uid)
{
    const QString id = request.value("blob").toString();
    Blob* stored = blobs.contains(id) ? &blobs[id] : nullptr;
    if (!stored || stored->owner != uid)
        return refused("not_found");
    // A finished blob has been checked as a whole, so its chunks can no longer be replaced.
    if (stored->finished)
        return refused("invalid_state");
    const qint64 index = wholeNumber(request.value("index"));
    if (index < 0 || index >= stored->chunks)
        return refused("invalid_input");
    const auto decoded = QByteArray::fromBase64Encoding(request.value("box").toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Chunks lie at fixed distances in one file, so the length must fit exactly: a longer box
    // would run into the next chunk.
    if (!decoded || decoded.decoded.size() != sealedLength(*stored, index))
        return refused("invalid_input");
    if (hexSha256(*decoded) != request.value("sha256").toString())
        return refused("checksum_mismatch");
    QFile file(blobPath(id));
    // ReadWrite is needed because WriteOnly alone would truncate the file and lose the chunks
    // already stored. Seeking by index lets chunks arrive in any order.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(index * (stored->chunkBytes + 16))
        || file.write(*decoded) != decoded.decoded.size() || !file.flush())
        return refused("storage_error");
    // Recorded only after the write and flush succeeded, so a chunk whose first write failed still
    // counts as lacking.
    stored->chunkHashes[index] = hexSha256(*decoded);
    // The next chunk this upload still lacks after the one just stored.
    qint64 next = stored->chunks;
    // Looks forward only. If chunk 2 of 4 is stored first, next is 3 although 0 and 1 are lacking;
    // blobBegin reports such earlier gaps.
    for (qint64 i = index + 1; i < stored->chunks; ++i) {
        if (stored->chunkHashes.at(i).isEmpty()) {
            next = i;
            break;
        }
    }
    return QJsonObject{{"ok", true}, {"next", next}};
}

QJsonObject LocalChatServer::blobFinish(const QJsonObject& request, const QString& uid)
{
    const QString id = request.value("blob").toString();
    Blob* stored = blobs.contains(id) ? &blobs[id] : nullptr;
    if (!stored || stored->owner != uid)
        return refused("not_found");
    // The digest covers the raw 32-byte chunk hashes in order, not the file's bytes, so the file
    // need not be read. If a chunk is lacking or the digest differs, the upload stays open and the
    // client can send chunks and call again. A blob already finished answers true without another
    // check.
    if (!stored->finished) {
        QCryptographicHash digest(QCryptographicHash::Sha256);
        bool whole = true;
        for (const QString& hash : stored->chunkHashes) {
            whole = whole && !hash.isEmpty();
            digest.addData(QByteArray::fromHex(hash.toLatin1()));
        }
        stored->finished = whole && QString::fromLatin1(digest.result().toHex()) == request.value("digest").toString();
    }
    return QJsonObject{{"ok", true}, {"complete", stored->finished}};
}

QJsonObject LocalChatServer::blobGet(const QJsonObject& request, const QString& uid)
{
    const QString id = request.value("blob").toString();
    const Blob* stored = blob(id);
    // Unknown, unfinished and foreign blobs share one code, so the reply does not reveal that an
    // id exists.
    if (!stored || !stored->finished || !isBlobParticipant(*stored, uid))
        return refused("not_found");
    const qint64 index = wholeNumber(request.value("index"));
    if (index < 0 || index >= stored->chunks)
        return refused("invalid_input");
    QFile file(blobPath(id));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(index * (stored->chunkBytes + 16)))
        return refused("storage_error");
    const QByteArray box = file.read(sealedLength(*stored, index));
    // A file cut short on disk yields fewer bytes than the layout demands and is reported instead
    // of being served in part.
    if (box.size() != sealedLength(*stored, index))
        return refused("storage_error");
    // The hash recorded at upload: a chunk damaged on disk since then shows as a mismatch.
    return QJsonObject{{"ok", true}, {"box", QString::fromLatin1(box.toBase64())},
                       {"sha256", stored->chunkHashes.at(index)}};
}

QJsonObject LocalChatServer::blobList(const QJsonObject& request, const QString& uid)
{
    const QString gid = request.value("gid").toString();
    // The position is a blob's serial number; the caller passes back the next value of the
    // previous reply.
    const qint64 after = wholeNumber(request.value("after"));
    if (gid.isEmpty() || after < 0)
        return refused("invalid_input");
    const Group* found = group(gid);
    bool member = false;
    // An unknown group gives an empty list, so it is answered as forbidden, just like a group the
    // caller is not in.
    for (const GroupMember& entry : found ? found->members : QList<GroupMember>())
        member = member || entry.uid == uid;
    if (!member)
        return refused("forbidden");

    QList<std::pair<QString, const Blob*>> listed;
    for (auto it = blobs.constBegin(); it != blobs.constEnd(); ++it) {
        if (it->group && it->scope == gid && it->finished && it->serial > after)
            listed.append({it.key(), &it.value()});
    }
    // The container is not ordered by serial, and paging by serial would skip entries if they were
    // not sorted.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
    QJsonArray files;
    qint64 next = after;
    for (const auto& [id, stored] : listed) {
        if (files.size() >= blobListPageSize)
            break;
        files.append(QJsonObject{{"id", stored->id}, {"from", stored->owner}, {"blob", id},
                                 {"size", stored->plainBytes}});
        // With serials 3, 5 and 8 and a page size of 2, the reply holds 3 and 5 with next 5 and
        // more true; asking after 5 then gives 8. An empty page returns the caller's own position.
        next = stored->serial;
    }
    return QJsonObject{{"ok", true}, {"files", files}, {"next", next}, {"more", listed.size() > files.size()}};
}

QJsonObject LocalChatServer::blobDelete(const QJsonObject& request, const QString& uid)
{
    const QString id = request.value("blob").toString();
    const Blob* stored = blob(id);
    // Strangers are told not_found, while participants without the right to delete get forbidden
    // further down.
    if (!stored || !isBlobParticipant(*stored, uid))
        return refused("not_found");
    // The uploader, or whoever runs the group.
    bool allowed = stored->owner == uid;
    // A direct blob has no group to look up, so the uploader alone may delete it.
    const Group* found = stored->group ? group(stored->scope) : nullptr;
    for (const GroupMember& member : found ? found->members : QList<GroupMember>()) {
        if (member.uid == uid && (member.role == QLatin1String("owner") || member.role == QLatin1String("admin")))
            allowed = true;
    }
    if (!allowed)
        return refused("forbidden");
    QFile::remove(blobPath(id));
    blobs.remove(id);
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::blobCancel(const QJsonObject& request, const QString& uid)
{
    const QString id = request.value("blob").toString();
    const Blob* stored = blob(id);
    if (!stored || stored->owner != uid)
        return refused("not_found");
    // Cancelling is for open uploads; a finished blob goes through blobDelete. Removing the record
    // also gives its reserved size back to the quota.
    if (stored->finished)
        return refused("invalid_state");
    QFile::remove(blobPath(id));
    blobs.remove(id);
    return QJsonObject{{"ok", true}};
}

// Stores a finished blob directly, without the quota and permission checks of blobBegin. The first
// chunk sets the distance between chunks, so those after it must have the same length, except that
// the last may be shorter; otherwise blobGet would read at wrong offsets.
bool LocalChatServer::putSealedBlob(const QString& id, const QList<QByteArray>& sealedChunks, const QString& owner)
{
    if (!isBlobForm(id) || sealedChunks.isEmpty())
        return false;
    Blob stored;
    stored.owner = owner;
    // A first box of 32784 bytes gives chunkBytes 32768.
    stored.chunkBytes = sealedChunks.first().size() - 16;
    stored.chunks = sealedChunks.size();
    QFile file(blobPath(id));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QByteArray& box : sealedChunks) {
        if (box.size() < 16 || file.write(box) != box.size())
            return false;
        stored.plainBytes += box.size() - 16;
        stored.size += box.size();
        stored.chunkHashes.append(hexSha256(box));
    }
    stored.finished = file.flush();
    stored.serial = ++blobSerial;
    blobs.insert(id, stored);
    return stored.finished;
}

QList<QByteArray> LocalChatServer::blobChunks(const QString& id) const
{
    const Blob* stored = blob(id);
    // Tests the directory itself because blobPath, which would create it, cannot be called from a
    // const method.
    if (!stored || !stored->finished || !blobDirectory)
        return {};
    QFile file(blobDirectory->filePath(id + ".chunks"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> chunks;
    for (qint64 index = 0; index < stored->chunks; ++index) {
        // Chunks lie back to back, so reading on from the last position needs no seek. One short
        // read gives an empty list, not a partial one.
        const QByteArray box = file.read(sealedLength(*stored, index));
        if (box.size() != sealedLength(*stored, index))
            return {};
        chunks.append(box);
    }
    return chunks;
}

bool LocalChatServer::hasFinishedBlob(const QString& uid, const QJsonObject& request) const
{
    const Blob* stored = blob(request.value("blob").toString());
    // Ownership means having uploaded the blob: a participant who may read it still gets false.
    return stored && stored->finished && stored->owner == uid;
}
