#include "core/chatclient.h"

void ChatClient::refresh()
{
    if (token.isEmpty() || contactsInFlight)
        return;
}
