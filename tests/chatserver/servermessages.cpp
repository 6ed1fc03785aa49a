// Private messages: "send" stores one copy per account, "sync" serves each
// device the copies sealed for it.
#include "localchatserver.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

// The box still decodes, but no longer opens.
QJsonValue damagedBox(const QJsonValue& box)
{
    // An empty result covers a missing or non-string box as well as one that decodes to nothing.
    // It is returned unchanged, which also keeps the index of the last byte below from being -1.
    QByteArray bytes = QByteArray::fromBase64(box.toString().toLatin1());
    if (bytes.isEmpty())
        return box;
    // Flips one bit and keeps the length, so 0x41 becomes 0x40. Damaging the same box twice
    // restores its bytes.
    bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

void LocalChatServer::addMessageOperations()
{
    // Both operations depend on the device as well as the account: sending records which device
    // sealed the message, and syncing selects the copy that device can open.
    setHandler("send", [this](const QJsonObject& r, const QString& uid) {
        return sendPrivate(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
    setHandler("sync", [this](const QJsonObject& r, const QString& uid) {
        return syncPrivate(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
}

// Numbers the message within the owner's mailbox and returns that number: with lastSeq at 4, the
// message is stored as 5. Each account counts for itself, so the two copies of one message usually
// have different numbers.
qint64 LocalChatServer::deliver(const QString& owner, QJsonObject message)
{
    Account& account = accounts[owner];
    message.insert("seq", ++account.lastSeq);
    account.mailbox.append(message);
    return account.lastSeq;
}

// Runs every check before the first deliver, so a refused request leaves nothing in either mailbox
// or archive.
QJsonObject LocalChatServer::sendPrivate(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    const QString peer = request.value("peer").toString();
    const QString id = request.value("id").toString();
    if (id.isEmpty() || !accounts.contains(peer))
        return failure("invalid_input");
    // Anchored to the whole string, so exactly 32 lowercase hex digits pass. A value that is not a
    // string reads as empty and fails.
    static const QRegularExpression blobForm(QRegularExpression::anchoredPattern("[0-9a-f]{32}"));
    if (request.contains("blob") && !blobForm.match(request.value("blob").toString()).hasMatch())
        return failure("invalid_input");
    // An attachment is published only after its sender finished uploading it.
    if (request.contains("blob") && !hasFinishedBlob(uid, request))
        return failure("not_found");
    Account& sender = accounts[uid];
    // The peer was found in accounts above, so this lookup does not create an account.
    const Account& recipient = accounts[peer];
    // A message to oneself needs no friendship. Otherwise a block in either direction is reported
    // before a missing friendship.
    if (peer != uid) {
        if (recipient.blocked.contains(uid) || sender.blocked.contains(peer))
            return failure("blocked");
        if (!sender.friends.contains(peer))
            return failure("not_friend");
    }
    // A resent request is the same message.
    for (const QJsonObject& stored : sender.mailbox) {
        // The sender is compared too, because this mailbox also holds messages from others that
        // may use the same id. A repeat gets the original seq and returns before anything is
        // delivered or archived again.
        if (stored.value("from").toString() == uid && stored.value("id").toString() == id)
            return QJsonObject{{"ok", true}, {"seq", stored.value("seq")}};
    }

    QJsonObject common{{"from", uid}, {"to", peer}, {"id", id}, {"created", now()}, {"key", sender.identityKey}};
    for (const char* key : {"disappears", "blob"}) {
        if (request.contains(QLatin1String(key)))
            common.insert(QLatin1String(key), request.value(QLatin1String(key)));
    }

    // Two forms are accepted: "boxes", an object of accounts holding one box per device key, or a
    // single "box" string.
    const bool deviceForm = request.value("boxes").isObject();
    if (!deviceForm && !request.value("box").isString())
        return failure("invalid_input");
    const QJsonObject boxes = request.value("boxes").toObject();
    // Only the peer's boxes are required. If the sender's own are missing, its copy is stored with
    // an empty set and syncPrivate serves it to none of the sender's devices.
    if (deviceForm && (!boxes.value(peer).isObject() || boxes.value(peer).toObject().isEmpty()))
        return failure("invalid_input");

    const auto copyFor = [&](const QString& owner) {
        QJsonObject message = common;
        if (deviceForm) {
            message.insert("multi", true);
            message.insert("senderKey", deviceKey);
            message.insert("boxes", boxes.value(owner).toObject());
        } else {
            // One box between the sending device and the peer's only device.
            message.insert("box", request.value("box"));
            // The sender's copy is bound to the sending device and the peer's copy to the peer's
            // identity key; syncPrivate compares this value with the calling device.
            message.insert("forDevice", owner == uid ? deviceKey : recipient.identityKey);
        }
        return message;
    };
    // Records the seq of each copy by account. Its keys also decide which archive entries are
    // accepted below.
    QHash<QString, qint64> seqs;
    seqs.insert(uid, deliver(uid, copyFor(uid)));
    // In a message to oneself both parties are the same account, so a second delivery would store
    // it twice.
    if (peer != uid)
        seqs.insert(peer, deliver(peer, copyFor(peer)));

    // Archive copies stay with the account they are sealed for.
    const QJsonObject archive = request.value("textArchive").toObject();
    for (auto it = archive.begin(); it != archive.end(); ++it) {
        // Entries for accounts other than the sender and the peer are dropped without an error.
        if (!seqs.contains(it.key()))
            continue;
        const QJsonObject copy = it.value().toObject();
        // Scope and seq are seen from the owner's side. If the sender's copy is number 12 and the
        // peer's is 5, the sender's item has scope peer and seq 12, the peer's has scope sender
        // and seq 5.
        addArchiveItem(it.key(), QJsonObject{{"kind", "archive"},
                                            {"key", copy.value("key")},
                                            {"box", copy.value("box")},
                                            {"from", uid},
                                            {"id", id},
                                            {"scope", it.key() == uid ? peer : uid},
                                            {"seq", seqs.value(it.key())},
                                            {"senderKey", deviceKey},
                                            {"created", common.value("created")},
                                            {"expires", now() + historyDays * 86400}});
    }
    return QJsonObject{{"ok", true}, {"seq", seqs.value(uid)}};
}

// Turns both stored forms into the same envelope with a single "box", so the client never sees
// which devices the other copies were for.
QJsonObject LocalChatServer::syncPrivate(const QJsonObject& request, const QString& uid, const QString& deviceKey) const
{
    const qint64 after = request.value("after").toInteger(0);
    const Account& account = *this->account(uid);
    QJsonArray page;
    bool more = false;
    for (const QJsonObject& stored : account.mailbox) {
        if (stored.value("seq").toInteger() <= after)
            continue;
        // Works on a copy, because the stored message must keep the fields for other devices.
        QJsonObject envelope = stored;
        if (stored.contains("forDevice")) {
            if (stored.value("forDevice").toString() != deviceKey)
                continue;
            envelope.remove("forDevice");
        } else if (stored.contains("boxes")) {
            // Each device is served only the copy sealed for it.
            const QJsonValue box = stored.value("boxes").toObject().value(deviceKey);
            // A device without a box of its own, such as one not included when the message was
            // sent, does not get the message at all.
            if (!box.isString())
                continue;
            envelope.remove("boxes");
            envelope.insert("box", box);
        }
        // A withdrawn message is served without its content.
        if (stored.value("withdrawn").toBool())
            envelope.remove("box");
        // Checked after the device filters, so more means that another message for this device
        // follows, not merely another stored one.
        if (page.size() == syncPageSize) {
            more = true;
            break;
        }
        page.append(envelope);
    }
    return QJsonObject{{"ok", true}, {"messages", page}, {"more", more}};
}

// Damages the first stored message with this sender and id, in one account's list only; the other
// party's copy stays intact. True means the message was found, even if it had no box to change.
bool LocalChatServer::damageStoredCopy(const QString& owner, bool group, const QString& from, const QString& id)
{
    if (!accounts.contains(owner))
        return false;
    // A reference, so the edits below change the stored list itself.
    QList<QJsonObject>& list = group ? accounts[owner].groupLog : accounts[owner].mailbox;
    for (QJsonObject& stored : list) {
        if (stored.value("from").toString() != from || stored.value("id").toString() != id)
            continue;
        if (stored.contains("box"))
            stored.insert("box", damagedBox(stored.value("box")));
        const QJsonValue boxes = stored.value("boxes");
        if (boxes.isString()) {
            stored.insert("boxes", damagedBox(boxes));
        } else if (boxes.isObject()) {
            QJsonObject damaged = boxes.toObject();
            // Damages the box of every device in this copy. Values that are not strings pass
            // through unchanged.
            for (auto it = damaged.begin(); it != damaged.end(); ++it)
                it.value() = damagedBox(it.value());
            stored.insert("boxes", damaged);
        }
        return true;
    }
    return false;
}
