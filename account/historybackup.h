#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Encrypted history backups (".vlhistory"): the magic, then the local sealed
// form of the compact JSON document under a key made for that backup alone.

// "VelmorHistory" followed by the format version byte 0x01.
extern const QByteArray historyBackupMagic;

// Largest document written, and the most read back after the magic.
inline constexpr qsizetype maxHistoryBackupDocument = 64 * 1024 * 1024;
inline constexpr qsizetype maxHistoryBackupSealed = maxHistoryBackupDocument + 40;

// A fresh key text: 32 random bytes in URL-safe Base64 without padding (43
// characters), or empty when libsodium cannot start.
QString newBackupKey();

// Strict decoding of a key text; keyBytes receives whatever was decoded, and the
// caller zero-fills it.
bool decodeBackupKey(const QString& keyText, QByteArray& keyBytes);

// Writes the document, its "format" set, atomically and readable by the owner
// only. On false, error holds the message and an existing file is left alone.
bool writeHistoryBackup(const QString& path, const QString& keyText, QJsonObject document, QString& error);

// Reads a backup; on false the document is empty and error holds the message.
bool readHistoryBackup(const QString& path, const QString& keyText, QJsonObject& document, QString& error);

// Zero-fills the array's own storage (detached from any copy) and empties it: how
// every key and plaintext buffer of these routines ends, early returns included.
void secureRelease(QByteArray& bytes);
