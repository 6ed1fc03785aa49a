#include "core/chatclient.h"
#include "conversations/visiblemessages.h"

bool ChatClient::retryMessage(bool group, const QString& id)
{
    QJsonObject row;
    for (const QJsonValue& value : visibleMessages(group)) {
        const QJsonObject candidate = value.toObject();
        if (candidate.value("id").toString() == id && candidate.value("from").toString() == uid
            && candidate.value("status").toString() == QLatin1String("failed")) {
            row = candidate;
            break;
        }
    }
    if (row.isEmpty())
        return false;

    // The pump republishes under the same id once the upload completes; the failed row stays until then.
    // Only a restart counts: a transfer gone, running or complete leaves the failure standing.
    if (row.contains("attachment"))
        return retryTransfer(row.value("attachment").toObject().value("blob").toString());

    const QString text = row.value("text").toString();
    const QString quoteFrom = row.value("quoteFrom").toString();
    const QString quoteId = row.value("quoteId").toString();
    const QString conversation = conversationScope(group, row, uid);
    const QJsonObject extra{{"retryOf", id}};
    if (!group)
        return sendMessage(conversation, text, quoteFrom, quoteId, extra);
    QStringList mentions;
    for (const QJsonValue& mention : row.value("mentions").toArray())
        mentions.append(mention.toString());
    return sendGroupMessage(conversation, text, quoteFrom, quoteId, mentions, extra);
}
