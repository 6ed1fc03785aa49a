/*
 * Decides what follows once the server has answered a device's proof. An approved reply is checked
 * against the local identity, opens the session and then sets up the recovery key. A pending reply
 * has three ways on: a version 2 login is stored for refreshLoginRequests to follow, a version 1
 * pairing is published as a link, and a recovery seed is used to sign the server's challenge.
 * After an accepted signature the sign-in runs again, and recoveryProven keeps that from
 * repeating.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"
#include "devices/pairinglink.h"
#include "devices/recoverykey.h"
#include "devices/textarchive.h"

#include <QDateTime>

#include <sodium.h>

namespace {

// The pending reply is usable only for this account and device and while it has not expired.
bool validPendingReply(const QJsonObject& reply, const QString& serverId, const QString& requestId,
                       const QString& deviceKey, const QString& userId)
{
    // The second value is a version 1 nonce or a version 2 request id, both 64 hex digits. A
    // missing expires reads as 0 and fails.
    return validPairingFields(serverId, requestId, deviceKey, userId) && reply.value("uid") == QJsonValue(userId)
        && reply.value("key") == QJsonValue(deviceKey)
        && reply.value("expires").toInteger() > QDateTime::currentSecsSinceEpoch();
}

} // namespace

void ChatClient::finishAuth(const QJsonObject& loginReply, const QByteArray& secret, const QJsonObject& proveReply,
                            const QString& ticket, const QString& password, bool addDevice,
                            const QByteArray& recoverySeed, bool recoveryProven)
{
    const QString deviceKey = QString::fromLatin1(publicKeyOf(secret).toBase64());
    const QString userId = loginReply.value("uid").toString();
    // The later reply has precedence; the login reply only fills in when it names no server.
    const QString serverId = proveReply.value("serverId").isString() ? proveReply.value("serverId").toString()
                                                                      : loginReply.value("serverId").toString();

    // A missing pending field lands here as well, and the reply must then still carry the right
    // uid, this device's key and a non-empty token.
    if (!proveReply.value("pending").toBool()) {
        const QString sessionToken = proveReply.value("token").toString();
        if (proveReply.value("uid") != QJsonValue(userId) || proveReply.value("device") != QJsonValue(deviceKey)
            || !proveReply.value("token").isString() || sessionToken.isEmpty()) {
            fail(tr("设备认证响应与本机身份不一致。"));
            return;
        }
        const QJsonArray devices = proveReply.value("devices").toArray();
        QStringList seen;
        for (const QJsonValue& entry : devices) {
            const QString text = entry.toString();
            // One malformed or repeated key rejects the whole list.
            if (base64Field(text).size() != 32 || seen.contains(text)) {
                fail(tr("认证服务器返回的设备名单无效。"));
                return;
            }
            seen.append(text);
        }
        // Eight devices pass, this one included; nine are refused.
        if (!seen.contains(deviceKey) || seen.size() > 8) {
            fail(tr("本机不在已认证设备名单。"));
            return;
        }
        serverInstanceId = serverId;
        accountRecoveryPublic = proveReply.value("recoveryKey").isString()
            ? proveReply.value("recoveryKey").toString()
            : loginReply.value("recoveryKey").toString();
        if (!recoverySeed.isEmpty()) {
            QByteArray publicKey;
            QByteArray secretKey = recoveryKeyPair(recoverySeed, publicKey);
            // Tested before the session opens. The empty case needs its own test: a seed of the
            // wrong size leaves publicKey empty, which would equal an empty account key.
            if (accountRecoveryPublic.isEmpty() || QString::fromLatin1(publicKey.toBase64()) != accountRecoveryPublic) {
                wipeBytes(secretKey);
                fail(tr("恢复密钥与账户不匹配。"));
                return;
            }
            wipeBytes(recoverySecret);
            recoverySecret = QByteArray(crypto_scalarmult_curve25519_BYTES, '\0');
            // Converts the Ed25519 signing key to its X25519 form for key exchange; from here on
            // only the converted key is kept.
            crypto_sign_ed25519_sk_to_curve25519(mutableBytes(recoverySecret), constBytes(secretKey));
            wipeBytes(secretKey);
        }
        QJsonObject signInReply = loginReply;
        // The session gets the list just checked, not whatever the login reply carried.
        signInReply.insert("devices", devices);
        openSession(signInReply, secret, sessionToken);
        // openSession's outcome is read from uid: recovery is set up only if this account is now
        // the signed-in one.
        if (uid == userId)
            initializeRecovery(loginReply.value("username").toString(), password);
        return;
    }

    QJsonObject pendingReply = proveReply;
    // publishPairingLink reads the server id from the reply, which may lack it when the id came
    // from the login reply.
    pendingReply.insert("serverId", serverId);

    // With a recovery seed even a version 2 reply goes on to the proof below, since the seed can
    // replace another device's approval.
    if (proveReply.value("pairingVersion").toInteger() == 2 && recoverySeed.isEmpty()) {
        if (!validPendingReply(proveReply, serverId, proveReply.value("requestId").toString(), deviceKey, userId)) {
            fail(tr("设备认证挑战无效。"));
            return;
        }
        // Needed before any session exists: the status, cancel and receive calls all send it.
        serverInstanceId = serverId;
        pendingLoginData = QJsonObject{{"requestId", proveReply.value("requestId")},
                                   {"key", deviceKey},
                                   {"uid", userId},
                                   {"username", loginReply.value("username")},
                                   {"platform", proveReply.value("platform")},
                                   {"deviceName", proveReply.value("deviceName")},
                                   {"expires", proveReply.value("expires")},
                                   {"status", "pending"},
                                   {"confirmed", false}};
        // The card names the account as the signed-in windows will.
        if (loginReply.value("publicUid").isString())
            pendingLoginData.insert("publicUid", loginReply.value("publicUid"));
        // The ticket identifies this login in later calls, and the password is needed once more
        // after approval.
        pendingTicket = ticket;
        // A private deep copy: wiping it later must clear these very bytes.
        pendingPassword = QString(password.constData(), password.size());
        pendingLoginTimer.start();
        emit pendingLoginChanged();
        emit deviceRequested(deviceKey);
        return;
    }

    // Published during recovery too, so another device can still approve this one.
    publishPairingLink(pendingReply, deviceKey);
    if (recoverySeed.isEmpty()) {
        // Waiting is the expected result when adding a device; for an ordinary sign-in it is
        // reported as an error.
        if (addDevice)
            emit deviceRequested(deviceKey);
        else
            fail(tr("本机设备仍在等待受信设备批准。"));
        return;
    }

    const QString nonce = proveReply.value("pairingNonce").toString();
    // Still pending after an accepted proof: proving again would only loop.
    if (recoveryProven || !validPendingReply(proveReply, serverId, nonce, deviceKey, userId)) {
        fail(tr("恢复挑战无效或已过期。"));
        return;
    }
    QByteArray publicKey;
    QByteArray secretKey = recoveryKeyPair(recoverySeed, publicKey);
    // Server, account, device key and nonce are all signed, so the signature does not fit another
    // device or challenge.
    const QByteArray statement = recoveryStatement(serverId, userId, deviceKey, nonce);
    QByteArray signature(crypto_sign_BYTES, '\0');
    // No length is requested because a detached Ed25519 signature is always crypto_sign_BYTES
    // long.
    crypto_sign_detached(mutableBytes(signature), nullptr, constBytes(statement),
                         static_cast<unsigned long long>(statement.size()), constBytes(secretKey));
    wipeBytes(secretKey);
    // Copies of the callback share this one holder instead of each carrying the seed.
    auto seed = std::make_shared<SecretBytes>(recoverySeed);
    call({{"op", "recovery_prove"},
          {"ticket", ticket},
          {"key", deviceKey},
          {"pairingNonce", nonce},
          {"signature", QString::fromLatin1(signature.toBase64())}},
         [this, userId, password, seed](const QJsonObject&) {
             // The seed goes along again because the approved branch needs it to derive
             // recoverySecret.
             authenticateDevice("uid:" + userId, password, true, seed->bytes, QString(), true);
         });
}
