#include "core/chatclient.h"

void ChatClient::syncGroups()
{
    if (token.isEmpty() || !groupsLoaded)
        return;
}
