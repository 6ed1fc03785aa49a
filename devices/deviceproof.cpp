/*
 * Proves to the server that this device holds its secret key, and supplies the key and name
 * helpers for that. Sign-in is a chain of three calls, login, device_challenge and device_prove,
 * each started from the reply to the one before and the last handing over to finishAuth. The
 * ticket from the login reply links the later steps, and the secrets travel along the chain in
 * shared holders.
 */
#include "devices/deviceproof.h"

#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"

#include <QHostInfo>
#include <QRegularExpression>

#include <sodium.h>

QByteArray decodeKey(const QString& text)
{
    const QByteArray encoded = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding
                                                                     | QByteArray::AbortOnBase64DecodingErrors);
    // 43 Base64 characters carry 258 bits for a 256 bit key, so two spare bits could give one key
    // several spellings. Encoding again admits a single spelling, which lets callers compare keys
    // as text.
    if (!decoded || decoded.decoded.size() != 32 || decoded.decoded.toBase64() != encoded)
        return {};
    return decoded.decoded;
}

// The X25519 result serves directly as the HMAC key; both are 32 bytes long.
QByteArray deviceProof(const QByteArray& secret, const QJsonObject& challengeReply)
{
    const QByteArray serverKey = decodeKey(challengeReply.value("ephemeral").toString());
    const QByteArray challenge = challengeReply.value("challenge").toString().toUtf8();
    if (serverKey.isEmpty() || secret.size() != 32 || challenge.isEmpty() || challenge.size() > 256)
        return {};
    unsigned char shared[crypto_scalarmult_BYTES];
    // libsodium reports failure when the result is all zero, as certain degenerate public keys
    // produce; no proof is made from that.
    if (crypto_scalarmult(shared, constBytes(secret), constBytes(serverKey)) != 0) {
        sodium_memzero(shared, sizeof shared);
        return {};
    }
    QByteArray mac(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256(mutableBytes(mac), constBytes(challenge), static_cast<unsigned long long>(challenge.size()),
                           shared);
    // sodium_memzero is not optimised away, as a plain memset just before the return could be.
    sodium_memzero(shared, sizeof shared);
    return mac.toBase64();
}

QString devicePlatform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QString sanitizedDeviceName(const QString& requested, const QString& hostName)
{
    static const QRegularExpression disallowed("[^\\p{L}\\p{N} ._()'-]");
    QString name = requested.trimmed().isEmpty() ? hostName : requested;
    // A blank in place of each disallowed character keeps words apart, and simplified() then
    // merges the runs: "lab##pc" becomes "lab pc".
    name.replace(disallowed, " ");
    name = name.simplified();
    if (name.size() > 24)
        name.truncate(24);
    // A request such as "###" ends here: it was not blank, so the host name was not used, and
    // nothing of it is left.
    if (name.isEmpty())
        name = devicePlatform();
    return name;
}

// Signs in with addDevice set and an empty recovery seed.
void ChatClient::requestDeviceApproval(const QString& identity, const QString& password, const QString& deviceName)
{
    authenticateDevice(identity, password, true, {}, deviceName);
}

void ChatClient::authenticateDevice(const QString& identity, const QString& password, bool addDevice,
                                    const QByteArray& recoverySeed, const QString& deviceName, bool recoveryProven)
{
    // The old session ends before the first call, so a failed sign-in does not return to it.
    resetSession();
    // Shared because the nested handlers outlive this function and would otherwise each need a
    // copy of the secret.
    auto seed = std::make_shared<SecretBytes>(recoverySeed);
    call({{"op", "login"}, {"identity", identity}, {"password", password}},
         [this, password, addDevice, seed, deviceName, recoveryProven](const QJsonObject& loginReply) {
             const QString username = loginReply.value("username").toString();
             const QString ticket = loginReply.value("ticket").toString();
             const QString userId = loginReply.value("uid").toString();
             // Checked before the device key is touched, so an unusable reply creates no key.
             if (username.isEmpty() || ticket.isEmpty() || userId.isEmpty()
                 || decodeKey(loginReply.value("key").toString()).isEmpty()) {
                 fail(tr("服务器未提供受支持的设备身份证明。"));
                 return;
             }
             // The key is looked up by the username from the reply, not by the identity typed in,
             // and a new one is created only where none exists.
             const bool create = !hasDeviceKey(username);
             auto secret = std::make_shared<SecretBytes>();
             if (!loadDeviceKey(username, create, secret->bytes, true))
                 return;
             const QString deviceKey = QString::fromLatin1(publicKeyOf(secret->bytes).toBase64());
             call({{"op", "device_challenge"}, {"key", deviceKey}, {"ticket", ticket}},
                  [this, secret, loginReply, ticket, password, addDevice, seed, deviceName, recoveryProven](
                      const QJsonObject& challengeReply) {
                      const QByteArray proof = deviceProof(secret->bytes, challengeReply);
                      if (proof.isEmpty()) {
                          fail(tr("设备认证挑战无效。"));
                          return;
                      }
                      const QJsonObject prove{{"op", "device_prove"},
                                              {"pairingVersion", 2},
                                              {"platform", devicePlatform()},
                                              {"deviceName", sanitizedDeviceName(deviceName, QHostInfo::localHostName())},
                                              {"ticket", ticket},
                                              {"challenge", challengeReply.value("challenge")},
                                              {"proof", QString::fromLatin1(proof)}};
                      call(prove, [this, secret, loginReply, ticket, password, addDevice, seed, recoveryProven](
                                      const QJsonObject& proveReply) {
                          finishAuth(loginReply, secret->bytes, proveReply, ticket, password, addDevice, seed->bytes,
                                     recoveryProven);
                      });
                  });
         });
}
