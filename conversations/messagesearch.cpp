/*
 * Filters the visible private and group rows by text, time span, type and favorite mark, all of
 * which must hold. Each hit is a copy tagged with its group flag and conversation scope; the
 * stored rows stay as they are.
 */
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

namespace {

bool kindMatches(const QJsonObject& row, const QString& kind)
{
    if (kind.isEmpty())
        return true;
    // A row without a type counts as text. Asking for image also finds gif, but not the reverse.
    const QString type = row.value("type").toString(QStringLiteral("text"));
    return type == kind || (kind == QLatin1String("image") && type == QLatin1String("gif"));
}

} // namespace

// Local only: the rows this device keeps, private first, then groups.
QJsonArray ChatClient::searchMessages(const QString& query, qint64 from, qint64 to, bool favoritesOnly,
                                      const QString& kind) const
{
    QJsonArray found;
    for (const bool group : {false, true}) {
        for (const QJsonValue& value : visibleMessages(group)) {
            QJsonObject row = value.toObject();
            const qint64 created = row.value("created").toInteger(0);
            // Zero leaves a time bound open, and both ends are included: 100 to 200 keeps rows
            // created at 100 and at 200. An empty query matches any text.
            if (row.value("status").toString() == QLatin1String("retracted") || row.value("undecryptable").toBool()
                || !row.value("text").toString().contains(query, Qt::CaseInsensitive)
                || (from != 0 && created < from) || (to != 0 && created > to) || !kindMatches(row, kind)
                || (favoritesOnly && !row.value("favorite").toBool(false)))
                continue;
            row.insert("group", group);
            row.insert("scope", conversationScope(group, row, uid));
            found.append(row);
        }
    }
    return found;
}
