#include "core/chatclient.h"

void ChatClient::refreshConversationSignals()
{
    if (token.isEmpty() || !recallsLoaded)
        return;
}

void ChatClient::refreshTyping()
{
    if (token.isEmpty() || activeConversation.isEmpty() || typingInFlight)
        return;
}
