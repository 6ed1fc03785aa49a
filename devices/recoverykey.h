#pragma once

#include <QByteArray>
#include <QString>

// Opens the statement a device signs with the recovery key; the server checks the same text.
inline constexpr char recoveryStatementLabel[] = "velmor-recovery-v1";
static_assert(sizeof(recoveryStatementLabel) - 1 == 18);

// The 64-byte Ed25519 secret key of the seed's key pair (public key written
// to publicKey), or an empty array when the seed is not 32 bytes.
QByteArray recoveryKeyPair(const QByteArray& seed, QByteArray& publicKey);

// "VLR1-" and URL-safe Base64 of the seed followed by a 4-byte check.
QString formatRecoveryKey(const QByteArray& seed);

// The seed inside a code in its one canonical form, else an empty array.
QByteArray parseRecoveryKey(const QString& code);

// The five lines a pending device signs to prove the recovery key.
QByteArray recoveryStatement(const QString& serverId, const QString& userId, const QString& deviceKey,
                             const QString& pairingNonce);
