#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

#include <algorithm>

// Favourites stay on this account's devices: a member of the store's "favorites".
void ChatClient::setFavorite(bool group, const QString& from, const QString& id, bool on)
{
    const QJsonArray rows = visibleMessages(group);
    const bool visible = std::any_of(rows.begin(), rows.end(), [&](const QJsonValue& value) {
        const QJsonObject row = value.toObject();
        return row.value("from").toString() == from && row.value("id").toString() == id
            && row.value("status").toString() != QLatin1String("retracted");
    });
    if (!visible)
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
