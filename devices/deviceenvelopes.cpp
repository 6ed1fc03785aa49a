/*
 * Seals one message payload into separately encrypted copies for the devices on the given rosters,
 * and opens and checks a copy that arrives. On the way out, the rosters are vetted first, and the
 * sealed copies then go into the request as a single "box" or as a "boxes" map. On the way in, the
 * public opening functions end in openChecked, which decrypts through EnvelopeKeys and compares
 * the sealed payload with the envelope around it. Sealing and opening must agree on the device
 * fields: a copy that has them where none are expected, or lacks them where they are, is refused.
 */
#include "devices/deviceenvelopes.h"

#include "core/accountnames.h"
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"
#include "devices/deviceproof.h"
#include "devices/textarchive.h"
#include "transfers/attachmentmanifest.h"

#include <QJsonDocument>
#include <QSet>

#include <sodium.h>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

bool isLegacyRoster(const QJsonObject& roster)
{
    // True when the one device key is the account key itself: devices ["A"] under key "A"
    // qualifies, while ["B"] or ["A", "B"] does not.
    const QJsonArray devices = rosterDevices(roster);
    return devices.size() == 1 && devices.first().toString() == roster.value("key").toString();
}

// Both absent counts as equal; present on one side only does not.
bool sameField(const QJsonObject& a, const QJsonObject& b, const char* key)
{
    const QLatin1String name(key);
    return a.contains(name) == b.contains(name) && a.value(name) == b.value(name);
}

// The device fields a payload must repeat exactly; undefined where the field must be absent.
struct DeviceFields {
    // Undefined is what value() returns for an absent name, so a plain comparison also demands
    // absence. A default QJsonValue would be null, which does not equal undefined.
    QJsonValue fromDevice = QJsonValue(QJsonValue::Undefined);
    QJsonValue toDevice = QJsonValue(QJsonValue::Undefined);
    QJsonValue recipientUid = QJsonValue(QJsonValue::Undefined);

    // Takes the expected values from the envelope itself; whatever it lacks must then be missing
    // from the payload too.
    static DeviceFields of(const QJsonObject& envelope)
    {
        return {envelope.value("fromDevice"), envelope.value("toDevice"), envelope.value("recipientUid")};
    }
};

QJsonObject openChecked(const QJsonObject& envelope, const DeviceFields& devices, const QByteArray& senderPublicKey,
                        EnvelopeKeys& ownKeys);

} // namespace

QJsonArray rosterDevices(const QJsonObject& roster)
{
    return roster.value("devices").toArray();
}

EnvelopeKeys::EnvelopeKeys(const QByteArray& ownSecretKey)
    : secret(ownSecretKey)
{
}

EnvelopeKeys::~EnvelopeKeys()
{
    for (QByteArray& key : shared)
        wipeBytes(key);
}

const QString& EnvelopeKeys::ownPublicKey()
{
    // The flag, not an empty text, marks the work as done, because a secret of the wrong length
    // leaves the text empty.
    if (!publicKeyDerived) {
        publicKeyText = QString::fromLatin1(publicKeyOf(secret).toBase64());
        publicKeyDerived = true;
    }
    return publicKeyText;
}

QByteArray EnvelopeKeys::senderKey(const QString& text)
{
    // Failures are cached as well: an invalid text is stored with an empty array and is not
    // decoded again.
    auto found = senderKeys.constFind(text);
    if (found == senderKeys.constEnd())
        found = senderKeys.insert(text, decodeKey(text));
    return *found;
}

// The decoded box is a nonce followed by the authenticated ciphertext. The shared key is computed
// on first contact with a sender and looked up afterwards.
QJsonObject EnvelopeKeys::openBox(const QString& box, const QByteArray& senderPublicKey)
{
    const auto decoded = QByteArray::fromBase64Encoding(box.toLatin1(), QByteArray::Base64Encoding
                                                                            | QByteArray::AbortOnBase64DecodingErrors);
    // The strict size test leaves at least one byte of plain text and keeps the subtraction below
    // from going negative.
    if (!decoded || secret.size() != crypto_box_SECRETKEYBYTES || decoded.decoded.size() <= localSealOverhead
        || senderPublicKey.size() != crypto_box_PUBLICKEYBYTES || sodium_init() < 0)
        return {};
    auto key = shared.find(senderPublicKey);
    if (key == shared.end()) {
        QByteArray computed(crypto_box_BEFORENMBYTES, '\0');
        // A refused sender key is stored like a good one, so the isEmpty test below turns it away
        // next time without repeating the computation.
        if (crypto_box_beforenm(mutableBytes(computed), constBytes(senderPublicKey), constBytes(secret)) != 0)
            wipeBytes(computed);
        key = shared.insert(senderPublicKey, computed);
    }
    if (key->isEmpty())
        return {};
    const QByteArray& data = decoded.decoded;
    // The buffer must match what libsodium writes, so the overhead has to be the nonce plus the
    // tag, 24 + 16 = 40 bytes. A box of 100 bytes then has 76 after the nonce and 60 of plain
    // text.
    QByteArray plain(data.size() - localSealOverhead, '\0');
    const unsigned char* nonce = constBytes(data);
    if (crypto_box_open_easy_afternm(mutableBytes(plain), nonce + crypto_box_NONCEBYTES,
                                     static_cast<unsigned long long>(data.size() - crypto_box_NONCEBYTES), nonce,
                                     constBytes(*key))
        != 0) {
        wipeBytes(plain);
        return {};
    }
    // Anything but a JSON object becomes an empty object here, which callers treat like a failed
    // decryption. The parsed object has its own data, so the buffer can be wiped.
    const QJsonObject object = QJsonDocument::fromJson(plain).object();
    wipeBytes(plain);
    return object;
}

// For a single envelope: the keys are derived anew on each call, so a loop should share one
// EnvelopeKeys through the other overload.
QJsonObject openEnvelope(const QJsonObject& envelope, const QByteArray& senderPublicKey, const QByteArray& ownSecretKey)
{
    EnvelopeKeys keys(ownSecretKey);
    return openEnvelope(envelope, senderPublicKey, keys);
}

QJsonObject openEnvelope(const QJsonObject& envelope, const QByteArray& senderPublicKey, EnvelopeKeys& ownKeys)
{
    return openChecked(envelope, DeviceFields::of(envelope), senderPublicKey, ownKeys);
}

namespace {

// Runs the checks in turn and returns an empty object at the first that fails. The result is built
// field by field, so a payload field not named here does not reach the caller.
QJsonObject openChecked(const QJsonObject& envelope, const DeviceFields& devices, const QByteArray& senderPublicKey,
                        EnvelopeKeys& ownKeys)
{
    const QJsonObject payload = ownKeys.openBox(envelope.value("box"_L1).toString(), senderPublicKey);
    // A box that failed to open gives an empty payload, which stops here because "from" is not a
    // string.
    for (const char* key : {"from", "to", "id"}) {
        const QLatin1String name(key);
        if (!payload.value(name).isString() || payload.value(name) != envelope.value(name))
            return {};
    }
    if (payload.value("v"_L1).toInteger(0) != 1 || !payload.value("text"_L1).isString())
        return {};
    if (payload.value("fromDevice"_L1) != devices.fromDevice || payload.value("toDevice"_L1) != devices.toDevice
        || payload.value("recipientUid"_L1) != devices.recipientUid)
        return {};
    // Absence has to match too: a payload with a "gid" is refused under an envelope without one.
    for (const char* key : {"gid", "epoch"}) {
        if (!sameField(payload, envelope, key))
            return {};
    }
    // Reactions pass where no special kind is expected; otherwise the kinds must match.
    const QJsonValue kind = payload.value("kind"_L1);
    const bool expectsKind = envelope.contains("expectedKind"_L1);
    const bool reactionPasses = !expectsKind && kind == QJsonValue("reaction");
    // With expectedKind "friend_note", a payload with no kind or with "reaction" is refused. With
    // no expectedKind, a kind other than "reaction" is refused.
    if (!reactionPasses && (payload.contains("kind"_L1) != expectsKind || kind != envelope.value("expectedKind"_L1)))
        return {};

    QJsonObject opened;
    // Optional: a value that does not decode to 32 bytes is left out and the message still opens.
    if (base64Field(payload.value("authorRecovery"_L1)).size() == 32)
        opened.insert("authorRecovery"_L1, payload.value("authorRecovery"_L1));

    // Either side mentioning an attachment triggers the check, so a blob without a manifest, or a
    // manifest without its blob, is refused. A payload with a kind cannot carry one.
    if (envelope.contains("blob"_L1) || payload.contains("attachment"_L1)) {
        const QJsonObject manifest = payload.value("attachment"_L1).toObject();
        if (!payload.value("attachment"_L1).isObject() || !validAttachmentManifest(manifest)
            || manifest.value("blob"_L1) != envelope.value("blob"_L1) || payload.contains("kind"_L1))
            return {};
        // The manifest of a deleted blob must still be valid, but it is withheld, so the message
        // opens with its text alone.
        if (!envelope.value("blobDeleted"_L1).toBool()) {
            opened.insert("attachment"_L1, manifest);
            opened.insert("type"_L1, manifest.value("kind"_L1));
            if (envelope.contains("blobExpires"_L1))
                opened.insert("blobExpires"_L1, envelope.value("blobExpires"_L1));
        }
    }

    if (!sameField(payload, envelope, "disappears"))
        return {};
    if (payload.contains("disappears"_L1))
        opened.insert("disappears"_L1, payload.value("disappears"_L1));

    if (kind == QJsonValue("reaction")) {
        // The limit counts UTF-8 bytes, not characters: eight emoji of four bytes each make 32 and
        // just pass.
        if (!payload.value("targetFrom"_L1).isString() || !payload.value("targetId"_L1).isString()
            || !payload.value("add"_L1).isBool() || payload.value("text"_L1).toString().toUtf8().size() > 32)
            return {};
        for (const char* key : {"kind", "targetFrom", "targetId", "add"})
            opened.insert(QLatin1String(key), payload.value(QLatin1String(key)));
    }

    // Unsuitable entries are dropped without refusing the message. With no "mentionAll" on the
    // envelope, ["*", "u1", 5] becomes ["u1"].
    if (payload.value("mentions"_L1).isArray()) {
        QJsonArray mentions;
        for (const QJsonValue& mention : payload.value("mentions"_L1).toArray()) {
            if (!mention.isString())
                continue;
            if (mention.toString() == QLatin1String("*") && !envelope.value("mentionAll"_L1).toBool())
                continue;
            mentions.append(mention);
        }
        opened.insert("mentions"_L1, mentions);
    }

    // The kind check has already required the envelope to expect this. Another expected kind would
    // pass that check but not be copied to the result.
    if (kind == QJsonValue("friend_note"))
        opened.insert("kind"_L1, "friend_note");

    for (const char* key : {"v", "from", "to", "id", "text", "gid", "epoch"}) {
        if (payload.contains(QLatin1String(key)))
            opened.insert(QLatin1String(key), payload.value(QLatin1String(key)));
    }
    // A quote needs both author and id; with one missing, neither is passed on.
    if (payload.value("quoteFrom"_L1).isString() && payload.value("quoteId"_L1).isString()) {
        opened.insert("quoteFrom"_L1, payload.value("quoteFrom"_L1));
        opened.insert("quoteId"_L1, payload.value("quoteId"_L1));
    }
    return opened;
}

} // namespace

// Lists active devices only, so a pending one gets no copy of what is sealed with this roster.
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

// Checks the account identity against its pin, then the form of the whole key list, then the
// verification of each device. The order matters: a malformed roster must not be queued for
// review.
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
        // decodeKey accepts one spelling per key, so comparing texts is enough to find duplicates.
        if (!value.isString() || decodeKey(device).isEmpty() || seen.contains(device)) {
            fail(tr("设备名单无效。"));
            return false;
        }
        seen.insert(device);
    }
    for (const QJsonValue& value : devices) {
        if (isDeviceVerified(rosterUid, value.toString(), identity))
            continue;
        // The whole roster is kept for review, and an equal one is not queued twice when sending
        // is tried again.
        if (!rostersAwaitingReview.contains(roster))
            rostersAwaitingReview.append(roster);
        emit changed();
        fail(tr("请先独立核对账号 %1 新设备的完整公钥。").arg(shownUid(accountData, userId(), rosterUid)));
        return false;
    }
    return true;
}

// Vets the rosters in a first pass and encrypts in a second. On false the request must not be
// sent, since it may already hold some boxes.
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
        // One roster that is not legacy switches the copies for all rosters to the form with
        // device fields, so this must be settled before sealing starts.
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
        // A single box has room for one copy, so with two rosters the own one is skipped and the
        // peer's is sealed. With only the own roster, that one is sealed.
        if (singleBox && rosters.size() >= 2 && rosterUid == uid)
            continue;
        // Starts from the copies already collected, so a second roster with the same uid adds to
        // them.
        QJsonObject perDevice = boxes.value(rosterUid).toObject();
        for (const QJsonValue& device : rosterDevices(roster)) {
            const QString deviceKey = device.toString();
            QJsonObject copy = payload;
            if (!accountRecoveryPublic.isEmpty() && !payload.contains("attachment") && !payload.contains("kind"))
                copy.insert("authorRecovery", accountRecoveryPublic);
            if (recipientUidInCopies)
                copy.insert("to", rosterUid);
            // openDeviceEnvelope compares these three with its own key and uid, which ties a copy
            // to one receiving device. Legacy copies must go without them, or they would be
            // refused on opening.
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
            // Three shapes: one box for the request, a box per uid, or a map per uid from device
            // key to box.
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
    // The exact opposite of singleBox, so a request gets either "box" or "boxes".
    if (!allLegacy || recipientUidInCopies)
        request.insert("boxes", boxes);
    // Many copies can exceed the total although each box is within its limit: 272 boxes of 65536
    // characters make 17825792, already over.
    if (QJsonDocument(request).toJson(QJsonDocument::Compact).size() > maxSealedRequestBytes) {
        fail(tr("设备信封总大小超过上限，请缩短正文。"));
        return false;
    }
    return true;
}

bool ChatClient::sealForPeer(QJsonObject& request, const QJsonObject& payload, const QJsonObject& peerRoster)
{
    const QJsonObject own = ownDeviceRoster();
    // When writing to oneself the roster must appear once. Two rosters with the own uid would both
    // be skipped in the single box case, leaving no box at all.
    const QJsonArray rosters = peerRoster.value("uid").toString() == uid ? QJsonArray{own} : QJsonArray{own, peerRoster};
    return sealDeviceEnvelopes(request, payload, rosters, false);
}

// Tells an unverified sending device apart from other reasons for an empty result of
// openDeviceEnvelope. Envelopes without "multi" are not judged here and give false.
bool ChatClient::isFromUnverifiedDevice(const QJsonObject& envelope, const QString& senderIdentityKey,
                                        const QString& ownDeviceKey) const
{
    return envelope.value("multi").toBool()
        && !isDeviceVerified(envelope.value("from").toString(), envelope.value("senderKey").toString(),
                             senderIdentityKey, ownDeviceKey);
}

QJsonObject ChatClient::openEnvelopeFrom(const QJsonObject& envelope, const QString& senderUid,
                                         EnvelopeKeys* ownKeys) const
{
    const QJsonObject pins = accountData.value("pins"_L1).toObject();
    // A pinned key takes precedence over the one that comes with the envelope.
    const QString key = pins.contains(senderUid) ? pins.value(senderUid).toString() : envelope.value("key"_L1).toString();
    return openDeviceEnvelope(envelope, key, ownKeys);
}

// Without "multi", the box is opened with the sender's identity key and must hold no device
// fields. With it, the box is opened with the sending device's key, and senderIdentityKey goes
// unused because the identity is looked up under "from".
QJsonObject ChatClient::openDeviceEnvelope(const QJsonObject& envelope, const QString& senderIdentityKey,
                                           EnvelopeKeys* ownKeys) const
{
    // Holds temporary keys until the function returns when the caller brought none.
    std::optional<EnvelopeKeys> single;
    if (!ownKeys)
        ownKeys = &single.emplace(deviceSecret);
    // A legacy copy carries no device fields, whatever the server put beside it.
    DeviceFields devices;
    QString openingKey = senderIdentityKey;
    if (envelope.value("multi"_L1).toBool()) {
        const QString& ownKey = ownKeys->ownPublicKey();
        const QString from = envelope.value("from"_L1).toString();
        const QJsonObject pins = accountData.value("pins"_L1).toObject();
        const QString pin = pins.contains(from) ? pins.value(from).toString() : envelope.value("key"_L1).toString();
        const QString senderKey = envelope.value("senderKey"_L1).toString();
        if (!isDeviceVerified(from, senderKey, pin, ownKey))
            return {};
        // The receiving side comes from local state, not from the envelope, so a copy sealed for
        // another device or account is refused.
        devices = {senderKey, ownKey, uid};
        openingKey = senderKey;
    }
    return openChecked(envelope, devices, ownKeys->senderKey(openingKey), *ownKeys);
}
