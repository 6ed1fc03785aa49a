// Typing reports between friends: "typing" notes who types to whom for a few
// seconds, "typing_get" tells a peer who is typing to them now.
#include "localchatserver.h"

#include <QDateTime>

namespace {
constexpr qint64 typingSeconds = 6;
}

void LocalChatServer::addTypingOperations()
{
    setHandler("typing", [this](const QJsonObject& r, const QString& uid) {
        const QString scope = r.value("scope").toString();
        if (scope.isEmpty() || !r.value("active").isBool() || !r.value("group").isBool())
            return failure("invalid_input");
        if (r.value("group").toBool() || !accounts.value(uid).friends.contains(scope))
            return failure("forbidden");
        if (r.value("active").toBool())
            typingTo[scope].insert(uid, QDateTime::currentSecsSinceEpoch() + typingSeconds);
        else
            typingTo[scope].remove(uid);
        return QJsonObject{{"ok", true}};
    });
    setHandler("typing_get", [this](const QJsonObject& r, const QString& uid) {
        const QString scope = r.value("scope").toString();
        if (scope.isEmpty() || !r.value("group").isBool())
            return failure("invalid_input");
        QJsonObject users;
        const qint64 until = typingTo.value(uid).value(scope);
        if (!r.value("group").toBool() && until > QDateTime::currentSecsSinceEpoch())
            users.insert(scope, until);
        return QJsonObject{{"ok", true}, {"users", users}};
    });
}
