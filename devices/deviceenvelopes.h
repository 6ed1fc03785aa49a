#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// A box is at most this long; larger copies are refused when sealing.
inline constexpr qsizetype maxDeviceBoxLength = 65536;
// Sealed requests leave room under the transport's largest line.
inline constexpr qsizetype maxSealedRequestBytes = 17824768;

// The "devices" of a roster, empty when absent.
QJsonArray rosterDevices(const QJsonObject& roster);

// This device's keys as the opening of many envelopes needs them: its public
// key, derived once, and the shared key with each sending device, computed once
// (the costly half of opening a box). The shared keys are wiped when it goes.
// It refers to the secret key it was made with, which must outlive it.
class EnvelopeKeys {
public:
    explicit EnvelopeKeys(const QByteArray& ownSecretKey);
    ~EnvelopeKeys();
    EnvelopeKeys(const EnvelopeKeys&) = delete;
    EnvelopeKeys& operator=(const EnvelopeKeys&) = delete;

    // Base64 of this device's public key; empty when the secret key is not 32 bytes.
    const QString& ownPublicKey();
    // The 32 bytes of a sender's base64 key text; empty when it is not a valid key.
    QByteArray senderKey(const QString& text);
    // The object inside a box from this sender; empty on any failure.
    QJsonObject openBox(const QString& box, const QByteArray& senderPublicKey);

private:
    const QByteArray& secret;
    QString publicKeyText;
    bool publicKeyDerived = false;
    QHash<QString, QByteArray> senderKeys;  // key text -> key bytes
    QHash<QByteArray, QByteArray> shared;   // sender public key -> shared key, empty when refused
};

// Opens one delivered copy with the sender's public key and checks the
// payload against its envelope; an empty object on any mismatch.
QJsonObject openEnvelope(const QJsonObject& envelope, const QByteArray& senderPublicKey,
                         const QByteArray& ownSecretKey);
QJsonObject openEnvelope(const QJsonObject& envelope, const QByteArray& senderPublicKey, EnvelopeKeys& ownKeys);
