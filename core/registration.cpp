/*
 * Registers an account with the public halves of the device and recovery keys, then logs in with
 * the same password; login turns a leading "@" into "username:" before authenticateDevice.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"
#include "devices/recoverykey.h"

void ChatClient::registerUser(QString username, const QString& password)
{
    if (username.startsWith('@'))
        username.remove(0, 1);
    resetSession();
    QByteArray secret;
    if (!loadDeviceKey(username, true, secret, false))
        return;
    const QString deviceKey = QString::fromLatin1(publicKeyOf(secret).toBase64());
    QByteArray seed;
    const bool seeded = pendingRecoverySeed(username, secret, seed, true);
    // Wiped before the result is tested, so the early return cannot skip it.
    wipeBytes(secret);
    if (!seeded)
        return;
    QByteArray recoveryPublic;
    QByteArray recoverySecretKey = recoveryKeyPair(seed, recoveryPublic);
    // Only the public half is sent; secret half and seed end here.
    wipeBytes(recoverySecretKey);
    wipeBytes(seed);

    call({{"op", "register"},
          {"username", username},
          {"password", password},
          {"key", deviceKey},
          {"recoveryKey", QString::fromLatin1(recoveryPublic.toBase64())}},
         [this, username, password](const QJsonObject&) { login("username:" + username, password); });
}

void ChatClient::login(const QString& identity, const QString& password)
{
    // "@anna" becomes "username:anna"; other identities pass unchanged.
    const QString sent = identity.startsWith('@') ? "username:" + identity.mid(1) : identity;
    authenticateDevice(sent, password, false, {}, QString());
}
