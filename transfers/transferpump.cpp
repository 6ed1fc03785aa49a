#include "core/chatclient.h"

void ChatClient::pumpTransfers()
{
    if (pumpInFlight || token.isEmpty() || !contactsLoaded || !recallsLoaded)
        return;
}
