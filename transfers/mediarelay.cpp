#include "core/chatclient.h"

void ChatClient::pollMedia()
{
    if (token.isEmpty() || !contactsLoaded || relayPollInFlight)
        return;
}
