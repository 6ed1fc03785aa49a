#pragma once

// Device key pairs made on the spot, and a client signed in on one of them
// with no server behind it, for tests that stage envelopes and stores by hand.

#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <sodium.h>

// One device: an X25519 key pair.
struct Device {
    QByteArray publicKey = QByteArray(crypto_box_PUBLICKEYBYTES, '\0');
    QByteArray secretKey = QByteArray(crypto_box_SECRETKEYBYTES, '\0');
    Device() { crypto_box_keypair(mutableBytes(publicKey), mutableBytes(secretKey)); }
    QString key() const { return QString::fromLatin1(publicKey.toBase64()); }
};

// Signs the client in as "me" on this device: its secret is the client's, its key is the
// account's, and it is the account's only active device.
inline void signInAsDevice(ChatClient& client, const Device& device)
{
    ChatClientProbe::signIn(client, "me", "token");
    ChatClientProbe::deviceSecret(client) = device.secretKey;
    ChatClientProbe::setAccountPublicKey(client, device.key());
    ChatClientProbe::ownDevices(client) = QJsonArray{QJsonObject{{"key", device.key()}, {"status", "active"}}};
}
