#include "core/chatclient.h"

void ChatClient::markRead(bool group, const QString& conversationId)
{
    if (uid.isEmpty() || conversationId.isEmpty())
        return;
    qint64 newestSeq = 0;
    qint64 newestArrival = 0;
    for (const QJsonValue& value : accountData.value(group ? "groupMessages" : "messages").toArray()) {
        const QJsonObject row = value.toObject();
        const QString from = row.value("from").toString();
        const bool inConversation = group ? row.value("gid").toString() == conversationId
                                          : (from == conversationId && row.value("to").toString() == uid)
                                                || (from == uid && row.value("to").toString() == conversationId);
        if (!inConversation)
            continue;
        newestSeq = qMax(newestSeq, row.value("seq").toInteger(0));
        newestArrival = qMax(newestArrival, row.value("arrival").toInteger(0));
    }
    const QString key = (group ? "g:" : "p:") + conversationId;
    QJsonObject options = accountData.value("options").toObject();
    QJsonObject entry = options.value(key).toObject();
    const QJsonObject before = entry;
    if (newestSeq > entry.value("readThrough").toInteger(0))
        entry.insert("readThrough", newestSeq);
    if (newestArrival > entry.value("readArrival").toInteger(0))
        entry.insert("readArrival", newestArrival);
    entry.remove("manualUnread");
    if (entry == before)
        return;
    options.insert(key, entry);
    QJsonObject next = accountData;
    next.insert("options", options);
    saveStore(next);
}

void ChatClient::setActiveConversation(bool group, const QString& conversationId)
{
    const QString key = conversationId.isEmpty() ? QString() : (group ? "g:" : "p:") + conversationId;
    if (key == activeConversation)
        return;
    if (!activeConversation.isEmpty() && lastTypingSent != 0)
        sendTyping(activeConversation.startsWith(QLatin1String("g:")), activeConversation.mid(2), false);
    activeConversation = key;
    lastTypingSent = 0;
    typingState = {};
    if (!conversationId.isEmpty())
        markRead(group, conversationId);
}
