/*
 * Builds the message lists shown to the user from the stored rows, without changing the store.
 * visibleMessages drops rows of blocked accounts and expired rows and fills in quoted text;
 * decorateMessages then folds reaction rows into the messages they target and marks favorites.
 * Messages are matched by conversation, author and id together. attachQuote searches the same
 * visible list, so only a message the user can see can be quoted.
 */
#include "conversations/visiblemessages.h"

#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

#include <QDateTime>
#include <QHash>
#include <QMap>

#include <algorithm>

namespace {

// In UTF-16 units, as QString::left counts them.
constexpr qsizetype quoteLength = 100;

// Either time can end a row, and 0 or an absent value means no limit: with disappears 0 and
// blobExpires 500 the row is gone from 500 on.
bool expired(const QJsonObject& row, qint64 now)
{
    for (const char* key : {"disappears", "blobExpires"}) {
        const qint64 at = row.value(QLatin1String(key)).toInteger();
        if (at > 0 && at <= now)
            return true;
    }
    return false;
}

// With the conversation in the key, a quote or reaction cannot reach a row of another conversation
// that has the same author and id.
QString messageKey(const QString& conversation, const QString& from, const QString& id)
{
    return conversation + QLatin1Char(':') + from + QLatin1Char(':') + id;
}

} // namespace

QString conversationScope(bool group, const QJsonObject& message, const QString& ownUid)
{
    if (group)
        return message.value("gid").toString();
    // A message to oneself has the own uid in both fields, so its conversation is the own uid.
    return message.value("from") == QJsonValue(ownUid) ? message.value("to").toString()
                                                       : message.value("from").toString();
}

// The prefix keeps a private and a group message with the same author and id from sharing one
// favorite.
QString favoriteKey(bool group, const QString& from, const QString& id)
{
    return (group ? QStringLiteral("g:") : QStringLiteral("p:")) + from + QLatin1Char(':') + id;
}

QJsonObject findMessage(const QJsonArray& rows, const MessageRef& message)
{
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        // An unset field is not the same as an empty string: the latter matches only rows where
        // that field is empty or absent.
        if ((!message.from || row.value("from").toString() == *message.from)
            && (!message.id || row.value("id").toString() == *message.id)
            && (!message.blob || row.value("attachment").toObject().value("blob").toString() == *message.blob)
            && row.value("status").toString() != QLatin1String("retracted"))
            return row;
    }
    return {};
}

// Works in two passes: the first filters rows and collects the text that may be quoted, the second
// fills in the quotes. A quote is thus resolved even if the quoted row is stored after the one
// quoting it.
QJsonArray ChatClient::visibleMessages(bool group) const
{
    // A row withdrawn while the client was away must not show before its recall is known.
    if (!recallsLoaded || !contactsLoaded || (group && !groupsLoaded))
        return {};
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QSet<QString> blockedSet = blockedUids();

    QJsonArray kept;
    QHash<QString, QString> quotable;  // conversation:author:id -> start of the text
    for (const QJsonValue& value : accountData.value(group ? "groupMessages" : "messages").toArray()) {
        QJsonObject row = value.toObject();
        // In private chats "to" is checked as well, since own messages to a blocked peer carry the
        // own uid in "from".
        if (blockedSet.contains(row.value("from").toString())
            || (!group && blockedSet.contains(row.value("to").toString())))
            continue;
        if (expired(row, now))
            continue;
        // Reaction rows go on unchanged for decorateMessages, but only after the checks above, so
        // a blocked user's reactions do not count.
        if (row.value("kind").toString() == QLatin1String("reaction")) {
            kept.append(row);
            continue;
        }
        // A stored quoteText is not shown; the second pass sets it afresh from rows that are still
        // visible.
        row.remove("quoteText");
        row.remove("authorRecovery");
        if (row.contains("attachment"))
            row.insert("attachment", publicAttachment(row.value("attachment").toObject()));
        // Withdrawn and undecryptable rows stay in the list but give no text to quotes of them.
        if (row.value("status").toString() != QLatin1String("retracted") && !row.value("undecryptable").toBool()) {
            quotable.insert(messageKey(conversationScope(group, row, uid), row.value("from").toString(),
                                       row.value("id").toString()),
                            row.value("text").toString().left(quoteLength));
        }
        kept.append(row);
    }

    for (qsizetype i = 0; i < kept.size(); ++i) {
        QJsonObject row = kept.at(i).toObject();
        const QString quoteId = row.value("quoteId").toString();
        if (quoteId.isEmpty() || row.value("kind").toString() == QLatin1String("reaction"))
            continue;
        // The field is set even when nothing is found: an empty text means the quoted message is
        // blocked, expired, withdrawn, undecryptable or absent.
        row.insert("quoteText", quotable.value(messageKey(conversationScope(group, row, uid),
                                                          row.value("quoteFrom").toString(), quoteId)));
        kept.replace(i, row);
    }
    return decorateMessages(kept, group);
}

// Replays the reactions in row order, then attaches the outcome to each message. A reaction whose
// target is not among the rows has no effect.
QJsonArray ChatClient::decorateMessages(const QJsonArray& rows, bool group) const
{
    // Target key -> reaction text -> users holding it; later messages override earlier ones.
    QHash<QString, QMap<QString, QSet<QString>>> reactions;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("kind").toString() != QLatin1String("reaction")
            || row.value("status").toString() == QLatin1String("failed"))
            continue;
        // If u1 and u2 add the same reaction and u1 later removes it, only u2 is left. Adding
        // twice counts once, as the holders are a set.
        QSet<QString>& holders =
            reactions[messageKey(conversationScope(group, row, uid), row.value("targetFrom").toString(),
                                 row.value("targetId").toString())][row.value("text").toString()];
        if (row.value("add").toBool())
            holders.insert(row.value("from").toString());
        else
            holders.remove(row.value("from").toString());
    }

    const QJsonObject favorites = accountData.value("favorites").toObject();
    QJsonArray shown;
    for (const QJsonValue& value : rows) {
        QJsonObject row = value.toObject();
        if (row.value("kind").toString() == QLatin1String("reaction"))
            continue;
        if (row.value("status").toString() != QLatin1String("retracted")) {
            const QString from = row.value("from").toString();
            const QString id = row.value("id").toString();
            const auto found = reactions.constFind(messageKey(conversationScope(group, row, uid), from, id));
            if (found != reactions.constEnd()) {
                QJsonObject held;
                for (auto it = found->constBegin(); it != found->constEnd(); ++it) {
                    // Happens when everyone who added this reaction has taken it back.
                    if (it->isEmpty())
                        continue;
                    // QSet has no stable order; sorting gives equal lists for equal reactions.
                    QStringList users(it->begin(), it->end());
                    std::sort(users.begin(), users.end());
                    held.insert(it.key(), QJsonArray::fromStringList(users));
                }
                if (!held.isEmpty())
                    row.insert("reactions", held);
            }
            row.insert("favorite", favorites.contains(favoriteKey(group, from, id)));
        }
        shown.append(row);
    }
    return shown;
}

QJsonArray ChatClient::groupMessages() const
{
    return visibleMessages(true);
}

// The payload must already hold its "gid", or "from" and "to", because the conversation is read
// from it. False means that the error was reported and the payload left unchanged.
bool ChatClient::attachQuote(QJsonObject& payload, bool group, const QString& quoteFrom, const QString& quoteId)
{
    // No quote was asked for, which counts as success.
    if (quoteFrom.isEmpty() && quoteId.isEmpty())
        return true;
    const QString conversation = conversationScope(group, payload, uid);
    for (const QJsonValue& value : visibleMessages(group)) {
        const QJsonObject row = value.toObject();
        // visibleMessages still returns withdrawn rows, so they are excluded here.
        if (row.value("from").toString() == quoteFrom && row.value("id").toString() == quoteId
            && row.value("status").toString() != QLatin1String("retracted")
            && conversationScope(group, row, uid) == conversation) {
            payload.insert("quoteFrom", quoteFrom);
            payload.insert("quoteId", quoteId);
            return true;
        }
    }
    fail(tr("引用的消息已撤回或不可见。"));
    return false;
}
