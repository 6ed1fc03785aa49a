#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

#include <algorithm>

namespace {

constexpr qsizetype reactionBytes = 32;

} // namespace

// A reaction is a message of its own, sent like any other, that the display rows
// fold into the visible, non-retracted message it aims at.
bool ChatClient::sendReaction(bool group, const QString& conversationId, const QString& targetFrom,
                              const QString& targetId, const QString& reaction, bool add)
{
    // The emoji is sent as picked: measured and sent untrimmed.
    if (reaction.trimmed().isEmpty() || reaction.toUtf8().size() > reactionBytes)
        return false;
    const QJsonArray rows = visibleMessages(group);
    const bool visible = std::any_of(rows.begin(), rows.end(), [&](const QJsonValue& value) {
        const QJsonObject row = value.toObject();
        return conversationScope(group, row, uid) == conversationId && row.value("from").toString() == targetFrom
            && row.value("id").toString() == targetId
            && row.value("status").toString() != QLatin1String("retracted");
    });
    if (!visible)
        return false;
    const QJsonObject extra{{"kind", "reaction"}, {"add", add}, {"targetFrom", targetFrom}, {"targetId", targetId}};
    if (group)
        return sendGroupMessage(conversationId, reaction, QString(), QString(), {}, extra);
    return sendMessage(conversationId, reaction, QString(), QString(), extra);
}
