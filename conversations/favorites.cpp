#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

// Favourites stay on this account's devices: a member of the store's "favorites".
void ChatClient::setFavorite(bool group, const QString& from, const QString& id, bool on)
{
    if (findMessage(visibleMessages(group), {from, id}).isEmpty())
        return;
    QJsonObject next = accountData;
    QJsonObject favorites = next.value("favorites").toObject();
    if (on)
        favorites.insert(favoriteKey(group, from, id), true);
    else
        favorites.remove(favoriteKey(group, from, id));
    next.insert("favorites", favorites);
    saveStore(next);
}
