// Friends, friend requests, blocking and look-ups of the local chat server.
#include "localchatserver.h"

#include <QJsonArray>

// Registers the contact operations and keeps friendships, requests and blocks in step for the two
// accounts involved. A request lives in two places, the recipient's incoming list and a record in
// friendLog, so the methods that make, answer or cancel one update both. They also raise
// friendRevision on both sides, and contacts hands that counter to the client unless legacyFriends
// is set. Accept and reject share one method through a flag, as do block and unblock, while the
// last calls register the operations for friends, strangers and avatars.
void LocalChatServer::addContactOperations()
{
    setHandler("contacts", [this](const QJsonObject& r, const QString& uid) {
        QJsonObject reply = contacts(uid);
        // Each device reads the note copies sealed for it.
        const QString deviceKey = sessions.value(r.value("token").toString()).deviceKey;
        QJsonArray requests;
        for (const QJsonValue& value : reply.value("requests").toArray()) {
            QJsonObject entry = value.toObject();
            // Ids come from a counter, so an entry finds its own record here; an entry without an
            // id matches none and gets no note.
            for (const FriendRecord& record : friendLog) {
                if (record.id == entry.value("id").toString()) {
                    const QJsonObject wire = noteWireFor(record, deviceKey);
                    if (!wire.isEmpty())
                        entry.insert("noteWire", wire);
                }
            }
            // The id may go only now, since the loop above needed it to find the record.
            if (legacyFriends)
                entry.remove("id");
            requests.append(entry);
        }
        // toArray() returned a copy, so the extended entries must be written back over the old
        // array.
        reply.insert("requests", requests);
        return reply;
    });
    setHandler("accept", [this](const QJsonObject& r, const QString& uid) { return answerRequest(r, uid, true); });
    setHandler("reject", [this](const QJsonObject& r, const QString& uid) { return answerRequest(r, uid, false); });
    setHandler("lookup", [this](const QJsonObject& r, const QString&) { return lookup(r); });
    setHandler("block", [this](const QJsonObject& r, const QString& uid) { return block(r, uid, true); });
    setHandler("unblock", [this](const QJsonObject& r, const QString& uid) { return block(r, uid, false); });
    addFriendOperations();
    addStrangerOperations();
    addAvatarOperations();
}

// Writes a pending request straight into the state, without the block, source and limit checks of
// friendRequest. The record carries no note, so noteWireFor answers with an empty object for it.
void LocalChatServer::makeFriendRequest(const QString& fromUid, const QString& toUid)
{
    Account& target = accounts[toUid];
    if (!target.incoming.contains(fromUid))
        target.incoming.append(fromUid);
    FriendRecord record;
    record.id = QString::number(nextFriendRecord++);
    record.from = fromUid;
    record.to = toUid;
    record.status = "pending";
    record.source = "search";
    record.created = record.updated = now();
    friendLog.append(record);
    ++target.friendRevision;
    ++accounts[fromUid].friendRevision;
}

void LocalChatServer::replaceIdentityKey(const QString& uid, const QString& key)
{
    // Only the identity key changes; the account's device list stays as it is. A note stored as a
    // single box is handed out only to the device whose key equals the recipient's identityKey, so
    // after this call the old key no longer gets it.
    accounts[uid].identityKey = key;
}

QJsonObject LocalChatServer::entryFor(const QString& uid) const
{
    const Account* found = account(uid);
    if (!found)
        return {};
    return QJsonObject{{"uid", found->uid},
                       {"publicUid", found->publicUid},
                       {"username", found->username},
                       {"key", found->identityKey}};
}

// Builds the whole contact view afresh from the stored state. The account must exist, because the
// pointer is dereferenced without a test.
QJsonObject LocalChatServer::contacts(const QString& uid) const
{
    const Account& self = *account(uid);
    QJsonArray friends;
    for (const QString& peer : self.friends) {
        QJsonObject entry = rosterReply(peer);
        entry.insert("publicUid", account(peer)->publicUid);
        // Remarks are stored per owner and then per peer, so each side sees only its own; a
        // missing one reads as an empty string.
        entry.insert("remark", remarks.value(uid).value(peer));
        friends.append(entry);
    }
    // Only the requests this account received: the ones it sent are no request to it.
    QJsonArray requests;
    for (const QString& peer : self.incoming) {
        QJsonObject entry = entryFor(peer);
        entry.insert("direction", "incoming");
        entry.insert("status", "pending");
        // The loop does not stop at a match, so the latest pending record gives the id.
        // answerRequest picks its record the same way, which lets a client send this id back as
        // requestId.
        for (const FriendRecord& record : friendLog) {
            if (record.from == peer && record.to == uid && record.status == QLatin1String("pending"))
                entry.insert("id", record.id);
        }
        requests.append(entry);
    }
    QJsonArray blocked;
    for (const QString& peer : self.blocked)
        blocked.append(entryFor(peer));
    QJsonObject reply{{"ok", true},
                      {"friends", friends},
                      {"requests", requests},
                      {"blocked", blocked},
                      {"selfAvatar", profileOf(uid).value("avatarHash").toString()}};
    if (!legacyFriends)
        reply.insert("friendRevision", self.friendRevision);
    return reply;
}

// Settles a request that uid received from peer. The checks come before any change, so a failure
// leaves the request pending and the lists and counters as they were.
QJsonObject LocalChatServer::answerRequest(const QJsonObject& request, const QString& uid, bool accept)
{
    const QString peer = request.value("peer").toString();
    Account& self = accounts[uid];
    if (!self.incoming.contains(peer) || !accounts.contains(peer))
        return failure("no_request");
    FriendRecord* pending = nullptr;
    for (FriendRecord& record : friendLog) {
        if (record.from == peer && record.to == uid && record.status == QLatin1String("pending"))
            pending = &record;
    }
    // The id is optional, but one that is sent must name the pending record. If the record is "7"
    // and the client answers "5", it gets no_request although a request from that peer is waiting.
    if (!legacyFriends && request.contains("requestId")
        && (!pending || request.value("requestId").toString() != pending->id))
        return failure("no_request");
    // A remark counts only when accepting. 64 UTF-16 units pass and 65 do not, and the test
    // precedes the removal from incoming so that the client can try again.
    if (accept && !legacyFriends && request.contains("remark")) {
        const QString remark = request.value("remark").toString();
        if (!request.value("remark").isString() || remark.size() > 64)
            return failure("invalid_input");
        remarks[uid].insert(peer, remark);
    }
    self.incoming.removeAll(peer);
    // The record is kept with its new status, because friendActivity still lists settled requests.
    if (pending) {
        pending->status = accept ? "accepted" : "rejected";
        pending->updated = now();
    }
    if (accept)
        befriend(uid, peer);
    ++self.friendRevision;
    ++accounts[peer].friendRevision;
    return QJsonObject{{"ok", true}};
}

// Friendship is stored on both accounts and must be set on both. Requests in either direction
// leave the incoming lists here, but the friendLog status and friendRevision are left to the
// caller.
void LocalChatServer::befriend(const QString& first, const QString& second)
{
    accounts[first].friends.insert(second);
    accounts[second].friends.insert(first);
    accounts[first].incoming.removeAll(second);
    accounts[second].incoming.removeAll(first);
}

QJsonObject LocalChatServer::lookup(const QJsonObject& request) const
{
    const Account* found = resolveIdentity(request.value("identity").toString());
    if (!found)
        return failure("not_found");
    QJsonObject reply = rosterReply(found->uid);
    reply.insert("ok", true);
    return reply;
}

// The block itself is one-sided, while its effects on friendship and requests reach both accounts.
QJsonObject LocalChatServer::block(const QJsonObject& request, const QString& uid, bool blocking)
{
    const QString peer = request.value("peer").toString();
    if (!accounts.contains(peer) || peer == uid)
        return failure("not_found");
    Account& self = accounts[uid];
    Account& other = accounts[peer];
    if (blocking) {
        if (!self.blocked.contains(peer))
            self.blocked.append(peer);
        // Blocking ends the friendship and any request between the two.
        self.friends.remove(peer);
        other.friends.remove(uid);
        self.incoming.removeAll(peer);
        other.incoming.removeAll(uid);
        // Clearing the incoming lists is not enough: a record left pending would still count
        // towards its sender's limit in friendRequest.
        for (FriendRecord& record : friendLog) {
            const bool between = (record.from == uid && record.to == peer) || (record.from == peer && record.to == uid);
            if (between && record.status == QLatin1String("pending")) {
                record.status = "rejected";
                record.updated = now();
            }
        }
    } else {
        // Unblocking only lifts the block; the friendship and the rejected requests do not come
        // back.
        self.blocked.removeAll(peer);
    }
    ++self.friendRevision;
    ++other.friendRevision;
    return QJsonObject{{"ok", true}};
}
