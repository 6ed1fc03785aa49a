// Friends, friend requests, blocking and look-ups of the local chat server.
#include "localchatserver.h"

#include <QJsonArray>

void LocalChatServer::addContactOperations()
{
    setHandler("contacts", [this](const QJsonObject&, const QString& uid) { return contacts(uid); });
    setHandler("accept", [this](const QJsonObject& r, const QString& uid) { return answerRequest(r, uid, true); });
    setHandler("reject", [this](const QJsonObject& r, const QString& uid) { return answerRequest(r, uid, false); });
    setHandler("lookup", [this](const QJsonObject& r, const QString&) { return lookup(r); });
    setHandler("block", [this](const QJsonObject& r, const QString& uid) { return block(r, uid, true); });
    setHandler("unblock", [this](const QJsonObject& r, const QString& uid) { return block(r, uid, false); });
}

void LocalChatServer::makeFriendRequest(const QString& fromUid, const QString& toUid)
{
    Account& target = accounts[toUid];
    if (!target.incoming.contains(fromUid))
        target.incoming.append(fromUid);
    ++target.friendRevision;
    ++accounts[fromUid].friendRevision;
}

void LocalChatServer::replaceIdentityKey(const QString& uid, const QString& key)
{
    accounts[uid].identityKey = key;
}

QJsonObject LocalChatServer::entryFor(const QString& uid) const
{
    const Account* found = account(uid);
    if (!found)
        return {};
    return QJsonObject{{"uid", found->uid}, {"username", found->username}, {"key", found->identityKey}};
}

QJsonObject LocalChatServer::contacts(const QString& uid) const
{
    const Account& self = *account(uid);
    QJsonArray friends;
    for (const QString& peer : self.friends) {
        QJsonObject entry = entryFor(peer);
        QJsonArray devices;
        for (const QString& key : activeKeys(peer))
            devices.append(key);
        entry.insert("devices", devices);
        entry.insert("recoveryKey", account(peer)->recoveryKey);
        entry.insert("publicUid", account(peer)->publicUid);
        friends.append(entry);
    }
    QJsonArray requests;
    for (const QString& peer : self.incoming) {
        QJsonObject entry = entryFor(peer);
        entry.insert("direction", "incoming");
        entry.insert("status", "pending");
        requests.append(entry);
    }
    for (const Account& other : accounts) {
        if (other.incoming.contains(uid)) {
            QJsonObject entry = entryFor(other.uid);
            entry.insert("direction", "outgoing");
            entry.insert("status", "pending");
            requests.append(entry);
        }
    }
    QJsonArray blocked;
    for (const QString& peer : self.blocked)
        blocked.append(entryFor(peer));
    return QJsonObject{{"ok", true},         {"friends", friends},           {"requests", requests},
                       {"blocked", blocked}, {"selfAvatar", QString()},      {"friendRevision", self.friendRevision}};
}

QJsonObject LocalChatServer::answerRequest(const QJsonObject& request, const QString& uid, bool accept)
{
    const QString peer = request.value("peer").toString();
    Account& self = accounts[uid];
    if (!self.incoming.contains(peer) || !accounts.contains(peer))
        return failure("no_request");
    self.incoming.removeAll(peer);
    if (accept) {
        self.friends.insert(peer);
        accounts[peer].friends.insert(uid);
    }
    ++self.friendRevision;
    ++accounts[peer].friendRevision;
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::lookup(const QJsonObject& request) const
{
    const QString identity = request.value("identity").toString();
    const Account* found = account(identity);
    if (!found && identity.startsWith(QLatin1String("username:")))
        found = accountByName(identity.mid(9));
    if (!found)
        found = accountByName(identity);
    if (!found)
        return failure("not_found");
    QJsonObject reply = entryFor(found->uid);
    reply.insert("ok", true);
    return reply;
}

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
    } else {
        self.blocked.removeAll(peer);
    }
    ++self.friendRevision;
    ++other.friendRevision;
    return QJsonObject{{"ok", true}};
}
