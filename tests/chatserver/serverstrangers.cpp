// Message requests of the local chat server: a first message to someone who is no
// friend and takes requests ("allowStrangers"), held in the recipient's request box
// until answered or void.
#include "localchatserver.h"

#include <QJsonArray>

// A request lives in strangerLog from stranger_send until it is answered, and the other operations
// find it there by recipient. Sending checks blocks and the recipient's switch, then stores either
// one box tied to a single device or a set of boxes by device. The inbox shows a device only the
// requests it has a box for. Accepting or rejecting takes the request out of the log; accepting
// also makes the two friends and may deliver the request as a normal message. Expired entries are
// passed over everywhere by comparing "expires" with now().
void LocalChatServer::addStrangerOperations()
{
    setHandler("stranger_send", [this](const QJsonObject& r, const QString& uid) {
        return strangerSend(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
    setHandler("stranger_inbox", [this](const QJsonObject& r, const QString& uid) {
        return strangerInbox(uid, sessions.value(r.value("token").toString()).deviceKey);
    });
    setHandler("stranger_accept", [this](const QJsonObject& r, const QString& uid) {
        return strangerAnswer(r, uid, true);
    });
    setHandler("stranger_reject", [this](const QJsonObject& r, const QString& uid) {
        return strangerAnswer(r, uid, false);
    });
}

QJsonObject LocalChatServer::strangerSend(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    const QString peer = request.value("peer").toString();
    const QString id = request.value("id").toString();
    if (peer == uid || !accounts.contains(peer) || id.isEmpty())
        return failure("invalid_input");
    const Account& sender = accounts[uid];
    const Account& recipient = accounts[peer];
    if (sender.blocked.contains(peer) || recipient.blocked.contains(uid))
        return failure("blocked");
    // Requests reach only someone who switched them on; an unset switch reads off.
    if (!profiles.value(peer).value("allowStrangers").toBool())
        return failure("blocked");
    // If both forms are sent, "boxes" wins and "box" is ignored.
    const bool deviceForm = request.value("boxes").isObject();
    if (!deviceForm && !request.value("box").isString())
        return failure("invalid_input");
    // Only the part filed under the peer's uid matters. If it is missing, empty or no object, it
    // reads as an empty object and is refused here.
    if (deviceForm && request.value("boxes").toObject().value(peer).toObject().isEmpty())
        return failure("invalid_input");
    // One waiting request per pair; a void one no longer counts.
    for (const QJsonObject& waiting : strangerLog) {
        // Only the direction from caller to peer is tested, so a request the other way does not
        // stand in the way.
        if (waiting.value("from").toString() == uid && waiting.value("to").toString() == peer
            && waiting.value("expires").toInteger() > now())
            return failure("request_pending");
    }
    QJsonObject stored{{"from", uid}, {"to", peer}, {"id", id}, {"expires", now() + strangerLifetime},
                       {"created", now()}};
    if (deviceForm) {
        stored.insert("multi", true);
        stored.insert("senderKey", deviceKey);
        // Boxes filed under other uids are dropped; what is stored is the peer's map from device
        // key to box.
        stored.insert("boxes", request.value("boxes").toObject().value(peer));
    } else {
        stored.insert("box", request.value("box"));
        // The identity key is fixed at sending. The inbox compares it with the asking device, so
        // this form is visible to that one device only.
        stored.insert("forDevice", recipient.identityKey);
    }
    strangerLog.append(stored);
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::strangerInbox(const QString& uid, const QString& deviceKey) const
{
    QJsonArray requests;
    for (const QJsonObject& stored : strangerLog) {
        // A request is void from the very second it expires, in line with the strict comparison in
        // strangerSend: with "expires" at 500 it shows at 499 but not at 500.
        if (stored.value("to").toString() != uid || stored.value("expires").toInteger() <= now())
            continue;
        const QString from = stored.value("from").toString();
        const Account* sender = account(from);
        // Blocking after the request arrived hides it without removing it from the log.
        if (!sender || accounts.value(uid).blocked.contains(from))
            continue;
        QJsonArray devices;
        for (const QString& key : activeKeys(from))
            devices.append(key);
        QJsonObject entry{{"uid", from},
                          {"publicUid", sender->publicUid},
                          {"key", sender->identityKey},
                          {"username", sender->username},
                          {"devices", devices},
                          {"id", stored.value("id")},
                          {"expires", stored.value("expires")},
                          {"created", stored.value("created")}};
        if (stored.value("multi").toBool()) {
            // A device without a box of its own, such as one the sender did not seal for, does not
            // see the request at all.
            const QJsonValue box = stored.value("boxes").toObject().value(deviceKey);
            if (!box.isString())
                continue;
            entry.insert("multi", true);
            entry.insert("senderKey", stored.value("senderKey"));
            entry.insert("box", box);
        } else {
            if (stored.value("forDevice").toString() != deviceKey)
                continue;
            entry.insert("box", stored.value("box"));
        }
        requests.append(entry);
    }
    return QJsonObject{{"ok", true}, {"requests", requests}};
}

QJsonObject LocalChatServer::strangerAnswer(const QJsonObject& request, const QString& uid, bool accept)
{
    const QString peer = request.value("peer").toString();
    const QString id = request.value("id").toString();
    for (qsizetype i = 0; i < strangerLog.size(); ++i) {
        const QJsonObject& stored = strangerLog.at(i);
        if (stored.value("to").toString() != uid || stored.value("from").toString() != peer
            || stored.value("id").toString() != id || stored.value("expires").toInteger() <= now())
            continue;
        // The entry is copied out before anything else because stored refers into the list and is
        // no longer valid after takeAt. Removing it shifts the later indexes, which does no harm
        // as the loop ends here. Both answers use up the request, even if the peer's account no
        // longer exists.
        const QJsonObject answered = strangerLog.takeAt(i);
        if (accept && accounts.contains(peer)) {
            befriend(uid, peer);
            // The friendship changes for both accounts, so both revisions move.
            ++accounts[uid].friendRevision;
            ++accounts[peer].friendRevision;
            if (acceptedRequestsSynced) {
                // The request as the recipient's private message, sealed copies unchanged.
                QJsonObject message = answered;
                // The lifetime belongs to the request only. The other fields, including "created"
                // and the boxes, go on into the message.
                message.remove("expires");
                message.insert("key", accounts.value(peer).identityKey);
                deliver(uid, message);
            }
        }
        return QJsonObject{{"ok", true}};
    }
    // Unknown, expired and already answered requests all end here, so a second answer to the same
    // request fails.
    return failure("no_request");
}
