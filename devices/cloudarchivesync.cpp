#include "core/chatclient.h"

void ChatClient::syncCloudText(bool group)
{
    if (token.isEmpty() || !recallsLoaded || (group ? groupArchiveInFlight : directArchiveInFlight))
        return;
}
