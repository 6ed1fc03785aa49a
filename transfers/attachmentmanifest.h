#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

// The "attachment" object of a message: blob, relayOnly, chunkBytes, key, kind,
// name, mime, size, thumbnail, sha256 and, for voice clips, durationMs and waveform.
using AttachmentManifest = QJsonObject;

// Plain bytes per chunk; 32768 when "chunkBytes" is absent or not an integer.
qint64 attachmentChunkBytes(const QJsonObject &manifest);

// Number of chunks a file of `size` bytes splits into; never below 1, so an
// empty file still has one (empty) chunk.
qint64 attachmentChunkCount(qint64 size, qint64 chunkBytes);

// True for a blob id: exactly 32 lower-case hex digits. Blob ids name staging
// files, so nothing else may reach a path.
bool isBlobId(const QString &blob);

// True for a complete, well-formed manifest.
bool validAttachmentManifest(const QJsonObject &manifest);

// The copy windows and moderators may see: never carries "key".
QJsonObject publicAttachment(const QJsonObject &manifest);

// Seals (seal true) or opens chunk `index` of the attachment `manifest` describes.
// Returns the sealed chunk (plain + 16 bytes) or the plain chunk; on failure an
// empty array with ok false.
QByteArray cryptAttachmentChunk(bool seal, const QJsonObject &manifest, int index,
                                const QByteArray &data, bool &ok);

// Lower-case hex SHA-256 (64 characters).
QString sha256HexBytes(const QByteArray &data);
