#include "core/chatclient.h"

// No picture is cached on this device yet: every avatar is drawn from the name.
QByteArray ChatClient::avatarBytes(const QString&)
{
    return {};
}
