#include "conversations/avatars.h"

#include "core/chatclient.h"

// The cached image of the account's current avatar; a missing one is asked for.
QByteArray ChatClient::avatarBytes(const QString& userId)
{
    const QString hash = expectedAvatarHash(*this, false, userId);
    const QByteArray image = localAvatar(false, userId, hash);
    if (image.isEmpty())
        requestAvatar(false, userId, hash);
    return image;
}
