#include "core/chatclient.h"

void ChatClient::releaseDeferred()
{
    if (uid.isEmpty())
        return;
}
