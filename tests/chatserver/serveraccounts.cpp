// Accounts, devices and the sign-in operations of the local chat server.
#include "localchatserver.h"

#include "devices/recoverykey.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include <sodium.h>

#include <algorithm>

namespace {

// Returns the 32 decoded bytes, or an empty array for anything else, so callers test isEmpty().
// Encoding the bytes again and comparing with the input admits one spelling per key: 44 characters
// ending in a single '='. That matters because deviceOf and the session checks compare keys as
// strings.
QByteArray strictKey(const QJsonValue& value)
{
    const QByteArray text = value.toString().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32 || decoded.decoded.toBase64() != text)
        return {};
    return decoded.decoded;
}

// The text has two characters per byte: 24 bytes make a 48-character ticket, 32 bytes a
// 64-character challenge.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), static_cast<size_t>(bytes));
    return QString::fromLatin1(raw.toHex());
}

// The account password rule: 12 to 128 characters, not only spaces, no control characters.
bool acceptablePassword(const QString& password)
{
    // The control category includes tabs and line breaks. size() counts UTF-16 units, so a
    // character outside the basic plane counts as two towards the limits.
    const bool controls =
        std::any_of(password.begin(), password.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    return password.size() >= 12 && password.size() <= 128 && !password.trimmed().isEmpty() && !controls;
}

const unsigned char* bytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

} // namespace

void LocalChatServer::addAccountOperations()
{
    // The handlers registered with false drop their uid argument: they create an account or find
    // it from the request, by login name or ticket. The others act on the uid they are handed.
    setHandler("register", [this](const QJsonObject& r, const QString&) { return registerAccount(r); }, false);
    setHandler("login", [this](const QJsonObject& r, const QString&) { return login(r); }, false);
    setHandler("device_challenge", [this](const QJsonObject& r, const QString&) { return deviceChallenge(r); }, false);
    setHandler("device_prove", [this](const QJsonObject& r, const QString&) { return deviceProve(r); }, false);
    setHandler("recovery_prove", [this](const QJsonObject& r, const QString&) { return recoveryProve(r); }, false);
    setHandler("recovery_set", [this](const QJsonObject& r, const QString& uid) { return recoverySet(r, uid); });
    setHandler("account_password", [this](const QJsonObject& r, const QString& uid) { return accountPassword(r, uid); });
    setHandler("account_delete", [this](const QJsonObject& r, const QString& uid) { return accountDelete(r, uid); });
    setHandler("report", [this](const QJsonObject& r, const QString& uid) {
        // The reporter named inside the submission must be the calling account, so nobody can file
        // a report in another account's name.
        if (r.value("submission").toObject().value("reporter").toString() != uid || r.value("id").toString().isEmpty())
            return failure("invalid_input");
        receivedReports.append(r);
        const QString receipt = fileCase(uid, r.value("id").toString(), r.value("submission").toObject());
        return QJsonObject{{"ok", true}, {"receipt", receipt}};
    });
}

// Null for an unknown uid. The pointer leads into the accounts container, so it must not be kept
// across an insert or a removal.
const LocalChatServer::Account* LocalChatServer::account(const QString& uid) const
{
    const auto found = accounts.constFind(uid);
    return found == accounts.constEnd() ? nullptr : &found.value();
}

// A linear search with case-sensitive comparison, so "Ann" and "ann" are two different accounts.
const LocalChatServer::Account* LocalChatServer::accountByName(const QString& username) const
{
    for (const Account& candidate : accounts) {
        if (candidate.username == username)
            return &candidate;
    }
    return nullptr;
}

// Pending and revoked devices are left out. An unknown uid gives an empty list, so callers need
// not look the account up first.
QStringList LocalChatServer::activeKeys(const QString& uid) const
{
    QStringList keys;
    if (const Account* found = account(uid)) {
        for (const Device& device : found->devices) {
            if (device.status == QLatin1String("active"))
                keys.append(device.key);
        }
    }
    return keys;
}

// Hands out a mutable pointer because deviceProve renews the entry and recoveryProve activates it.
// The pointer may go stale as soon as owner.devices grows.
LocalChatServer::Device* LocalChatServer::deviceOf(Account& owner, const QString& key)
{
    for (Device& device : owner.devices) {
        if (device.key == key)
            return &device;
    }
    return nullptr;
}

QJsonObject LocalChatServer::registerAccount(const QJsonObject& request)
{
    const QString username = request.value("username").toString();
    const QString password = request.value("password").toString();
    // Missing fields read as empty strings and fail here. A request with several faults gets the
    // code of the first failing check: form, then password rule, then name clash.
    if (username.isEmpty() || username.startsWith('@') || password.isEmpty()
        || strictKey(request.value("key")).isEmpty() || strictKey(request.value("recoveryKey")).isEmpty())
        return failure("invalid_input");
    if (!acceptablePassword(password))
        return failure("weak_password");
    if (accountByName(username))
        return failure("username_taken");
    Account created;
    created.uid = QString::number(nextUid++);
    created.username = username;
    created.password = password;
    created.identityKey = request.value("key").toString();
    created.recoveryKey = request.value("recoveryKey").toString();
    created.publicUid = "P" + created.uid;
    // A new account has no other device that could approve this one, so it starts active. Its key
    // is also the identity key that login returns.
    Device first;
    first.key = created.identityKey;
    first.status = "active";
    first.created = now();
    created.devices.append(first);
    accounts.insert(created.uid, created);
    return QJsonObject{{"ok", true}, {"uid", created.uid}};
}

QJsonObject LocalChatServer::login(const QJsonObject& request)
{
    const QString identity = request.value("identity").toString();
    const Account* found = nullptr;
    // The prefixes are 9 and 4 characters long, so "uid:7" looks up uid "7". A username that
    // itself begins with "uid:" is reached through the "username:" form, since bare it would be
    // taken for a uid.
    if (identity.startsWith(QLatin1String("username:")))
        found = accountByName(identity.mid(9));
    else if (identity.startsWith(QLatin1String("uid:")))
        found = account(identity.mid(4));
    else
        found = accountByName(identity);
    // An unknown account and a wrong password share one code, so this reply does not tell which of
    // the two was wrong.
    if (!found || found->password != request.value("password").toString())
        return failure("invalid_credentials");
    // The password alone opens no session. The ticket carries the uid on to deviceChallenge, which
    // fills the three fields left empty here, and then to deviceProve.
    const QString ticket = randomHex(24);
    tickets.insert(ticket, Ticket{found->uid, {}, {}, {}});
    return QJsonObject{{"ok", true},          {"username", found->username}, {"uid", found->uid},
                       {"key", found->identityKey}, {"ticket", ticket},      {"serverId", instanceId},
                       {"publicUid", found->publicUid}, {"recoveryKey", found->recoveryKey}};
}

QJsonObject LocalChatServer::deviceChallenge(const QJsonObject& request)
{
    auto ticket = tickets.find(request.value("ticket").toString());
    if (ticket == tickets.end())
        return failure("invalid_ticket");
    if (strictKey(request.value("key")).isEmpty())
        return failure("invalid_input");
    // A fresh X25519 key pair for each challenge. The public half goes to the client and the
    // secret half stays in the ticket, so both sides can derive the same shared secret, the client
    // from its own device secret key.
    QByteArray secret(crypto_scalarmult_SCALARBYTES, '\0');
    randombytes_buf(secret.data(), static_cast<size_t>(secret.size()));
    QByteArray ephemeral(crypto_scalarmult_BYTES, '\0');
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(ephemeral.data()), bytesOf(secret));
    // A second call with the same ticket overwrites all three fields, so a proof made for the
    // earlier challenge stops matching.
    ticket->ephemeralSecret = secret;
    ticket->challenge = randomHex(32);
    ticket->deviceKey = request.value("key").toString();
    return QJsonObject{{"ok", true}, {"ephemeral", QString::fromLatin1(ephemeral.toBase64())},
                       {"challenge", ticket->challenge}};
}

// Second half of the sign-in. An active device gets a session token, a revoked one is refused, and
// any other is answered as pending without a token. The ticket is used up only in the active case,
// so a waiting client can repeat the same call with the same proof and receives its token once the
// device has been approved.
QJsonObject LocalChatServer::deviceProve(const QJsonObject& request)
{
    const QString ticketId = request.value("ticket").toString();
    const auto ticket = tickets.constFind(ticketId);
    // An empty challenge means deviceChallenge has not run for this ticket. Without this test, a
    // request that leaves the challenge out would pass the comparison below.
    if (ticket == tickets.constEnd() || ticket->challenge.isEmpty())
        return failure("invalid_ticket");
    if (request.value("challenge").toString() != ticket->challenge)
        return failure("invalid_proof");

    if (!validProof(*ticket, request.value("proof").toString()))
        return failure("invalid_proof");

    Account& owner = accounts[ticket->uid];
    // Copied out of the ticket because the active branch removes the ticket and still needs the
    // key afterwards.
    const QString key = ticket->deviceKey;
    Device* device = deviceOf(owner, key);
    if (device && device->status == QLatin1String("revoked"))
        return failure("device_revoked");
    if (device && device->status == QLatin1String("active")) {
        // The roster names a device as it last described itself.
        device->deviceName = request.value("deviceName").toString();
        device->platform = request.value("platform").toString();
        tickets.remove(ticketId);
        const QString token = openSession(owner.uid, key);
        QJsonArray devices;
        for (const QString& active : activeKeys(owner.uid))
            devices.append(active);
        return QJsonObject{{"ok", true},         {"uid", owner.uid},     {"device", key},
                           {"token", token},     {"devices", devices},   {"recoveryKey", owner.recoveryKey},
                           {"serverId", instanceId}};
    }

    // An unknown device of an existing account waits for approval.
    if (!device || device->expires <= now()) {
        // An expired entry is reused in place, so a key keeps a single entry in the device list.
        if (!device) {
            owner.devices.append(Device{});
            device = &owner.devices.last();
        }
        device->key = key;
        device->status = "pending";
        device->pairingVersion = pairingVersion;
        device->requestId = randomHex(32);
        device->pairingNonce = randomHex(32);
        // A request created at 1000 expires at 1600. A call at 1599 gets the same nonce and
        // deadline back; a call at 1600 starts a new request with new random values.
        device->expires = now() + 600;
        device->created = now();
    }
    device->deviceName = request.value("deviceName").toString();
    device->platform = request.value("platform").toString();
    QJsonObject reply{{"ok", true},
                      {"pending", true},
                      {"uid", owner.uid},
                      {"key", key},
                      {"expires", device->expires},
                      {"pairingNonce", device->pairingNonce},
                      {"serverId", instanceId},
                      {"platform", device->platform},
                      {"deviceName", device->deviceName}};
    // The version is read from the device, not from the server setting, so a request that is still
    // pending keeps the form it began with even if the setting changes meanwhile.
    if (device->pairingVersion == 2) {
        reply.insert("pairingVersion", 2);
        reply.insert("requestId", device->requestId);
    }
    return reply;
}

// The proof must come from the holder of the device key announced with the challenge.
bool LocalChatServer::validProof(const Ticket& ticket, const QString& proof) const
{
    // The proof is an HMAC-SHA-256 over the challenge's hex text, keyed with the X25519 result of
    // the ticket's secret and the announced device key. deviceProve and accountDelete both rely on
    // this check.
    const QByteArray deviceKey = strictKey(ticket.deviceKey);
    unsigned char shared[crypto_scalarmult_BYTES];
    // crypto_scalarmult reports failure for a low-order public key, whose result would be all
    // zeros and so known to anyone.
    if (deviceKey.isEmpty() || crypto_scalarmult(shared, bytesOf(ticket.ephemeralSecret), bytesOf(deviceKey)) != 0)
        return false;
    const QByteArray challenge = ticket.challenge.toUtf8();
    QByteArray expected(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256(reinterpret_cast<unsigned char*>(expected.data()), bytesOf(challenge),
                           static_cast<unsigned long long>(challenge.size()), shared);
    sodium_memzero(shared, sizeof shared);
    const QByteArray given = QByteArray::fromBase64(proof.toLatin1());
    // sodium_memcmp reads the same number of bytes from both buffers, so the lengths must agree
    // first. Its running time does not depend on where the bytes differ.
    return given.size() == expected.size()
        && sodium_memcmp(given.constData(), expected.constData(), static_cast<size_t>(expected.size())) == 0;
}

QJsonObject LocalChatServer::accountPassword(const QJsonObject& request, const QString& uid)
{
    Account& owner = accounts[uid];
    // A valid session is not enough: the current password has to be given again, as it does in
    // recoverySet.
    if (owner.password != request.value("password").toString())
        return failure("invalid_credentials");
    const QString next = request.value("newPassword").toString();
    // Repeating the current password is answered as weak too, so a successful call means that the
    // password really changed.
    if (!acceptablePassword(next) || next == owner.password)
        return failure("weak_password");
    owner.password = next;
    // Every session of the account ends; the others learn why at their next request.
    const QString caller = request.value("token").toString();
    // erase already returns the following element, so the iterator advances in exactly one of the
    // two branches. The token has to be read before its entry is erased.
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->uid == uid) {
            // The caller knows why its session ends, so its own token is dropped without being
            // remembered.
            if (it.key() != caller)
                passwordChangedTokens.insert(it.key());
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    return QJsonObject{{"ok", true}};
}

// Deletion needs a proof beyond the session token: the client logs in for a new ticket, runs
// deviceChallenge and answers it here. The ticket must belong to this account and its challenged
// key must be the device of the calling session, so a proof by a different device does not count.
QJsonObject LocalChatServer::accountDelete(const QJsonObject& request, const QString& uid)
{
    const QString caller = sessions.value(request.value("token").toString()).deviceKey;
    const auto ticket = tickets.constFind(request.value("ticket").toString());
    if (request.value("confirmUid").toString() != uid || ticket == tickets.constEnd() || ticket->uid != uid
        || ticket->challenge.isEmpty() || request.value("challenge").toString() != ticket->challenge
        || ticket->deviceKey != caller || !validProof(*ticket, request.value("proof").toString()))
        return failure("invalid_proof");
    // The ticket is spent before the ownership test, so after transfer_required the client needs a
    // new login and a new challenge.
    tickets.remove(request.value("ticket").toString());
    // Members of a group must not be left without its owner.
    if (ownsSharedGroup(uid))
        return failure("transfer_required");
    dropFromGroups(uid);
    accounts.remove(uid);
    // Other accounts refer to this one by uid. Entries left behind would name an account that
    // account() no longer finds.
    for (Account& other : accounts) {
        other.friends.remove(uid);
        other.incoming.removeAll(uid);
        other.blocked.removeAll(uid);
    }
    // This ends the caller's session as well, so no token outlives the account.
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it->uid == uid ? sessions.erase(it) : std::next(it);
    return QJsonObject{{"ok", true}, {"retired", true}};
}

QJsonObject LocalChatServer::recoverySet(const QJsonObject& request, const QString& uid)
{
    Account& owner = accounts[uid];
    if (owner.password != request.value("password").toString())
        return failure("invalid_credentials");
    if (strictKey(request.value("recoveryKey")).isEmpty())
        return failure("invalid_input");
    // An existing recovery key is not replaced. registerAccount already stores one, so this call
    // is for accounts whose key is empty.
    if (!owner.recoveryKey.isEmpty())
        return failure("recovery_exists");
    owner.recoveryKey = request.value("recoveryKey").toString();
    return QJsonObject{{"ok", true}};
}

// Activates a pending device on the strength of the recovery key, without help from another
// device. It opens no session: the client repeats deviceProve with its ticket, which now finds the
// device active and returns the token.
QJsonObject LocalChatServer::recoveryProve(const QJsonObject& request)
{
    const auto ticket = tickets.constFind(request.value("ticket").toString());
    if (ticket == tickets.constEnd())
        return failure("invalid_ticket");
    Account& owner = accounts[ticket->uid];
    const QString key = request.value("key").toString();
    Device* device = deviceOf(owner, key);
    const QString nonce = request.value("pairingNonce").toString();
    // An expired request has to be renewed through deviceProve first, which also changes the nonce
    // to be signed.
    if (!device || device->status != QLatin1String("pending") || device->pairingNonce != nonce
        || device->expires <= now())
        return failure("invalid_challenge");
    const QByteArray recoveryPublic = strictKey(owner.recoveryKey);
    const QByteArray signature = QByteArray::fromBase64(request.value("signature").toString().toLatin1());
    // The client must sign exactly these bytes, with the fields in this order and a line break
    // between them. Server id, account, device key and nonce are all bound in, so a signature made
    // for another server, device or request does not verify.
    const QByteArray statement =
        QStringList{QString::fromLatin1(recoveryStatementLabel), instanceId, owner.uid, key, nonce}.join('\n').toUtf8();
    // The verify call reads 64 signature bytes from the bare pointer, however many the array
    // holds, so the length is tested first.
    if (recoveryPublic.isEmpty() || signature.size() != crypto_sign_BYTES
        || crypto_sign_verify_detached(bytesOf(signature), bytesOf(statement),
                                       static_cast<unsigned long long>(statement.size()), bytesOf(recoveryPublic))
            != 0)
        return failure("invalid_signature");
    // With seven active devices this one becomes the eighth; with eight it stays pending and can
    // be tried again after one is revoked.
    if (activeKeys(owner.uid).size() >= 8)
        return failure("device_limit");
    device->status = "active";
    // Both sequence counters are recorded as they stand at activation, which separates what came
    // before the device joined from what follows.
    device->historyBefore = owner.lastSeq;
    device->groupHistoryBefore = owner.groupLastSeq;
    return QJsonObject{{"ok", true}};
}
