#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

QString ChatClient::transferStagingPath(const QString& blob, bool upload) const
{
    // Blob ids come from peers and the server: only the strict form may name a file.
    if (storePath.isEmpty() || !isBlobId(blob))
        return {};
    return storePath + "." + blob + (upload ? ".upload" : ".download");
}
