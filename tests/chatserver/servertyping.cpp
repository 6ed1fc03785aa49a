// Typing reports between friends and in groups: "typing" notes who types where for a
// few seconds, "typing_get" tells the others in that conversation who is typing now.
#include "localchatserver.h"

#include <QDateTime>

bool LocalChatServer::belongsTo(const QString& uid, bool group, const QString& scope)
{
    if (!group)
        return accounts.value(uid).friends.contains(scope);
    const Group* found = groupOf(scope);
    return found && std::any_of(found->members.begin(), found->members.end(),
                                [&](const GroupMember& member) { return member.uid == uid; });
}

void LocalChatServer::addTypingOperations()
{
    // A private report is kept under the peer it is meant for, a group report under the group.
    setHandler("typing", [this](const QJsonObject& r, const QString& uid) {
        const QString scope = r.value("scope").toString();
        if (scope.isEmpty() || !r.value("active").isBool() || !r.value("group").isBool())
            return failure("invalid_input");
        const bool group = r.value("group").toBool();
        if (!belongsTo(uid, group, scope))
            return failure("forbidden");
        const QString target = group ? "g:" + scope : scope;
        if (r.value("active").toBool())
            typingTo[target].insert(uid, QDateTime::currentSecsSinceEpoch() + typingSeconds);
        else
            typingTo[target].remove(uid);
        return QJsonObject{{"ok", true}};
    });
    setHandler("typing_get", [this](const QJsonObject& r, const QString& uid) {
        const QString scope = r.value("scope").toString();
        if (scope.isEmpty() || !r.value("group").isBool())
            return failure("invalid_input");
        const bool group = r.value("group").toBool();
        if (!belongsTo(uid, group, scope))
            return failure("forbidden");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QJsonObject users;
        if (group) {
            const QHash<QString, qint64> typing = typingTo.value("g:" + scope);
            for (auto it = typing.begin(); it != typing.end(); ++it) {
                if (it.key() != uid && it.value() > now)
                    users.insert(it.key(), it.value());
            }
        } else {
            const qint64 until = typingTo.value(uid).value(scope);
            if (until > now)
                users.insert(scope, until);
        }
        return QJsonObject{{"ok", true}, {"users", users}};
    });
}
