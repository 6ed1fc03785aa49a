#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Input of the local sealing key derivation. Every sealed store, pending
// recovery seed, saved-credential record and history backup depends on it,
// so it must never change.
inline constexpr char localSealingLabel[] = "velmor:local-sealing-key:v1:box";
inline constexpr qsizetype localSealingLabelSize = sizeof(localSealingLabel) - 1;
static_assert(localSealingLabelSize == 31);

// Local sealed format: nonce, then the secretbox (MAC first).
inline constexpr qsizetype localSealOverhead = 24 + 16;

// Largest protected key file that is read.
inline constexpr qsizetype maxProtectedKeyFileSize = 65536;

// Lower-case hex SHA-256 of the text's UTF-8 bytes (64 characters).
QString sha256Hex(const QString& text);

// 32-byte keyed BLAKE2b of localSealingLabel under the whole secret. Empty when
// the secret is empty or longer than BLAKE2b accepts (64 bytes). The caller
// zero-fills the result.
QByteArray localCacheKey(const QByteArray& secret);

// Nonce followed by the secretbox of the plaintext; empty when no key can be
// derived from the secret.
QByteArray sealLocal(const QByteArray& plaintext, const QByteArray& secret);

// True when the sealed bytes open under the secret; plaintext is cleared on failure.
bool openLocal(const QByteArray& sealed, const QByteArray& secret, QByteArray& plaintext);

// X25519 public key of a 32-byte secret; empty for any other length or a refused multiplication.
QByteArray publicKeyOf(const QByteArray& secret);

// Atomically replaces the file with the bytes, readable and writable by the
// owner only. On failure the previous file stays as it was.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

// Reads directory + "/device.dpapi" under data protection with the entropy
// text, or, when it is missing and create is set, makes, protects and writes a
// fresh key. True exactly when key holds 32 bytes. error always receives the
// user-facing text, to be shown only when the result is false. An existing key
// file is never replaced or deleted.
bool loadProtectedKey(const QString& entropy, const QString& directory, bool create,
                      QByteArray& key, QString& error);

// Deletes keyDirectory + "/device.dpapi" of a saved credential. Only ids
// beginning with "local-credentials/" in a directory named "keys-..." qualify.
// True when the file is gone afterwards.
bool removeCredentialKeyFile(const QString& credentialId, const QString& keyDirectory);

// Base64 (standard, padded) of nonce + crypto_box of the compact JSON; empty on failure.
QString sealBox(const QJsonObject& object, const QByteArray& recipientPublicKey,
                const QByteArray& senderSecretKey);

// The object inside a box text; empty on any failure.
QJsonObject openBox(const QString& box, const QByteArray& senderPublicKey,
                    const QByteArray& recipientSecretKey);

// Pointers for libsodium. mutableBytes detaches the array first, so zero-filling
// through it never reaches another copy; constBytes is valid for an empty array.
unsigned char* mutableBytes(QByteArray& bytes);
const unsigned char* constBytes(const QByteArray& bytes);
