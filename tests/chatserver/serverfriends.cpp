// Friend requests with sealed notes, friend search, share tickets, friend activity,
// remarks and profiles of the local chat server.
#include "localchatserver.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Handles friend requests, friend search, share tickets, the activity log, remarks and profiles. A
// sealed note is stored in the request's FriendRecord, and noteWireFor later picks the copy that
// the asking device can open. Profile data is read in layers: profileOf gives the public fields,
// rosterReply adds keys, and profileFor adds presence and privacy switches according to the
// viewer. Changes to friendships, requests, remarks and profiles raise friendRevision on the
// accounts they concern. The limits here bound text in UTF-16 units and the number of requests one
// account may have open.
constexpr int longestRemark = 64;
constexpr int longestNickname = 64;
constexpr int longestBio = 280;
constexpr int longestSignature = 240;
constexpr int longestStatus = 64;
constexpr int mostPendingRequests = 20;

// Accepts 64 lower-case hex digits or an empty string, which lets a client clear its picture. The
// anchored pattern must match the whole text, so a longer string that merely contains a hash
// fails.
bool isAvatarHash(const QJsonValue& value)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern("[0-9a-f]{64}"));
    return value.isString() && (value.toString().isEmpty() || form.match(value.toString()).hasMatch());
}

// Makes twelve decimal digits, a dot and 32 hex digits, 45 characters in all. bounded(n) stays
// below n, so both draws keep within their alphabets.
QString newTicket()
{
    QString digits;
    for (int i = 0; i < 12; ++i)
        digits += QChar('0' + QRandomGenerator::global()->bounded(10));
    QString hex;
    for (int i = 0; i < 32; ++i)
        hex += QLatin1String("0123456789abcdef").at(QRandomGenerator::global()->bounded(16));
    return digits + '.' + hex;
}

// This list serves both withPrivacy, which reports the switches, and profileSet, which accepts
// them. A new switch added here is readable and settable at once.
const QStringList privacySwitches = {"showOnline", "showLastSeen", "discoverable", "allowStrangers"};

// The owner alone sees the privacy switches; an unset one reads false.
QJsonObject withPrivacy(QJsonObject reply, const QJsonObject& stored)
{
    for (const QString& key : privacySwitches)
        reply.insert(key, stored.value(key).toBool());
    return reply;
}

} // namespace

// Operations that deal with notes also need the device key of the session, because one account may
// have several devices, each with its own sealed copy.
void LocalChatServer::addFriendOperations()
{
    const auto deviceOfRequest = [this](const QJsonObject& r) {
        return sessions.value(r.value("token").toString()).deviceKey;
    };
    setHandler("request", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        return friendRequest(r, uid, deviceOfRequest(r));
    });
    setHandler("friend_find", [this](const QJsonObject& r, const QString& uid) { return friendFind(r, uid); });
    setHandler("share_rotate", [this](const QJsonObject&, const QString& uid) {
        const QString ticket = newTicket();
        shareTickets.insert(uid, ticket);  // the old ticket is void from now on
        return QJsonObject{{"ok", true}, {"ticket", ticket}};
    });
    setHandler("share_resolve", [this](const QJsonObject& r, const QString&) {
        const QString ticket = r.value("ticket").toString();
        for (auto it = shareTickets.begin(); it != shareTickets.end(); ++it) {
            // An empty ticket must not match an empty stored one, and the owner must still have an
            // account.
            if (!ticket.isEmpty() && it.value() == ticket && account(it.key())) {
                QJsonObject reply = rosterReply(it.key());
                reply.insert("ok", true);
                return reply;
            }
        }
        return failure("not_found");
    });
    setHandler("friend_activity", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        return friendActivity(r, uid, deviceOfRequest(r));
    });
    setHandler("friend_remove", [this](const QJsonObject& r, const QString& uid) {
        const QString peer = r.value("peer").toString();
        Account& self = accounts[uid];
        // The friendship is checked from the caller's side, then removed from both so that neither
        // account keeps a one-sided friend.
        if (!self.friends.contains(peer) || !accounts.contains(peer))
            return failure("not_found");
        self.friends.remove(peer);
        accounts[peer].friends.remove(uid);
        // The remarks of both sides go with the friendship, so becoming friends again does not
        // bring back old names.
        remarks[uid].remove(peer);
        remarks[peer].remove(uid);
        ++self.friendRevision;
        ++accounts[peer].friendRevision;
        return QJsonObject{{"ok", true}};
    });
    setHandler("friend_remark", [this](const QJsonObject& r, const QString& uid) {
        const QString peer = r.value("peer").toString();
        if (!accounts.value(uid).friends.contains(peer))
            return failure("not_found");
        // An empty remark is valid and overwrites the old one.
        if (!r.value("remark").isString() || r.value("remark").toString().size() > longestRemark)
            return failure("invalid_input");
        remarks[uid].insert(peer, r.value("remark").toString());
        // Only the caller's counter rises, because the peer never sees this remark.
        ++accounts[uid].friendRevision;
        return QJsonObject{{"ok", true}};
    });
    setHandler("profile_get", [this](const QJsonObject& r, const QString& viewer) {
        const Account* found = resolveIdentity(r.value("identity").toString());
        if (!found)
            return failure("not_found");
        QJsonObject reply = profileFor(found->uid, viewer);
        reply.insert("ok", true);
        return reply;
    });
    setHandler("profile_set", [this](const QJsonObject& r, const QString& uid) { return profileSet(r, uid); });
}

// Names are found in any letter case, with or without "@" or "username:"; a bare identity
// is a user name first, as at sign-in, and only then a uid or a public UID.
const LocalChatServer::Account* LocalChatServer::resolveIdentity(const QString& identity) const
{
    // An exact match wins over one that differs in case. If both "Ann" and "ann" exist, "ann"
    // finds the second, while "ANN" gets whichever the scan meets first.
    const auto byName = [this](const QString& name) -> const Account* {
        if (const Account* exact = accountByName(name))
            return exact;
        for (const Account& candidate : accounts) {
            if (!name.isEmpty() && candidate.username.compare(name, Qt::CaseInsensitive) == 0)
                return &candidate;
        }
        return nullptr;
    };
    // The uid is tried before the public UID. The empty test matters because accounts without a
    // public UID would otherwise match an empty identity.
    const auto byUid = [this](const QString& id) -> const Account* {
        if (const Account* found = account(id))
            return found;
        for (const Account& candidate : accounts) {
            if (!id.isEmpty() && candidate.publicUid == id)
                return &candidate;
        }
        return nullptr;
    };
    // A prefix fixes the kind of look-up with no fallback: "uid:ann" looks for the uid "ann" and
    // does not find a user of that name. The numbers passed to mid() are the prefix lengths, 4 for
    // "uid:" and 9 for "username:".
    if (identity.startsWith(QLatin1String("uid:")))
        return byUid(identity.mid(4));
    if (identity.startsWith(QLatin1String("username:")))
        return byName(identity.mid(9));
    if (identity.startsWith('@'))
        return byName(identity.mid(1));
    if (const Account* named = byName(identity))
        return named;
    return byUid(identity);
}

// Collects the fields that any viewer may see. Text that was never set reads as an empty string,
// and an unknown account gives an empty object.
QJsonObject LocalChatServer::profileOf(const QString& uid) const
{
    const Account* found = account(uid);
    if (!found)
        return {};
    const QJsonObject stored = profiles.value(uid);
    QJsonObject profile{{"uid", uid},
                        {"username", found->username},
                        {"nickname", stored.contains("nickname") ? stored.value("nickname") : found->username},
                        {"bio", stored.value("bio").toString()},
                        {"signature", stored.value("signature").toString()},
                        {"status", stored.value("status").toString()},
                        {"avatarHash", stored.value("avatarHash").toString()}};
    // Accounts made before public UIDs existed have none.
    if (!found->publicUid.isEmpty())
        profile.insert("publicUid", found->publicUid);
    return profile;
}

// The profile as one account sees it: presence goes to the owner and, as the owner
// allows, to friends; the privacy switches only to the owner.
QJsonObject LocalChatServer::profileFor(const QString& uid, const QString& viewer) const
{
    const Account* found = account(uid);
    if (!found)
        return {};
    const QJsonObject stored = profiles.value(uid);
    const bool own = viewer == uid;
    // Friendship is read from the profile owner's list, since it is the owner who shares presence.
    const bool befriended = found->friends.contains(viewer);
    QJsonObject reply = own ? withPrivacy(profileOf(uid), stored) : profileOf(uid);
    // An unset switch reads false, so friends see nothing until the owner turns it on. A missing
    // "online" field therefore means not shared, which differs from false.
    if (own || (befriended && stored.value("showOnline").toBool())) {
        // Online means that at least one session exists for the account, on any device.
        const bool online = std::any_of(sessions.begin(), sessions.end(),
                                        [&](const Session& session) { return session.uid == uid; });
        reply.insert("online", online);
    }
    const qint64 lastSeen = stored.value("lastSeen").toInteger();
    // Zero stands for no recorded time and is left out even for the owner.
    if (lastSeen > 0 && (own || (befriended && stored.value("showLastSeen").toBool())))
        reply.insert("lastSeen", lastSeen);
    return reply;
}

// What "lookup" and "share_resolve" answer: the account's roster and its public profile.
QJsonObject LocalChatServer::rosterReply(const QString& uid) const
{
    QJsonObject reply = profileOf(uid);
    const Account* found = account(uid);
    if (!found)
        return {};
    QJsonArray devices;
    // Only active devices are listed, so a sender sealing for this roster leaves out pending and
    // revoked ones.
    for (const QString& key : activeKeys(uid))
        devices.append(key);
    reply.insert("key", found->identityKey);
    reply.insert("recoveryKey", found->recoveryKey);
    reply.insert("devices", devices);
    return reply;
}

// The note copy sealed for one device, as a device envelope; empty when there is none.
QJsonObject LocalChatServer::noteWireFor(const FriendRecord& record, const QString& deviceKey) const
{
    if (record.note.isEmpty())
        return {};
    // The sender's key is read now and not stored with the note, so it follows a later change of
    // identityKey. A sender without an account gives an empty key.
    const Account* sender = account(record.from);
    QJsonObject wire{{"from", record.from},
                     {"to", record.to},
                     {"id", record.note.value("id")},
                     {"key", sender ? sender->identityKey : QString()}};
    if (record.note.contains("box")) {
        // One box between the sender's only device and the recipient's only device.
        const Account* recipient = account(record.to);
        if (!recipient || recipient->identityKey != deviceKey)
            return {};
        wire.insert("box", record.note.value("box"));
        return wire;
    }
    const QJsonObject boxes = record.note.value("boxes").toObject();
    // The boxes are nested two deep, with device keys at the inner level. For {"a": {"K1": "x"},
    // "b": {"K2": "y"}} the device K2 finds nothing under "a" and then takes "y" under "b". A
    // device with no copy gets an empty object, and the callers then leave out noteWire.
    for (auto it = boxes.begin(); it != boxes.end(); ++it) {
        const QJsonValue box = it.value().toObject().value(deviceKey);
        if (box.isString()) {
            wire.insert("box", box);
            wire.insert("multi", true);
            // This key was stored when the request was made and names the sending device, which
            // need not be the one behind the account's identity key.
            wire.insert("senderKey", record.note.value("senderKey"));
            return wire;
        }
    }
    return {};
}

// Checks the peer, blocks, source and note, in that order, before it looks at the current
// relationship. A request with a bad source is thus refused even between friends, and nothing is
// stored until every check has passed.
QJsonObject LocalChatServer::friendRequest(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    const QString peer = request.value("peer").toString();
    if (!accounts.contains(peer) || peer == uid)
        return failure("not_found");
    Account& self = accounts[uid];
    Account& other = accounts[peer];
    // A block in either direction stops the request, and the answer does not say which side set
    // it.
    if (self.blocked.contains(peer) || other.blocked.contains(uid))
        return failure("blocked");
    const QString source = request.value("source").toString();
    const QString context = request.value("context").toString();
    QString sourceGroup;
    if (source == QLatin1String("share") || source == QLatin1String("nearby")) {
        // The context must be the peer's current ticket; after share_rotate the old one fails. The
        // empty test is needed because value() gives an empty string for a peer without a ticket.
        if (context.isEmpty() || shareTickets.value(peer) != context)
            return failure("invalid_source");
    } else if (source == QLatin1String("group")) {
        // Here the context is a group id, and both accounts must be members. An unknown group
        // makes isMember false for everyone, so it ends as invalid_source too.
        const Group* shared = group(context);
        const auto isMember = [&](const QString& who) {
            return shared && std::any_of(shared->members.begin(), shared->members.end(),
                                         [&](const GroupMember& member) { return member.uid == who; });
        };
        if (!isMember(uid) || !isMember(peer))
            return failure("invalid_source");
        sourceGroup = context;
    } else if (source != QLatin1String("search")) {
        return failure("invalid_source");
    }
    QJsonObject note;
    if (request.contains("id")) {
        // The "id" names the note, not the friend request. It needs either a single "box" string
        // or a "boxes" object beside it.
        if (!request.value("id").isString() || (!request.value("box").isString() && !request.value("boxes").isObject()))
            return failure("invalid_input");
        // The sender's key comes from the session and not from the request, so a client cannot put
        // another device's key here.
        note = QJsonObject{{"id", request.value("id")}, {"senderKey", deviceKey}};
        // A "box" takes precedence when both are present, and only that one is stored. noteWireFor
        // tells the two forms apart by the same field name.
        note.insert(request.contains("box") ? "box" : "boxes",
                    request.contains("box") ? request.value("box") : request.value("boxes"));
    } else if (request.contains("box") || request.contains("boxes")) {
        // A sealed box without a note id is refused rather than dropped silently.
        return failure("invalid_input");
    }
    // Asking a friend again succeeds without a new record or a raised counter.
    if (self.friends.contains(peer))
        return QJsonObject{{"ok", true}, {"status", "friends"}};
    // A request the other side already sent is answered by this one.
    if (self.incoming.contains(peer)) {
        for (FriendRecord& record : friendLog) {
            if (record.from == peer && record.to == uid && record.status == QLatin1String("pending")) {
                record.status = "accepted";
                record.updated = now();
            }
        }
        // befriend also clears both incoming lists, so the crossed request leaves nothing pending.
        // The note sent with this answer is not stored.
        befriend(uid, peer);
        ++self.friendRevision;
        ++other.friendRevision;
        return QJsonObject{{"ok", true}, {"status", "accepted"}};
    }
    // One pass both counts the caller's open requests and finds one already sent to this peer.
    FriendRecord* pending = nullptr;
    int outgoing = 0;
    for (FriendRecord& record : friendLog) {
        if (record.from == uid && record.status == QLatin1String("pending")) {
            ++outgoing;
            if (record.to == peer)
                pending = &record;
        }
    }
    // Renewing adds no open request, so it is allowed at the limit. With 19 open a new peer is
    // accepted as the twentieth; with 20 only a peer already asked gets through.
    if (!pending && outgoing >= mostPendingRequests)
        return failure("request_limit");
    if (!pending) {
        FriendRecord record;
        record.id = QString::number(nextFriendRecord++);
        record.from = uid;
        record.to = peer;
        record.status = "pending";
        record.created = now();
        friendLog.append(record);
        // append() stored a copy, so the pointer must go to the element in the list; writing to
        // the local record would be lost. Take it after the append, which may move the elements.
        pending = &friendLog.last();
    }
    // Asking again renews the request with its new note and source.
    pending->source = source;
    pending->sourceGroup = sourceGroup;
    // The new note replaces the old one even when it is empty, so asking again without a note
    // removes the earlier one. The id and the created time stay.
    pending->note = note;
    pending->updated = now();
    // The list holds each sender once, so a renewed request is not shown twice.
    if (!other.incoming.contains(uid))
        other.incoming.append(uid);
    ++self.friendRevision;
    ++other.friendRevision;
    return QJsonObject{{"ok", true}, {"status", "sent"}, {"requestId", pending->id}};
}

// Answers with a public card and the caller's relationship to the account, without the keys that
// lookup gives.
QJsonObject LocalChatServer::friendFind(const QJsonObject& request, const QString& uid) const
{
    if (legacyFriends)
        return failure("unknown_operation");
    const Account* found = nullptr;
    // A ticket decides alone when present; a wrong one does not fall back to the identity.
    if (request.contains("ticket")) {
        const QString ticket = request.value("ticket").toString();
        for (auto it = shareTickets.begin(); it != shareTickets.end(); ++it) {
            if (!ticket.isEmpty() && it.value() == ticket)
                found = account(it.key());
        }
    } else {
        found = resolveIdentity(request.value("identity").toString());
    }
    // Someone blocked by the account gets the same answer as for a name that does not exist.
    if (!found || found->blocked.contains(uid))
        return failure("not_found");
    const Account& self = *account(uid);
    QJsonObject card = profileOf(found->uid);
    QString relationship = "none";
    // The order settles overlaps: the caller's own account comes first, and a block is reported
    // before any friendship or request. Outgoing is read from the other side's incoming list, as
    // an account keeps no list of what it sent.
    if (found->uid == uid)
        relationship = "self";
    else if (self.blocked.contains(found->uid))
        relationship = "blocked";
    else if (self.friends.contains(found->uid))
        relationship = "friend";
    else if (self.incoming.contains(found->uid))
        relationship = "incoming";
    else if (found->incoming.contains(uid))
        relationship = "outgoing";
    // profileOf leaves out an empty public UID, but the card carries the field in every case.
    card.insert("publicUid", found->publicUid);
    card.insert("relationship", relationship);
    card.insert("ok", true);
    return card;
}

// Pages through the requests an account sent or received, settled ones included, in the order they
// were logged.
QJsonObject LocalChatServer::friendActivity(const QJsonObject& request, const QString& uid,
                                            const QString& deviceKey) const
{
    if (legacyFriends)
        return failure("unknown_operation");
    // The default of -1 makes a missing or non-numeric "after" fail the same test as a negative
    // one.
    const qint64 after = request.value("after").toInteger(-1);
    if (after < 0)
        return failure("invalid_input");
    // Positions count within this filtered list, not within friendLog. Records are appended and
    // updated in place, so a position handed out as "next" keeps its meaning on the following
    // call.
    QList<const FriendRecord*> mine;
    for (const FriendRecord& record : friendLog) {
        if (record.from == uid || record.to == uid)
            mine.append(&record);
    }
    QJsonArray rows;
    qint64 position = after;
    // If a page held 2 rows and the account had 5 records, after 0 would give rows 0 and 1 with
    // next 2 and more true; after 4 would give one row with next 5 and more false. A start past
    // the end gives no rows and returns that start as next.
    for (; position < mine.size() && rows.size() < activityPageSize; ++position) {
        const FriendRecord& record = *mine.at(position);
        const bool incoming = record.to == uid;
        const QString peer = incoming ? record.from : record.to;
        QJsonObject peerEntry = profileOf(peer);
        // A peer whose account is gone still gets a row, with an empty key and few other fields.
        peerEntry.insert("key", account(peer) ? account(peer)->identityKey : QString());
        if (account(peer))
            peerEntry.insert("publicUid", account(peer)->publicUid);
        peerEntry.insert("remark", remarks.value(uid).value(peer));
        QJsonObject row{{"id", record.id},
                        {"peer", peerEntry},
                        {"status", record.status},
                        {"direction", incoming ? "in" : "out"},
                        {"source", record.source},
                        {"created", record.created},
                        {"updated", record.updated}};
        if (!record.sourceGroup.isEmpty())
            row.insert("sourceGroup", record.sourceGroup);
        const QJsonObject wire = noteWireFor(record, deviceKey);
        if (!wire.isEmpty())
            row.insert("noteWire", wire);
        rows.append(row);
    }
    return QJsonObject{{"ok", true},
                       {"revision", account(uid)->friendRevision},
                       {"rows", rows},
                       {"next", position},
                       {"more", position < mine.size()}};
}

// Merges the given fields into the stored profile; fields not named keep their value. All of them
// are checked before the first is stored, so one bad field rejects the whole request.
QJsonObject LocalChatServer::profileSet(const QJsonObject& request, const QString& uid)
{
    const QJsonObject fields = request.value("fields").toObject();
    if (!request.value("fields").isObject() || fields.isEmpty())
        return failure("invalid_input");
    // Pictures never reach the server, only their hashes.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QString& key = it.key();
        // Each key is tied to its own type and limit, and an unknown key matches none of these.
        // That also keeps a client from setting "lastSeen", which sits in the same stored object.
        const bool valid = (key == QLatin1String("avatarHash") && isAvatarHash(it.value()))
            || (key == QLatin1String("nickname") && it.value().isString()
                && it.value().toString().size() <= longestNickname)
            || (key == QLatin1String("bio") && it.value().isString() && it.value().toString().size() <= longestBio)
            || (key == QLatin1String("signature") && it.value().isString()
                && it.value().toString().size() <= longestSignature)
            || (key == QLatin1String("status") && it.value().isString()
                && it.value().toString().size() <= longestStatus)
            || (privacySwitches.contains(key) && it.value().isBool());
        if (!valid)
            return failure("invalid_input");
    }
    QJsonObject& stored = profiles[uid];
    for (auto it = fields.begin(); it != fields.end(); ++it)
        stored.insert(it.key(), it.value());
    ++accounts[uid].friendRevision;
    // Friends see this profile in their contacts, so their counters rise as well. value() returns
    // a copy of the account, so the loop does not walk a set inside the container that
    // accounts[peer] is writing to.
    for (const QString& peer : accounts.value(uid).friends)
        ++accounts[peer].friendRevision;
    // The owner is also the viewer, so the reply includes the privacy switches and presence.
    QJsonObject reply = profileFor(uid, uid);
    reply.insert("ok", true);
    return reply;
}
