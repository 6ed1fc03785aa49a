#include "core/chatclient.h"

#include <QDateTime>

void ChatClient::sendTyping(bool group, const QString& conversationId, bool active)
{
    if (conversationId.isEmpty() || uid.isEmpty() || conversationId == uid
        || !conversationOptions(group, conversationId).value("typing").toBool(false))
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (active) {
        if (now - lastTypingSent < 2)
            return;
        lastTypingSent = now;
    } else {
        lastTypingSent = 0;
    }
    call({{"op", "typing"}, {"scope", conversationId}, {"group", group}, {"active", active}},
         [](const QJsonObject&) {}, [](const QString&) {});
}

QStringList ChatClient::typingUsers(bool group, const QString& conversationId) const
{
    const QString key = (group ? "g:" : "p:") + conversationId;
    if (conversationId.isEmpty() || key != activeConversation
        || !conversationOptions(group, conversationId).value("typing").toBool(false))
        return {};
    const QSet<QString> blockedSenders = blockedUids();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList names;
    for (auto it = typingState.begin(); it != typingState.end(); ++it) {
        if (!blockedSenders.contains(it.key()) && now < it.value().toInteger(0))
            names.append(it.key());
    }
    return names;
}

void ChatClient::refreshTyping()
{
    if (token.isEmpty() || activeConversation.isEmpty() || typingInFlight)
        return;
    const bool group = activeConversation.startsWith(QLatin1String("g:"));
    const QString scope = activeConversation.mid(2);
    if (scope == uid || !conversationOptions(group, scope).value("typing").toBool(false))
        return;
    typingInFlight = true;
    const QString askedFor = activeConversation;
    call(
        {{"op", "typing_get"}, {"scope", scope}, {"group", group}},
        [this, askedFor](const QJsonObject& reply) {
            typingInFlight = false;
            if (askedFor != activeConversation)
                return;
            const QJsonObject users = reply.value("users").toObject();
            if (users == typingState)
                return;
            typingState = users;
            emit changed();
        },
        [this](const QString&) { typingInFlight = false; });
}
