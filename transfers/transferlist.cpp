#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

#include <QSet>

namespace {

QSet<QString> listedGroups(const QJsonArray& groups)
{
    QSet<QString> gids;
    for (const QJsonValue& value : groups)
        gids.insert(value.toObject().value("gid").toString());
    return gids;
}

} // namespace

QJsonObject ChatClient::findAttachmentMessage(bool group, const QString& from, const QString& id) const
{
    // Only what the user can see and the server has numbered; the stored record carries the key.
    const QJsonArray rows = visibleMessages(group);
    const QJsonArray stored = accountData.value(group ? "groupMessages" : "messages").toArray();
    QSet<QString> gids;
    if (group)
        gids = listedGroups(groups());
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() != from || row.value("id").toString() != id || !row.contains("attachment")
            || row.value("seq").toInteger(0) < 1)
            continue;
        if (group && !gids.contains(row.value("gid").toString()))
            return {};
        for (const QJsonValue& storedValue : stored) {
            const QJsonObject message = storedValue.toObject();
            if (message.value("from").toString() == from && message.value("id").toString() == id)
                return message;
        }
    }
    return {};
}

QJsonArray ChatClient::transferRows() const
{
    if (!contactsLoaded || !recallsLoaded)
        return {};
    QSet<QString> blockedSet;
    for (const QJsonValue& value : blocked())
        blockedSet.insert(value.toObject().value("uid").toString());
    const QSet<QString> gids = listedGroups(groups());

    QJsonArray rows;
    const QJsonObject transfers = accountData.value("transfers").toObject();
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        const QJsonObject record = it.value().toObject();
        const QJsonObject manifest = record.value("manifest").toObject();
        const bool group = record.value("group").toBool();
        const QString scope = record.value("scope").toString();
        const QString direction = record.value("direction").toString();
        if (!group && blockedSet.contains(scope))
            continue;
        if (group && !gids.contains(scope))
            continue;
        if (direction == QLatin1String("upload") && record.value("status").toString() == QLatin1String("complete")
            && findAttachmentMessage(group, uid, record.value("id").toString()).isEmpty())
            continue;
        if (direction == QLatin1String("download")
            && findAttachmentMessage(group, record.value("from").toString(), record.value("id").toString()).isEmpty())
            continue;

        QJsonObject row;
        for (const auto& [field, source] : {std::pair{"blob", "blob"}, std::pair{"name", "name"},
                                            std::pair{"kind", "kind"}, std::pair{"total", "size"}}) {
            if (manifest.contains(QLatin1String(source)))
                row.insert(QLatin1String(field), manifest.value(QLatin1String(source)));
        }
        const qint64 done = record.value("next").toInteger(0) * attachmentChunkBytes(manifest);
        row.insert("done", qMin(done, manifest.value("size").toInteger(0)));
        for (const char* field : {"group", "scope", "direction", "status", "target", "id", "error"}) {
            if (record.contains(QLatin1String(field)))
                row.insert(QLatin1String(field), record.value(QLatin1String(field)));
        }
        rows.append(row);
    }
    return rows;
}
