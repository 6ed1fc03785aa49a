#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

// A box is at most this long; larger copies are refused when sealing.
inline constexpr qsizetype maxDeviceBoxLength = 65536;
// Sealed requests leave room under the transport's largest line.
inline constexpr qsizetype maxSealedRequestBytes = 17824768;

// The "devices" of a roster, empty when absent.
QJsonArray rosterDevices(const QJsonObject& roster);

// Opens one delivered copy with the sender's public key and checks the
// payload against its envelope; an empty object on any mismatch.
QJsonObject openEnvelope(const QJsonObject& envelope, const QByteArray& senderPublicKey,
                         const QByteArray& ownSecretKey);
