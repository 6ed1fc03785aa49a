#include "core/chatclient.h"

void ChatClient::grantCloudText()
{
    if (token.isEmpty() || grantInFlight || !recallsLoaded)
        return;
}
