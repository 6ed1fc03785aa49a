#pragma once

#include <QByteArray>
#include <QString>

// The staging file of a transfer beside the account store: named by the blob id,
// never by the transfer key, so "local-" downloads share the ".download" name.
QString transferStagingPath(const QString& storePath, const QString& blob, bool upload);

// Chunk index of a sealed upload staging file (each chunk 16 bytes longer than its plain
// part of size); empty when the file does not hold it whole.
QByteArray readStagedChunk(const QString& path, qint64 index, qint64 chunkBytes, qint64 size);
