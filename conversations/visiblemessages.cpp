#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

#include <QDateTime>

namespace {

bool expired(const QJsonObject& row, qint64 now)
{
    for (const char* key : {"disappears", "blobExpires"}) {
        const qint64 at = row.value(QLatin1String(key)).toInteger();
        if (at > 0 && at <= now)
            return true;
    }
    return false;
}

} // namespace

QJsonArray ChatClient::visibleMessages(bool group) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray rows;
    for (const QJsonValue& value : accountData.value(group ? "groupMessages" : "messages").toArray()) {
        QJsonObject row = value.toObject();
        if (expired(row, now) || row.value("kind").toString() == QLatin1String("reaction"))
            continue;
        if (row.value("attachment").isObject())
            row.insert("attachment", publicAttachment(row.value("attachment").toObject()));
        rows.append(row);
    }
    return rows;
}

QJsonArray ChatClient::groupMessages() const
{
    return visibleMessages(true);
}

bool ChatClient::attachQuote(QJsonObject& payload, bool group, const QString& quoteFrom, const QString& quoteId)
{
    if (quoteFrom.isEmpty() && quoteId.isEmpty())
        return true;
    const QString conversationKey = group ? "gid" : "to";
    for (const QJsonValue& value : visibleMessages(group)) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() != quoteFrom || row.value("id").toString() != quoteId
            || row.value("status").toString() == QLatin1String("retracted"))
            continue;
        const bool sameConversation = group
            ? row.value("gid").toString() == payload.value("gid").toString()
            : QSet<QString>{row.value("from").toString(), row.value("to").toString()}
                  == QSet<QString>{payload.value("from").toString(), payload.value("to").toString()};
        if (!sameConversation)
            continue;
        payload.insert("quoteFrom", quoteFrom);
        payload.insert("quoteId", quoteId);
        return true;
    }
    fail(tr("引用的消息已撤回或不可见。"));
    return false;
}
