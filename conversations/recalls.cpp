#include "conversations/recalls.h"

#include "core/chatclient.h"

#include <QJsonArray>
#include <QJsonDocument>

QString recallKey(const QString& kind, const QString& from, const QString& id)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{kind, from, id}).toJson(QJsonDocument::Compact));
}

QString messageRecallKey(const QString& kind, const QJsonObject& message)
{
    return recallKey(kind, message.value("from").toString(), message.value("id").toString());
}

bool isWithdrawn(const QJsonObject& accountData, const QString& kind, const QJsonObject& message)
{
    // Asked once per synced message: skip building the key while nothing was withdrawn.
    const QJsonObject withdrawn = accountData.value("withdrawn").toObject();
    return !withdrawn.isEmpty() && withdrawn.contains(messageRecallKey(kind, message));
}

QJsonObject retractedCopy(const QJsonObject& message)
{
    QJsonObject copy{{"status", "retracted"}, {"text", ""}};
    for (const char* key : {"id", "v", "to", "from", "gid", "epoch", "seq", "created", "disappears"}) {
        if (message.contains(QLatin1String(key)))
            copy.insert(QLatin1String(key), message.value(QLatin1String(key)));
    }
    return copy;
}

void applyRecall(QJsonObject& accountData, const QJsonObject& event, const QString& ownUid)
{
    const QString kind = event.value("kind").toString();
    const QJsonValue from = event.value("from");
    const QJsonValue id = event.value("id");
    QJsonObject withdrawn = accountData.value("withdrawn").toObject();
    withdrawn.insert(messageRecallKey(kind, event), true);
    accountData.insert("withdrawn", withdrawn);

    const QString rowsKey = kind == QLatin1String("group") ? "groupMessages" : "messages";
    if (accountData.contains(rowsKey)) {
        QJsonArray rows = accountData.value(rowsKey).toArray();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const QJsonObject row = rows.at(i).toObject();
            if (row.value("from") == from && row.value("id") == id)
                rows.replace(i, retractedCopy(row));
        }
        accountData.insert(rowsKey, rows);
    }

    const auto removeWhere = [&accountData](const QString& list, const std::function<bool(const QJsonObject&)>& match) {
        if (!accountData.contains(list))
            return;
        QJsonArray kept;
        for (const QJsonValue& value : accountData.value(list).toArray()) {
            if (!match(value.toObject()))
                kept.append(value);
        }
        accountData.insert(list, kept);
    };
    removeWhere("deferred", [&](const QJsonObject& item) {
        return item.value("kind").toString() == kind && item.value("from") == from && item.value("id") == id;
    });
    if (from.toString() == ownUid) {
        removeWhere(kind == QLatin1String("group") ? "groupOutbox" : "outbox",
                    [&](const QJsonObject& item) { return item.value("id") == id; });
    }
}

void ChatClient::refreshRecalls()
{
    if (recallsInFlight || uid.isEmpty())
        return;
    recallsInFlight = true;
    const qint64 after = accountData.value("recallAfter").toInteger(0);
    call(
        {{"op", "recalls"}, {"after", after}},
        [this, after](const QJsonObject& reply) {
            if (!reply.value("events").isArray()) {
                recallsInFlight = false;
                failRepeated(QStringLiteral("recalls page"), tr("撤回记录格式错误。"));
                return;
            }
            QJsonObject next = accountData;
            qint64 last = after;
            for (const QJsonValue& value : reply.value("events").toArray()) {
                const QJsonObject event = value.toObject();
                const qint64 seq = event.value("seq").toInteger(0);
                const QString kind = event.value("kind").toString();
                if (seq <= last || (kind != QLatin1String("private") && kind != QLatin1String("group"))
                    || event.value("from").toString().isEmpty() || event.value("id").toString().isEmpty()) {
                    recallsInFlight = false;
                    failRepeated(QStringLiteral("recalls page"), tr("撤回记录无效。"));
                    return;
                }
                applyRecall(next, event, uid);
                last = seq;
            }
            next.insert("recallAfter", last);
            const bool saved = saveStore(next);
            recallsInFlight = false;
            if (!saved)
                return;
            repeatedPollFailures.remove(QStringLiteral("recalls page"));
            if (reply.value("more").toBool() && last > after) {
                refreshRecalls();
                return;
            }
            if (!recallsLoaded) {
                recallsLoaded = true;
                emit changed();
            }
            releaseDeferred();
        },
        [this](const QString& code) {
            recallsInFlight = false;
            if ((code == "unknown_operation" || code == "invalid_input") && !accountData.contains("recallAfter")
                && !recallsLoaded) {
                recallsLoaded = true;
                emit changed();
            }
        });
}
