/*
 * Reports the user's own typing and polls for who is typing in the open conversation. All of it
 * depends on the conversation's "typing" option, and sending and polling also skip a conversation
 * with oneself. refreshTyping puts the reply's users in typingState, from which typingUsers reads
 * the names to show.
 */
#include "core/chatclient.h"

#include <QDateTime>

// Typing reports go only where the user switched typing on, never to oneself,
// and an active one at most every 2 seconds.
void ChatClient::sendTyping(bool group, const QString& conversationId, bool active)
{
    if (conversationId.isEmpty() || uid.isEmpty() || conversationId == uid
        || !conversationOptions(group, conversationId).value("typing").toBool())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (active) {
        // Counted in whole seconds: after a report at 100, one at 101 is dropped and one at 102
        // goes out.
        if (now - lastTypingSent < 2)
            return;
        lastTypingSent = now;
    } else {
        // Lets typing that resumes right after a stop be reported at once.
        lastTypingSent = 0;
    }
    // The outcome is ignored on purpose: a lost report is neither retried nor shown as an error.
    call({{"op", "typing"}, {"scope", conversationId}, {"group", group}, {"active", active}},
         [](const QJsonObject&) {}, [](const QString&) {});
}

QStringList ChatClient::typingUsers(bool group, const QString& conversationId) const
{
    if (conversationId.isEmpty() || group != activeConversationGroup || conversationId != activeConversation
        || !conversationOptions(group, conversationId).value("typing").toBool())
        return {};
    const QSet<QString> blockedSenders = blockedUids();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList names;
    // A JSON object walks its keys in ascending order.
    for (auto it = typingState.begin(); it != typingState.end(); ++it) {
        // Each value is the second at which the entry ends, so a name drops out without a new
        // poll: with value 50 it shows at 49 and not at 50.
        if (!blockedSenders.contains(it.key()) && now < it.value().toInteger(0))
            names.append(it.key());
    }
    return names;
}

void ChatClient::refreshTyping()
{
    if (activeConversation.isEmpty() || uid.isEmpty() || activeConversation == uid || typingInFlight)
        return;
    // Copies for the reply handler, as the active conversation can change before the answer comes.
    const bool group = activeConversationGroup;
    const QString scope = activeConversation;
    if (!conversationOptions(group, scope).value("typing").toBool())
        return;
    typingInFlight = true;
    call(
        {{"op", "typing_get"}, {"scope", scope}, {"group", group}},
        [this, group, scope](const QJsonObject& reply) {
            // Cleared ahead of the early returns below; otherwise one outdated reply would stop
            // all further polling.
            typingInFlight = false;
            // The user switched conversation meanwhile: these are someone else's typists.
            if (group != activeConversationGroup || scope != activeConversation)
                return;
            const QJsonObject users = reply.value("users").toObject();
            if (users == typingState)
                return;
            typingState = users;
            emit changed();
        },
        [this](const QString&) { typingInFlight = false; });
}
