#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The conversation a stored message belongs to: the group for a group message; for a
// private message the peer (its "to" when the own account wrote it, else its "from").
QString conversationScope(bool group, const QJsonObject& message, const QString& ownUid);
// The key of a message in the store's "favorites": "g:" or "p:", author, ":", id.
QString favoriteKey(bool group, const QString& from, const QString& id);

// A message that a window still refers to; a field left unset matches any row.
struct MessageRef {
    std::optional<QString> from = std::nullopt;
    std::optional<QString> id = std::nullopt;
    std::optional<QString> blob = std::nullopt;  // of its attachment
};
// The first row of rows that is the message named, unless withdrawn; an empty object
// when there is none.
QJsonObject findMessage(const QJsonArray& rows, const MessageRef& message);
