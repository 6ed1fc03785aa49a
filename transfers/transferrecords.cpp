#include "core/chatclient.h"

QString ChatClient::transferStagingPath(const QString& blob, bool upload) const
{
    return storePath + "." + blob + (upload ? ".upload" : ".download");
}
