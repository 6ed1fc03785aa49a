/*
 * Decides which attachment messages can be shown to the user and builds the rows that the windows
 * display for transfers. Lookups go through an index over the stored messages, one for direct and
 * one for group chats, which attachmentIndex rebuilds when the account data behind it has changed.
 * findAttachmentMessage adds the checks that depend on the clock, and transferRows uses it to
 * leave out transfers whose message is gone. Until contacts and recalls are loaded, both give an
 * empty result.
 */
#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <utility>

namespace {

QSet<QString> listedGroups(const QJsonArray& groups)
{
    QSet<QString> gids;
    for (const QJsonValue& value : groups)
        gids.insert(value.toObject().value("gid").toString());
    return gids;
}

} // namespace

// What a lookup needs of each stored row that the user could be shown with an attachment the
// server has numbered: the same rows as the display rows, bar expiry, which is checked per lookup.
struct ChatClient::AttachmentIndex {
    struct Shown {
        qint64 disappears = 0;
        qint64 blobExpires = 0;
        QString gid;
    };

    // Copies of the arrays the index was made from, kept so that builtFrom can compare them with
    // the current account data.
    QJsonArray stored;
    QJsonArray blocked;
    QJsonArray groups;
    // The constructor parameter has the same name, so the initialisers placed before this member
    // read the parameter and not an unset field.
    bool group = false;
    QSet<QString> gids;
    QHash<std::pair<QString, QString>, QList<Shown>> shown;  // by "from" and "id", in stored order
    // Filled before the filters in the constructor, so each key in shown has a position here too
    // and the lookup cannot fall back to a default of 0.
    QHash<std::pair<QString, QString>, qsizetype> firstStored;

    AttachmentIndex(const QJsonObject& accountData, bool group)
        : stored(accountData.value(group ? "groupMessages" : "messages").toArray())
        , blocked(accountData.value("blocked").toArray())
        , groups(group ? accountData.value("groups").toArray() : QJsonArray())
        , group(group)
    {
        gids = listedGroups(groups);
        QSet<QString> blockedSet;
        for (const QJsonValue& value : std::as_const(blocked))
            blockedSet.insert(value.toObject().value("uid").toString());
        for (qsizetype i = 0; i < stored.size(); ++i) {
            const QJsonObject row = stored.at(i).toObject();
            const std::pair<QString, QString> key{row.value("from").toString(), row.value("id").toString()};
            if (!firstStored.contains(key))
                firstStored.insert(key, i);
            // In a direct chat a block on either end hides the row; in a group only the sender
            // counts. A missing seq reads as 0 and so is treated as not yet numbered.
            if (blockedSet.contains(key.first) || (!group && blockedSet.contains(row.value("to").toString()))
                || row.value("kind").toString() == QLatin1String("reaction") || !row.contains("attachment")
                || row.value("seq").toInteger(0) < 1)
                continue;
            shown[key].append(Shown{row.value("disappears").toInteger(), row.value("blobExpires").toInteger(),
                                    row.value("gid").toString()});
        }
    }

    bool builtFrom(const QJsonObject& accountData) const
    {
        // Compares contents, so a changed message, block or group list forces a rebuild, while
        // progress written to "transfers" does not.
        return stored == accountData.value(group ? "groupMessages" : "messages").toArray()
            && blocked == accountData.value("blocked").toArray()
            && (!group || groups == accountData.value("groups").toArray());
    }
};

const ChatClient::AttachmentIndex& ChatClient::attachmentIndex(bool group) const
{
    // Slot 0 serves direct chats and slot 1 groups. The returned reference lasts only until a
    // later call replaces the same slot.
    std::shared_ptr<const AttachmentIndex>& index = attachmentIndexes[group ? 1 : 0];
    if (!index || !index->builtFrom(accountData))
        index = std::make_shared<const AttachmentIndex>(accountData, group);
    return *index;
}

QJsonObject ChatClient::findAttachmentMessage(bool group, const QString& from, const QString& id) const
{
    // Only what the user can see and the server has numbered; the stored record carries the key.
    if (!recallsLoaded || !contactsLoaded || (group && !groupsLoaded))
        return {};
    const AttachmentIndex& index = attachmentIndex(group);
    const std::pair<QString, QString> key{from, id};
    const auto found = index.shown.constFind(key);
    if (found == index.shown.constEnd())
        return {};
    // Expiry depends on the clock and not on the account data, so an index that is still current
    // can hold rows that have since run out. A time of 0 means no expiry.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const AttachmentIndex::Shown& row : *found) {
        if ((row.disappears > 0 && row.disappears <= now) || (row.blobExpires > 0 && row.blobExpires <= now))
            continue;
        // The first row that has not expired decides the result: if its group is not listed, later
        // rows are not tried.
        if (group && !index.gids.contains(row.gid))
            return {};
        return index.stored.at(index.firstStored.value(key)).toObject();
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
        // A finished upload is listed only as long as its message can be found; an unfinished one
        // may not have a message yet.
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
        // Whole chunks are counted, so the last one can overshoot. With chunks of 1000 bytes, a
        // size of 2500 and next at 3, the product 3000 is cut to 2500.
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
