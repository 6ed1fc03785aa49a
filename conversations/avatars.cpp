/*
 * Works out which avatar hash an account or group should have now, and exchanges the images
 * between devices through the server. requestAvatar only announces a wish; the image itself comes
 * in a later poll reply, which also carries the wishes of other devices. Both kinds of element
 * pass one check against contacts, group roles and device verification before an image is stored
 * or sent. The hash from expectedAvatarHash ties the steps together: an image that does not match
 * it is dropped.
 */
#include "conversations/avatars.h"

#include "conversations/avatarcache.h"
#include "conversations/grouplist.h"
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/deviceproof.h"

#include <QDateTime>

namespace {

// The first member entry with that uid, groups taken in order.
QJsonObject firstMember(const QJsonArray& groups, const QString& userId)
{
    for (const QJsonValue& group : groups) {
        const QJsonObject member = firstWith(group.toObject().value("members").toArray(), "uid", userId);
        if (!member.isEmpty())
            return member;
    }
    return {};
}

// Text that is not strict Base64 gives an empty array instead of the part that could be decoded,
// and isValidAvatarPng then refuses it.
QByteArray strictBase64(const QString& text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding
                                                                             | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

QString expectedAvatarHash(const ChatClient& client, bool group, const QString& id)
{
    if (id.isEmpty() || !client.contactsLoaded)
        return {};
    const QJsonObject& store = client.accountData;
    if (group) {
        if (!client.groupsLoaded)
            return {};
        return firstWith(store.value("groups").toArray(), "gid", id).value("policy").toObject().value("avatarHash")
            .toString();
    }
    if (id == client.uid)
        return store.value("selfAvatar").toString();
    // A blocked account has no expected hash even while it is still a friend or a group member, so
    // its images fail every check built on this hash.
    if (!firstWith(store.value("blocked").toArray(), "uid", id).isEmpty())
        return {};
    const QJsonObject friendEntry = firstWith(store.value("friends").toArray(), "uid", id);
    // A friend entry is final: when it holds no hash, the result is empty and the groups are not
    // asked.
    if (!friendEntry.isEmpty())
        return friendEntry.value("avatarHash").toString();
    if (client.groupsLoaded)
        return firstMember(store.value("groups").toArray(), id).value("avatarHash").toString();
    return {};
}

void ChatClient::requestAvatar(bool group, const QString& id, const QString& hash)
{
    // 64 is the length of a hex SHA-256. The empty hash of a group without an avatar, which
    // pollAvatars passes on as it is, ends here.
    if (hash.size() != 64 || id.isEmpty() || !localAvatar(group, id, hash).isEmpty())
        return;
    // With the hash in the key, a changed avatar is asked for at once, even while the wish for the
    // former one still holds back repeats.
    const QString key = avatarKey(group, id) + hash;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The value is the second from which the wish may be sent again: sent at 100 it holds 110, so
    // calls from 100 to 109 return here and one at 110 goes through.
    if (avatarWanted.value(key, 0) > now)
        return;
    // Lapsed wishes are cleared out here, or the table would grow with each hash ever asked for.
    // erase() returns the next position, so only the other branch steps on.
    for (auto it = avatarWanted.begin(); it != avatarWanted.end();) {
        if (it.value() <= now)
            it = avatarWanted.erase(it);
        else
            ++it;
    }
    // Entered before the call and whatever its outcome, so a failed request also waits its ten
    // seconds.
    avatarWanted.insert(key, now + 10);
    QJsonObject request{{"op", "avatar_want"}, {"kind", group ? "group" : "user"}, {"scope", id}, {"hash", hash}};
    // A member who is no friend is reached through a group both belong to.
    if (!group && id != uid && firstWith(accountData.value("friends").toArray(), "uid", id).isEmpty()) {
        for (const QJsonValue& entry : accountData.value("groups").toArray()) {
            const QJsonObject stored = entry.toObject();
            if (!firstWith(stored.value("members").toArray(), "uid", id).isEmpty()) {
                // The first group in stored order that lists the account is named; when there is
                // none, the request goes out without "gid".
                request.insert("gid", stored.value("gid"));
                break;
            }
        }
    }
    call(request, [](const QJsonObject&) {});
}

void ChatClient::pollAvatars()
{
    if (!contactsLoaded || avatarPollInFlight || uid.isEmpty())
        return;
    // Going through all groups on each poll stays cheap on the network, because requestAvatar
    // drops those whose image is held or was asked for lately.
    if (groupsLoaded) {
        for (const QJsonValue& entry : accountData.value("groups").toArray()) {
            const QJsonObject stored = entry.toObject();
            requestAvatar(true, stored.value("gid").toString(),
                          stored.value("policy").toObject().value("avatarHash").toString());
        }
    }
    // Set before the call, so that a handler clears it afterwards however soon it runs. Both
    // handlers must clear it, or no further poll would start.
    avatarPollInFlight = true;
    call({{"op", "avatar_poll"}}, [this](const QJsonObject& reply) { avatarPollReply(reply); },
         [this](const QString&) { avatarPollInFlight = false; });
}

void ChatClient::avatarPollReply(const QJsonObject& reply)
{
    avatarPollInFlight = false;
    // Until the groups are loaded this is empty, so group elements fail the role check and peers
    // known only through a group are not found.
    const QJsonArray groups = groupsLoaded ? accountData.value("groups").toArray() : QJsonArray();
    const QString ownDeviceKey = devicePublicKey();

    // The payload an element must carry, without "png"; empty when the element fails a check.
    const auto expectedPayload = [&](const QJsonObject& element, bool incoming) -> QJsonObject {
        const QString kind = element.value("kind").toString();
        const QString scope = element.value("scope").toString();
        const QString hash = element.value("hash").toString();
        // In a request the peer is the device that wants the image, so it stands under "to" and
        // "targetKey", the receiving end of the later push.
        const QString peer = element.value(incoming ? "from" : "to").toString();
        const QString peerKey = element.value(incoming ? "fromKey" : "targetKey").toString();
        if (kind != QLatin1String("group") && kind != QLatin1String("user"))
            return {};
        const bool group = kind == QLatin1String("group");
        // Only the hash expected at this moment passes: an outdated avatar is neither stored nor
        // handed out.
        if (hash.size() != 64 || hash != expectedAvatarHash(*this, group, scope))
            return {};
        if (!firstWith(accountData.value("blocked").toArray(), "uid", peer).isEmpty())
            return {};
        // The account that sends the image, whose right to do so is checked below: the peer for an
        // incoming image, this account for a request.
        const QString subject = incoming ? peer : uid;
        QJsonObject peerEntry;
        if (!group) {
            // An account sends only its own avatar; a device answers only for its own account.
            if (scope != subject)
                return {};
            peerEntry = firstWith(accountData.value("friends").toArray(), "uid", peer);
            if (peerEntry.isEmpty())
                peerEntry = firstMember(groups, peer);
        } else {
            // The sender of a group image must be owner or admin of the group, while the peer that
            // asks for one may have any role.
            const QJsonArray members = firstWith(groups, "gid", scope).value("members").toArray();
            const QString role = firstWith(members, "uid", subject).value("role").toString();
            if (role != QLatin1String("owner") && role != QLatin1String("admin"))
                return {};
            peerEntry = firstWith(members, "uid", peer);
        }
        // Another device of this account is looked up in the own roster, whatever entry was found
        // above.
        if (peer == uid)
            peerEntry = ownDeviceRoster();
        // The key must be listed among the peer's devices and also pass isDeviceVerified; being
        // listed alone is not enough.
        if (peerEntry.isEmpty() || !peerEntry.value("devices").toArray().contains(QJsonValue(peerKey))
            || !isDeviceVerified(peer, peerKey, peerEntry.value("key").toString(), ownDeviceKey))
            return {};
        // Both ends build the same eight members: what the sender fills in as its own uid and key,
        // the receiver fills in from the peer's. A member added or renamed here must change on
        // both ends, or the comparison of the opened box fails.
        return QJsonObject{{"purpose", "velmor.avatar.v1"},
                           {"kind", kind},
                           {"scope", scope},
                           {"hash", hash},
                           {"from", incoming ? peer : uid},
                           {"to", incoming ? uid : peer},
                           {"fromKey", incoming ? peerKey : ownDeviceKey},
                           {"targetKey", incoming ? ownDeviceKey : peerKey}};
    };

    QJsonObject received;  // cache key -> entry, the images this reply brings
    for (const QJsonValue& value : reply.value("avatars").toArray()) {
        const QJsonObject element = value.toObject();
        const QJsonObject expected = expectedPayload(element, true);
        if (expected.isEmpty())
            continue;
        QJsonObject opened = openBox(element.value("box").toString(), decodeKey(element.value("fromKey").toString()),
                                     deviceSecret);
        // take() also removes "png" from the opened payload, which must happen before the
        // comparison below, as the expected payload has no image.
        const QByteArray image = strictBase64(opened.take("png").toString());
        const QString hash = expected.value("hash").toString();
        // The whole objects are compared, so a missing, altered or additional member refuses the
        // image. The hash is then computed from the bytes and not taken from the element.
        if (opened != expected || !isValidAvatarPng(image) || avatarHashOf(image) != hash)
            continue;
        const bool group = expected.value("kind").toString() == QLatin1String("group");
        const QString scope = expected.value("scope").toString();
        // An image already held is not written again. The cache key carries no hash, so a new
        // avatar replaces the former one of the same account or group.
        if (localAvatar(group, scope, hash).isEmpty())
            received.insert(avatarKey(group, scope), QJsonObject{{"hash", hash}, {"png", QString::fromLatin1(image.toBase64())}});
    }
    // One write for all images of the reply: each write seals the whole store.
    if (!received.isEmpty()) {
        QJsonObject cache = accountData.value("localAvatars").toObject();
        for (auto it = received.begin(); it != received.end(); ++it)
            cache.insert(it.key(), it.value());
        QJsonObject next = accountData;
        next.insert("localAvatars", cache);
        saveStore(next);
    }

    for (const QJsonValue& value : reply.value("requests").toArray()) {
        const QJsonObject element = value.toObject();
        QJsonObject payload = expectedPayload(element, false);
        if (payload.isEmpty())
            continue;
        const QByteArray image = localAvatar(payload.value("kind").toString() == QLatin1String("group"),
                                             payload.value("scope").toString(), payload.value("hash").toString());
        if (image.isEmpty())
            continue;
        payload.insert("png", QString::fromLatin1(image.toBase64()));
        const QString peerKey = element.value("targetKey").toString();
        // Sealed for the one device that asked; several devices of an account each get a push of
        // their own.
        const QString box = sealBox(payload, decodeKey(peerKey), deviceSecret);
        if (box.isEmpty())
            continue;
        // The image travels only inside "box"; the members beside it repeat the payload without
        // it.
        call({{"op", "avatar_push"},
              {"kind", payload.value("kind")},
              {"scope", payload.value("scope")},
              {"hash", payload.value("hash")},
              {"to", payload.value("to")},
              {"targetKey", peerKey},
              {"box", box}},
             [](const QJsonObject&) {});
    }
}
