#include "transfers/transferrecords.h"

#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

QString transferStagingPath(const QString& storePath, const QString& blob, bool upload)
{
    return storePath + "." + blob + (upload ? ".upload" : ".download");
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
