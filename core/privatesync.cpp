#include "core/chatclient.h"

void ChatClient::syncPage()
{
    contactsInFlight = false;
}
