#include "devices/deviceenvelopes.h"

#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/deviceproof.h"
#include "devices/textarchive.h"
#include "transfers/attachmentmanifest.h"

#include <QJsonDocument>
#include <QSet>

namespace {

bool isLegacyRoster(const QJsonObject& roster)
{
    const QJsonArray devices = rosterDevices(roster);
    return devices.size() == 1 && devices.first().toString() == roster.value("key").toString();
}

// Both absent counts as equal; present on one side only does not.
bool sameField(const QJsonObject& a, const QJsonObject& b, const char* key)
{
    const QLatin1String name(key);
    return a.contains(name) == b.contains(name) && a.value(name) == b.value(name);
}

} // namespace

QJsonArray rosterDevices(const QJsonObject& roster)
{
    return roster.value("devices").toArray();
}

QJsonObject openEnvelope(const QJsonObject& envelope, const QByteArray& senderPublicKey, const QByteArray& ownSecretKey)
{
    const QJsonObject payload = openBox(envelope.value("box").toString(), senderPublicKey, ownSecretKey);
    for (const char* key : {"from", "to", "id"}) {
        const QLatin1String name(key);
        if (!payload.value(name).isString() || payload.value(name) != envelope.value(name))
            return {};
    }
    if (payload.value("v").toInteger(0) != 1 || !payload.value("text").isString())
        return {};
    for (const char* key : {"fromDevice", "toDevice", "recipientUid", "gid", "epoch"}) {
        if (!sameField(payload, envelope, key))
            return {};
    }
    // Reactions pass where no special kind is expected; otherwise the kinds must match.
    const QJsonValue kind = payload.value("kind");
    const bool expectsKind = envelope.contains("expectedKind");
    const bool reactionPasses = !expectsKind && kind == QJsonValue("reaction");
    if (!reactionPasses && (payload.contains("kind") != expectsKind || kind != envelope.value("expectedKind")))
        return {};

    QJsonObject opened;
    if (base64Field(payload.value("authorRecovery")).size() == 32)
        opened.insert("authorRecovery", payload.value("authorRecovery"));

    if (envelope.contains("blob") || payload.contains("attachment")) {
        const QJsonObject manifest = payload.value("attachment").toObject();
        if (!payload.value("attachment").isObject() || !validAttachmentManifest(manifest)
            || manifest.value("blob") != envelope.value("blob") || payload.contains("kind"))
            return {};
        if (!envelope.value("blobDeleted").toBool()) {
            opened.insert("attachment", manifest);
            opened.insert("type", manifest.value("kind"));
            if (envelope.contains("blobExpires"))
                opened.insert("blobExpires", envelope.value("blobExpires"));
        }
    }

    if (!sameField(payload, envelope, "disappears"))
        return {};
    if (payload.contains("disappears"))
        opened.insert("disappears", payload.value("disappears"));

    if (kind == QJsonValue("reaction")) {
        if (!payload.value("targetFrom").isString() || !payload.value("targetId").isString()
            || !payload.value("add").isBool() || payload.value("text").toString().toUtf8().size() > 32)
            return {};
        for (const char* key : {"kind", "targetFrom", "targetId", "add"})
            opened.insert(QLatin1String(key), payload.value(QLatin1String(key)));
    }

    if (payload.value("mentions").isArray()) {
        QJsonArray mentions;
        for (const QJsonValue& mention : payload.value("mentions").toArray()) {
            if (!mention.isString())
                continue;
            if (mention.toString() == QLatin1String("*") && !envelope.value("mentionAll").toBool())
                continue;
            mentions.append(mention);
        }
        opened.insert("mentions", mentions);
    }

    if (kind == QJsonValue("friend_note"))
        opened.insert("kind", "friend_note");

    for (const char* key : {"v", "from", "to", "id", "text", "gid", "epoch"}) {
        if (payload.contains(QLatin1String(key)))
            opened.insert(QLatin1String(key), payload.value(QLatin1String(key)));
    }
    if (payload.value("quoteFrom").isString() && payload.value("quoteId").isString()) {
        opened.insert("quoteFrom", payload.value("quoteFrom"));
        opened.insert("quoteId", payload.value("quoteId"));
    }
    return opened;
}

QJsonObject ChatClient::ownDeviceRoster() const
{
    QJsonArray keys;
    for (const QJsonValue& value : ownDevices) {
        const QJsonObject entry = value.toObject();
        if (entry.value("status").toString() == QLatin1String("active"))
            keys.append(entry.value("key"));
    }
    return QJsonObject{{"uid", uid}, {"key", accountPublicKey}, {"recoveryKey", accountRecoveryPublic}, {"devices", keys}};
}

bool ChatClient::checkDeviceRoster(const QJsonObject& roster)
{
    const QString rosterUid = roster.value("uid").toString();
    const QString identity = roster.value("key").toString();
    const QJsonArray devices = rosterDevices(roster);
    const QJsonObject pins = accountData.value("pins").toObject();
    if (rosterUid.isEmpty() || decodeKey(identity).isEmpty() || devices.isEmpty()
        || (pins.contains(rosterUid) && pins.value(rosterUid).toString() != identity)) {
        fail(tr("设备名单缺失或原始公钥已变更，请刷新并核对身份。"));
        return false;
    }
    QSet<QString> seen;
    for (const QJsonValue& value : devices) {
        const QString device = value.toString();
        if (!value.isString() || decodeKey(device).isEmpty() || seen.contains(device)) {
            fail(tr("设备名单无效。"));
            return false;
        }
        seen.insert(device);
    }
    for (const QJsonValue& value : devices) {
        if (isDeviceVerified(rosterUid, value.toString(), identity))
            continue;
        if (!rostersAwaitingReview.contains(roster))
            rostersAwaitingReview.append(roster);
        emit changed();
        fail(tr("请先独立核对账号 %1 新设备的完整公钥。").arg(rosterUid));
        return false;
    }
    return true;
}

bool ChatClient::sealDeviceEnvelopes(QJsonObject& request, const QJsonObject& payload, const QJsonArray& rosters,
                                     bool recipientUidInCopies)
{
    const QString ownKey = devicePublicKey();
    bool allLegacy = true;
    bool selfListed = false;
    for (const QJsonValue& value : rosters) {
        const QJsonObject roster = value.toObject();
        if (!checkDeviceRoster(roster))
            return false;
        allLegacy = allLegacy && isLegacyRoster(roster);
        if (roster.value("uid").toString() == uid && rosterDevices(roster).contains(ownKey))
            selfListed = true;
    }
    if (!selfListed) {
        fail(tr("本机不在最新设备名单，请刷新。"));
        return false;
    }
    const bool singleBox = allLegacy && !recipientUidInCopies;
    QJsonObject boxes;
    for (const QJsonValue& value : rosters) {
        const QJsonObject roster = value.toObject();
        const QString rosterUid = roster.value("uid").toString();
        if (singleBox && rosters.size() >= 2 && rosterUid == uid)
            continue;
        QJsonObject perDevice = boxes.value(rosterUid).toObject();
        for (const QJsonValue& device : rosterDevices(roster)) {
            const QString deviceKey = device.toString();
            QJsonObject copy = payload;
            if (!accountRecoveryPublic.isEmpty() && !payload.contains("attachment") && !payload.contains("kind"))
                copy.insert("authorRecovery", accountRecoveryPublic);
            if (recipientUidInCopies)
                copy.insert("to", rosterUid);
            if (!allLegacy) {
                copy.insert("fromDevice", ownKey);
                copy.insert("toDevice", deviceKey);
                copy.insert("recipientUid", rosterUid);
            }
            const QString box = sealBox(copy, decodeKey(deviceKey), deviceSecret);
            if (box.isEmpty() || box.size() > maxDeviceBoxLength) {
                fail(tr("消息加密失败或长度过大。"));
                return false;
            }
            if (singleBox)
                request.insert("box", box);
            else if (allLegacy)
                boxes.insert(rosterUid, box);
            else
                perDevice.insert(deviceKey, box);
        }
        if (!allLegacy)
            boxes.insert(rosterUid, perDevice);
    }
    if (!allLegacy || recipientUidInCopies)
        request.insert("boxes", boxes);
    if (QJsonDocument(request).toJson(QJsonDocument::Compact).size() > maxSealedRequestBytes) {
        fail(tr("设备信封总大小超过上限，请缩短正文。"));
        return false;
    }
    return true;
}

bool ChatClient::sealForPeer(QJsonObject& request, const QJsonObject& payload, const QJsonObject& peerRoster)
{
    const QJsonObject own = ownDeviceRoster();
    const QJsonArray rosters = peerRoster.value("uid").toString() == uid ? QJsonArray{own} : QJsonArray{own, peerRoster};
    return sealDeviceEnvelopes(request, payload, rosters, false);
}

bool ChatClient::isFromUnverifiedDevice(const QJsonObject& envelope, const QString& senderIdentityKey) const
{
    return envelope.value("multi").toBool()
        && !isDeviceVerified(envelope.value("from").toString(), envelope.value("senderKey").toString(),
                             senderIdentityKey);
}

QJsonObject ChatClient::openEnvelopeFrom(const QJsonObject& envelope, const QString& senderUid) const
{
    const QJsonObject pins = accountData.value("pins").toObject();
    const QString key = pins.contains(senderUid) ? pins.value(senderUid).toString() : envelope.value("key").toString();
    return openDeviceEnvelope(envelope, key);
}

QJsonObject ChatClient::openDeviceEnvelope(const QJsonObject& envelope, const QString& senderIdentityKey) const
{
    QJsonObject copy = envelope;
    QString openingKey = senderIdentityKey;
    if (envelope.value("multi").toBool()) {
        const QString from = envelope.value("from").toString();
        const QJsonObject pins = accountData.value("pins").toObject();
        const QString pin = pins.contains(from) ? pins.value(from).toString() : envelope.value("key").toString();
        const QString senderKey = envelope.value("senderKey").toString();
        if (!isDeviceVerified(from, senderKey, pin))
            return {};
        copy.insert("fromDevice", senderKey);
        copy.insert("toDevice", devicePublicKey());
        copy.insert("recipientUid", uid);
        openingKey = senderKey;
    } else {
        // A legacy copy carries no device fields, whatever the server put beside it.
        for (const char* field : {"fromDevice", "toDevice", "recipientUid"})
            copy.remove(QLatin1String(field));
    }
    return openEnvelope(copy, decodeKey(openingKey), deviceSecret);
}
