#include "core/chatclient.h"

void ChatClient::pollAvatars()
{
    if (token.isEmpty() || !contactsLoaded || avatarPollInFlight)
        return;
}
