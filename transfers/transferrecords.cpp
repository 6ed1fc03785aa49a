#include "transfers/transferrecords.h"

#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

#include <QFile>

QString transferStagingPath(const QString& storePath, const QString& blob, bool upload)
{
    return storePath + "." + blob + (upload ? ".upload" : ".download");
}

QByteArray readStagedChunk(const QString& path, qint64 index, qint64 chunkBytes, qint64 size)
{
    const qint64 length = qMin(chunkBytes, size - index * chunkBytes) + 16;
    QFile staging(path);
    QByteArray sealed;
    if (staging.open(QIODevice::ReadOnly) && staging.seek(index * (chunkBytes + 16)))
        sealed = staging.read(length);
    return sealed.size() == length ? sealed : QByteArray();
}

QString ChatClient::transferStagingPath(const QString& blob, bool upload) const
{
    // Blob ids come from peers and the server: only the strict form may name a file.
    if (storePath.isEmpty() || !isBlobId(blob))
        return {};
    return ::transferStagingPath(storePath, blob, upload);
}

void ChatClient::storeTransfer(const QString& key, const QJsonObject& record)
{
    QJsonObject next = accountData;
    QJsonObject transfers = next.value("transfers").toObject();
    transfers.insert(key, record);
    next.insert("transfers", transfers);
    // Windows re-read on every write, even one that changed nothing; never after a failed save.
    if (saveStore(next))
        emit transfersChanged();
}
