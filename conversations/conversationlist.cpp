#include "core/chatclient.h"

#include <algorithm>

// The friends' conversations, the groups and the own conversation when shown,
// pinned first, then the newest activity, then by id. A message of someone
// else counts as unread while its arrival is above the conversation's read
// mark; a conversation marked unread by hand shows at least one.
QJsonArray ChatClient::conversationList() const
{
    if (uid.isEmpty())
        return {};
    QHash<QString, qint64> latestTime;
    QHash<QString, qint64> latestArrival;
    QHash<QString, qint64> latestIncoming;
    QHash<QString, int> unread;
    QHash<QString, QString> preview;
    const QJsonObject options = accountData.value("options").toObject();
    const auto note = [&](const QString& key, const QJsonObject& row) {
        const qint64 created = row.value("created").toInteger(0);
        if (created >= latestTime.value(key)) {
            latestTime[key] = created;
            preview[key] = row.value("text").toString();
        }
        const qint64 arrival = row.value("arrival").toInteger(0);
        latestArrival[key] = qMax(latestArrival.value(key), arrival);
        if (row.value("from").toString() == uid || row.value("status").toString() == QLatin1String("retracted"))
            return;
        latestIncoming[key] = qMax(latestIncoming.value(key), arrival);
        if (arrival > options.value(key).toObject().value("readArrival").toInteger(0))
            ++unread[key];
    };
    for (const QJsonValue& value : visibleMessages(false)) {
        const QJsonObject row = value.toObject();
        const QString from = row.value("from").toString();
        note("p:" + (from == uid ? row.value("to").toString() : from), row);
    }
    for (const QJsonValue& value : visibleMessages(true))
        note("g:" + value.toObject().value("gid").toString(), value.toObject());

    QList<QJsonObject> rows;
    const auto add = [&](bool group, const QString& id, const QString& name) {
        const QString key = (group ? "g:" : "p:") + id;
        const QJsonObject options = conversationOptions(group, id);
        int count = unread.value(key);
        if (options.value("manualUnread").toBool() && count == 0)
            count = 1;
        QJsonObject row{{"id", id},
                        {"group", group},
                        {"unread", count},
                        {"preview", preview.value(key)},
                        {"pinned", options.value("pinned").toBool()},
                        {"muted", options.value("muted").toBool()},
                        {"draft", options.value("draft").toString()},
                        {"time", latestTime.value(key)},
                        {"notifyArrival", options.value("muted").toBool() || count == 0 ? 0 : latestIncoming.value(key)},
                        {"latestArrival", latestArrival.value(key)}};
        if (group)
            row.insert("name", name);
        rows.append(row);
    };
    for (const QJsonValue& value : friends()) {
        const QString id = value.toObject().value("uid").toString();
        if (!id.isEmpty() && id != uid)
            add(false, id, QString());
    }
    for (const QJsonValue& value : groups())
        add(true, value.toObject().value("gid").toString(), value.toObject().value("name").toString());
    if (conversationOptions(false, uid).value("show").toBool())
        add(false, uid, QString());

    std::stable_sort(rows.begin(), rows.end(), [](const QJsonObject& a, const QJsonObject& b) {
        if (a.value("pinned").toBool() != b.value("pinned").toBool())
            return a.value("pinned").toBool();
        if (a.value("time").toInteger() != b.value("time").toInteger())
            return a.value("time").toInteger() > b.value("time").toInteger();
        return a.value("id").toString() < b.value("id").toString();
    });
    QJsonArray list;
    for (const QJsonObject& row : rows)
        list.append(row);
    return list;
}
