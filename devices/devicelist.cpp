#include "core/chatclient.h"

void ChatClient::refreshDevices()
{
    if (token.isEmpty() || deviceListInFlight)
        return;
}
