#include "core/chatclient.h"

void ChatClient::pruneStrangerInbox()
{
    if (token.isEmpty())
        return;
}

void ChatClient::refreshStrangers()
{
    if (token.isEmpty() || !contactsLoaded || strangersInFlight)
        return;
}
