#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The 32 key bytes of a text in the strict key form (standard padded Base64
// that re-encodes to the same text), else an empty array.
QByteArray decodeKey(const QString& text);

// Base64 of HMAC-SHA256(challenge) keyed with X25519(secret, "ephemeral"), or
// an empty array when the challenge reply cannot be answered.
QByteArray deviceProof(const QByteArray& secret, const QJsonObject& challengeReply);

// The platform word this build gives at sign-in: "windows", "macos" or "linux".
QString devicePlatform();

// The "deviceName" sent at sign-in: letters, digits, blanks and . _ ( ) ' -,
// simplified, at most 24 characters; the host name stands in for a blank request,
// the platform word for a name with nothing left.
QString sanitizedDeviceName(const QString& requested, const QString& hostName);
