#include "core/chatclient.h"

void ChatClient::expireMessages()
{
    if (token.isEmpty())
        return;
}
