// Group messages of the local chat server: "group_send" keeps one copy per member
// account under that account's own rising "seq"; "group_sync" serves each device
// only the box sealed for it.
#include "localchatserver.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <sodium.h>

namespace {

QJsonObject refused(const QString& code)
{
    return QJsonObject{{"ok", false}, {"error", code}};
}

bool isManager(const QString& role)
{
    return role == QLatin1String("owner") || role == QLatin1String("admin");
}

QString randomKey()
{
    QByteArray raw(32, '\0');
    randombytes_buf(raw.data(), raw.size());
    return QString::fromLatin1(raw.toBase64());
}

// The boxes of one member cover exactly its active devices (or, for an account whose only
// device is its account key, one plain box).
bool coversDevices(const QJsonValue& boxes, const QStringList& activeKeys, const QString& identityKey)
{
    // The plain form holds only while the account key is the sole active device; with a second
    // device active, a single string no longer covers the account and the send is refused.
    if (boxes.isString())
        return activeKeys == QStringList{identityKey} && !boxes.toString().isEmpty();
    // Equal size plus every active key present means the two sets match. With active devices A and
    // B, boxes for A, B and C fail on the size, and boxes for A and C fail at B.
    const QJsonObject perDevice = boxes.toObject();
    if (perDevice.size() != activeKeys.size())
        return false;
    for (const QString& key : activeKeys) {
        if (!perDevice.value(key).isString() || perDevice.value(key).toString().isEmpty())
            return false;
    }
    return true;
}

} // namespace

void LocalChatServer::addGroupMessageOperations()
{
    // The device key comes from the session behind the token, so a request cannot name another
    // device as its sender or reader.
    setHandler("group_send", [this](const QJsonObject& r, const QString& uid) {
        return groupSend(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
    setHandler("group_sync", [this](const QJsonObject& r, const QString& uid) {
        return groupSync(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
}

QStringList LocalChatServer::stageGroupMembers(const QString& gid, int count, int devicesPerMember)
{
    Group* target = groupOf(gid);
    if (!target)
        return {};
    QStringList uids;
    for (int i = 0; i < count; ++i) {
        Account staged;
        staged.uid = QString::number(nextUid++);
        staged.username = QStringLiteral("staged%1").arg(staged.uid);
        staged.identityKey = randomKey();
        QByteArray recoveryPublic(crypto_sign_PUBLICKEYBYTES, '\0');
        QByteArray recoverySecret(crypto_sign_SECRETKEYBYTES, '\0');
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(recoveryPublic.data()),
                            reinterpret_cast<unsigned char*>(recoverySecret.data()));
        staged.recoveryKey = QString::fromLatin1(recoveryPublic.toBase64());
        for (int d = 0; d < devicesPerMember; ++d) {
            Device device;
            device.key = d == 0 ? staged.identityKey : randomKey();
            device.status = "active";
            device.created = now();
            staged.devices.append(device);
        }
        accounts.insert(staged.uid, staged);
        target->members.append(GroupMember{staged.uid, "member"});
        uids.append(staged.uid);
    }
    // One step for the whole batch: adding 200 members moves the epoch by 1, and a send that names
    // the earlier epoch is then refused.
    ++target->epoch;
    return uids;
}

// All refusals come before the first write, so a refused message leaves no copy in any log and
// starts no slow-mode wait. Once the checks pass, each member's account gets its own copy.
QJsonObject LocalChatServer::groupSend(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    Group* target = groupOf(request.value("gid").toString());
    const QString id = request.value("id").toString();
    if (!target)
        return refused("not_found");
    QString role;
    for (const GroupMember& member : target->members) {
        if (member.uid == uid)
            role = member.role;
    }
    if (role.isEmpty())
        return refused("not_member");
    static const QRegularExpression blobForm(QRegularExpression::anchoredPattern("[0-9a-f]{32}"));
    if (id.isEmpty() || !request.value("epoch").isDouble() || !request.value("boxes").isObject()
        || (request.contains("blob") && !blobForm.match(request.value("blob").toString()).hasMatch()))
        return refused("invalid_input");
    // Joining and removal raise the epoch, so a sender working from an old member list is stopped
    // before its boxes are compared.
    if (request.value("epoch").toInteger(0) != target->epoch)
        return refused("epoch_changed");
    // An attachment is published only after its sender finished uploading it.
    if (request.contains("blob") && !hasFinishedBlob(uid, request))
        return refused("not_found");

    // A resent request is the same message: the sender's copy answers it.
    for (const QJsonObject& stored : accounts[uid].groupLog) {
        // The log also holds messages from others, so the id counts only together with this sender
        // and group. Answering here, before mute and slow mode, keeps a retry from being held up
        // by its own first delivery.
        if (stored.value("from").toString() == uid && stored.value("id").toString() == id
            && stored.value("gid").toString() == target->gid)
            return QJsonObject{{"ok", true}, {"seq", stored.value("seq")}};
    }

    const QJsonObject policy = target->policy;
    const bool manager = isManager(role);
    if (target->mutes.value(uid, 0) > now())
        return refused("muted");
    if (policy.value("adminOnly").toBool() && !manager)
        return refused("admin_only");
    if (request.value("mentionAll").toBool() && !manager && !policy.value("memberAll").toBool())
        return refused("forbidden");
    const qint64 slowSeconds = policy.value("slowSeconds").toInteger(0);
    if (slowSeconds > 0 && !manager && target->lastPosted.contains(uid)) {
        // With a last post at 100, slowSeconds 30 and now() at 110, wait is 20 and goes out as
        // retryAfter; at 130 it is 0 and the message passes.
        const qint64 wait = target->lastPosted.value(uid) + slowSeconds - now();
        if (wait > 0) {
            QJsonObject slowed = refused("slow_mode");
            slowed.insert("retryAfter", wait);
            return slowed;
        }
    }
    const QJsonObject boxes = request.value("boxes").toObject();
    // Every member is checked before anything is stored, so one outdated device list refuses the
    // whole message. This also proves that each account exists, which the storing loop needs
    // because accounts[...] would otherwise create an empty one.
    for (const GroupMember& member : target->members) {
        const Account* holder = account(member.uid);
        if (!holder || !coversDevices(boxes.value(member.uid), activeKeys(member.uid), holder->identityKey))
            return refused("devices_changed");
    }

    QJsonObject common{{"gid", target->gid},   {"epoch", target->epoch},          {"from", uid},
                       {"id", id},             {"key", accounts[uid].identityKey}, {"senderKey", deviceKey},
                       {"created", now()}};
    for (const char* key : {"disappears", "blob", "mentionAll"}) {
        if (request.contains(QLatin1String(key)))
            common.insert(QLatin1String(key), request.value(QLatin1String(key)));
    }
    const QJsonObject archive = request.value("textArchive").toObject();
    qint64 ownSeq = 0;
    for (const GroupMember& member : target->members) {
        Account& holder = accounts[member.uid];
        QJsonObject copy = common;
        const QJsonValue memberBoxes = boxes.value(member.uid);
        // groupSync reduces the boxes to a single string, so this flag is what still tells a
        // device that the sealing was per device.
        if (memberBoxes.isObject())
            copy.insert("multi", true);
        copy.insert("boxes", memberBoxes);
        // The counter belongs to the account, not to the group. With counters at 4 and 9, the same
        // message becomes 5 for one member and 10 for the other, and the sender is told its own
        // number.
        copy.insert("seq", ++holder.groupLastSeq);
        holder.groupLog.append(copy);
        if (member.uid == uid)
            ownSeq = holder.groupLastSeq;
        // Archive copies stay with the account they are sealed for.
        if (archive.value(member.uid).isObject()) {
            const QJsonObject sealed = archive.value(member.uid).toObject();
            addArchiveItem(member.uid, QJsonObject{{"kind", "archive"},
                                                   {"group", true},
                                                   {"key", sealed.value("key")},
                                                   {"box", sealed.value("box")},
                                                   {"from", uid},
                                                   {"id", id},
                                                   {"scope", target->gid},
                                                   {"seq", holder.groupLastSeq},
                                                   {"senderKey", deviceKey},
                                                   {"created", common.value("created")},
                                                   {"expires", now() + historyDays * 86400}});
        }
    }
    target->lastPosted.insert(uid, now());
    return QJsonObject{{"ok", true}, {"seq", ownSeq}};
}

QJsonObject LocalChatServer::groupSync(const QJsonObject& request, const QString& uid, const QString& deviceKey) const
{
    const qint64 after = request.value("after").toInteger(0);
    const Account& holder = *account(uid);
    QJsonArray page;
    bool more = false;
    for (const QJsonObject& stored : holder.groupLog) {
        if (stored.value("seq").toInteger() <= after)
            continue;
        QJsonObject item = stored;
        // Taking the full set out of the item keeps a device from receiving boxes sealed for
        // others.
        const QJsonValue boxes = item.take("boxes");
        // A plain box goes only to the device whose key is the account key; any other device gets
        // a null value here and the entry is skipped.
        const QJsonValue box = boxes.isString() ? (deviceKey == holder.identityKey ? boxes : QJsonValue())
                                                : boxes.toObject().value(deviceKey);
        if (!box.isString())
            continue;
        // A withdrawn message is served without its content.
        if (!item.value("withdrawn").toBool())
            item.insert("box", box);
        // The test comes after the box filter, so more is set only when a further message for this
        // very device exists. With a page size of 2 and exactly 2 matches it stays false; a third
        // match sets it.
        if (page.size() == groupSyncPageSize) {
            more = true;
            break;
        }
        page.append(item);
    }
    return QJsonObject{{"ok", true}, {"messages", page}, {"more", more}};
}
