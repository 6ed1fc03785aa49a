#include "core/chatclient.h"

#include <algorithm>

// The friends' conversations, the groups and the own conversation when shown,
// pinned first, then the newest activity, then by id. Unread counts and
// notification marks come with the unread counting.
QJsonArray ChatClient::conversationList() const
{
    if (uid.isEmpty())
        return {};
    QHash<QString, qint64> latestTime;
    QHash<QString, qint64> latestArrival;
    const auto note = [&](const QString& key, const QJsonObject& row) {
        latestTime[key] = qMax(latestTime.value(key), row.value("created").toInteger(0));
        latestArrival[key] = qMax(latestArrival.value(key), row.value("arrival").toInteger(0));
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
        QJsonObject row{{"id", id},
                        {"group", group},
                        {"unread", 0},
                        {"pinned", options.value("pinned").toBool()},
                        {"muted", options.value("muted").toBool()},
                        {"draft", options.value("draft").toString()},
                        {"time", latestTime.value(key)},
                        {"notifyArrival", 0},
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
