#pragma once

#include <QJsonObject>
#include <QString>

// The conversation a stored message belongs to: the group for a group message; for a
// private message the peer (its "to" when the own account wrote it, else its "from").
QString conversationScope(bool group, const QJsonObject& message, const QString& ownUid);
// The key of a message in the store's "favorites": "g:" or "p:", author, ":", id.
QString favoriteKey(bool group, const QString& from, const QString& id);
