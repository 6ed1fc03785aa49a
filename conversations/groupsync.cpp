#include "core/chatclient.h"

// The group-poll flag covers the message sync that an accepted list starts; with no
// group messages fetched yet, that sync ends at once.
void ChatClient::syncGroups()
{
    groupsInFlight = false;
}
