#include "core/chatclient.h"

void ChatClient::refreshConversationSignals()
{
    if (token.isEmpty() || !recallsLoaded)
        return;
}
