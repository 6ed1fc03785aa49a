/*
 * Keeps the read marks of each conversation and tracks which one is open. Opening a conversation
 * ends the typing report in the old one, switches the active state and then marks the new one
 * read. The marks share an options entry with settings such as muting, which markRead carries over
 * unchanged.
 */
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

// Raises the read marks to the newest visible message and clears "mark as unread";
// an unchanged conversation costs no write and no changed().
void ChatClient::markRead(bool group, const QString& conversationId)
{
    if (uid.isEmpty() || conversationId.isEmpty())
        return;
    const QJsonObject options = conversationOptions(group, conversationId);
    const qint64 storedThrough = options.value("readThrough").toInteger();
    const qint64 storedArrival = options.value("readArrival").toInteger();
    // Starting from the stored marks means they can only rise, even when newer rows have since
    // disappeared.
    qint64 readThrough = storedThrough;
    qint64 readArrival = storedArrival;
    for (const QJsonValue& value : visibleMessages(group)) {
        const QJsonObject row = value.toObject();
        if (conversationScope(group, row, uid) != conversationId)
            continue;
        // The two maxima are independent: rows with seq 8, arrival 3 and seq 5, arrival 6 give
        // readThrough 8 and readArrival 6.
        readThrough = qMax(readThrough, row.value("seq").toInteger());
        readArrival = qMax(readArrival, row.value("arrival").toInteger());
    }
    if (readThrough == storedThrough && readArrival == storedArrival && !options.value("manualUnread").toBool())
        return;
    QJsonObject entry = options;
    entry.insert("readArrival", readArrival);
    entry.insert("readThrough", readThrough);
    entry.insert("manualUnread", false);
    QJsonObject allOptions = accountData.value("options").toObject();
    allOptions.insert((group ? QStringLiteral("g:") : QStringLiteral("p:")) + conversationId, entry);
    QJsonObject next = accountData;
    next.insert("options", allOptions);
    saveStore(next);
}

void ChatClient::setActiveConversation(bool group, const QString& conversationId)
{
    // Selecting the open conversation again does not mark it read; messages that arrive while it
    // is open need their own markRead call.
    if (group == activeConversationGroup && conversationId == activeConversation)
        return;
    // The peer would otherwise see us typing until the report runs out.
    if (!activeConversation.isEmpty() && lastTypingSent != 0)
        sendTyping(activeConversationGroup, activeConversation, false);
    activeConversationGroup = group;
    activeConversation = conversationId;
    // The typing state belonged to the conversation just left.
    lastTypingSent = 0;
    typingState = {};
    if (!conversationId.isEmpty())
        markRead(group, conversationId);
}
