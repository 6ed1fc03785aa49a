/*
 * Holds envelopes from unverified devices in the account data's "deferred" list and moves them
 * into the message lists once they can be opened. A release works on a copy of the account data:
 * each item is dropped, kept for a later pass, or opened and placed by "seq", and the copy is
 * saved only if it differs. A separate recount applies the same drop and verification tests
 * without opening anything, and caches per-conversation sender counts. The two query methods read
 * that cache, so they are only as fresh as the last recount.
 */
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "core/privatesync.h"
#include "core/accountnames.h"
#include "devices/deviceenvelopes.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// One message list held for a whole release: the rows, the authors and ids they hold among
// the ids being released, and the highest "seq" up to each row, which rises monotonically, so the place of a new row (before
// the first row with a greater "seq") is found by binary search.
struct HeldRows {
    QJsonArray rows;
    // Covers only the ids passed to the constructor plus inserted rows, so contains() cannot
    // answer for other ids.
    QSet<std::pair<QJsonValue, QJsonValue>> keys;
    QList<qint64> ceiling;
    bool changed = false;

    HeldRows() = default;
    HeldRows(const QJsonArray& stored, const QSet<QJsonValue>& ids)
        : rows(stored)
    {
        ceiling.reserve(rows.size());
        qint64 highest = std::numeric_limits<qint64>::min();
        for (const QJsonValue& value : stored) {
            const QJsonObject row = value.toObject();
            const QJsonValue id = row.value("id");
            if (ids.contains(id))
                keys.insert({row.value("from"), id});
            // A row without "seq" counts as 0. Stored rows need not be sorted: seqs 1, 5, 3, 7
            // give ceilings 1, 5, 5, 7.
            highest = std::max(highest, row.value("seq").toInteger(0));
            ceiling.append(highest);
        }
    }

    bool contains(const QJsonObject& row) const { return keys.contains({row.value("from"), row.value("id")}); }

    void insert(const QJsonObject& row)
    {
        const qint64 seq = row.value("seq").toInteger(0);
        // Equal seqs go after the rows already there. With ceilings 1, 5, 5, 7, seq 4 lands at
        // index 1 and seq 5 at index 3.
        const qsizetype at = std::upper_bound(ceiling.cbegin(), ceiling.cend(), seq) - ceiling.cbegin();
        rows.insert(at, row);
        // Every row before it is at most seq and every row after it above: the ceiling gains seq here.
        ceiling.insert(at, seq);
        keys.insert({row.value("from"), row.value("id")});
        changed = true;
    }
};

} // namespace

QSet<QString> ChatClient::blockedUids() const
{
    QSet<QString> uids;
    for (const QJsonValue& entry : blocked())
        uids.insert(entry.toObject().value("uid").toString());
    return uids;
}

// Items that fail to open or still come from an unverified device stay in the list, so calling
// this again later retries them.
void ChatClient::releaseDeferred()
{
    QJsonObject next = accountData;
    QJsonArray deferred = next.value("deferred").toArray();
    // Until both flags are set nothing is dropped or opened, and the items wait for another call.
    if (deferred.isEmpty() || !recallsLoaded || !contactsLoaded)
        return;
    const QSet<QString> blockedSet = blockedUids();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject pins = next.value("pins").toObject();
    // This device's keys, derived once for the whole release.
    EnvelopeKeys ownKeys(deviceSecret);
    // Lists are loaded on first use and written back after the loop, so until then "next" does not
    // show the rows opened here.
    QHash<QString, HeldRows> held;
    // An opened message carries its envelope's id, so only rows with one of these can match.
    QSet<QJsonValue> ids;
    for (const QJsonValue& item : std::as_const(deferred))
        ids.insert(item.toObject().value("id"));

    qsizetype index = 0;
    while (index < deferred.size()) {
        const QJsonObject item = deferred.at(index).toObject();
        const QString kind = item.value("kind").toString();
        const QString from = item.value("from").toString();
        const qint64 disappears = item.value("disappears").toInteger(0);
        // A "disappears" of 0 or less means no expiry; a time equal to now has already expired.
        const bool expired = disappears > 0 && disappears <= now;
        if (blockedSet.contains(from) || expired || isWithdrawn(next, kind, item)
            || (kind == QLatin1String("private") && blockedSet.contains(item.value("to").toString()))) {
            // Removal shifts the following item into this index, so only the branches that keep an
            // item advance it.
            deferred.removeAt(index);
            continue;
        }
        // A pinned key takes precedence over the one the item carries; recountDeferred() must
        // choose the same way or its counts would not match what is released.
        const QString senderKey = pins.contains(from) ? pins.value(from).toString() : item.value("key").toString();
        if (isFromUnverifiedDevice(item, senderKey, ownKeys.ownPublicKey())) {
            ++index;
            continue;
        }
        QJsonObject opened = openDeviceEnvelope(item, senderKey, &ownKeys);
        if (opened.isEmpty()) {
            ++index;
            continue;
        }
        // The position comes from the envelope's "seq", so it must be set before the row is
        // inserted.
        opened.insert("seq", item.value("seq"));
        opened.insert("created", item.value("created"));
        opened.insert("status", from == uid ? "accepted" : "received");
        const QString listName = kind == QLatin1String("group") ? "groupMessages" : "messages";
        auto rows = held.find(listName);
        if (rows == held.end())
            rows = held.insert(listName, HeldRows(next.value(listName).toArray(), ids));
        if (!rows->contains(opened)) {
            // Stamped before the insert because the list stores its own copy of the row.
            stampArrival(next, opened);
            rows->insert(opened);
        }
        // Also reached for a message already in the list: the duplicate leaves the deferred items
        // without adding a second row.
        deferred.removeAt(index);
    }
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        // Replaces the whole list, so any change made to that list in "next" during the loop would
        // be lost.
        if (it->changed)
            next.insert(it.key(), it->rows);
    }
    next.insert("deferred", deferred);
    if (next != accountData)
        saveStore(next);
}

namespace {

QString conversationKey(bool group, const QString& conversationId)
{
    // The prefix keeps a group and a person with the same id apart, as "g:42" and "p:42".
    return (group ? QStringLiteral("g:") : QStringLiteral("p:")) + conversationId;
}

} // namespace

QJsonArray ChatClient::deferredSenders(bool group, const QString& conversationId) const
{
    // A conversation with nothing counted yields an empty array.
    return deferredByConversation.value(conversationKey(group, conversationId));
}

int ChatClient::deferredCount(bool group, const QString& conversationId) const
{
    int count = 0;
    for (const QJsonValue& row : deferredSenders(group, conversationId))
        count += row.toObject().value("count").toInt();
    return count;
}

// Counts what the user can still release by verifying a device: the items a release
// would drop, and those whose device is verified already, wait for nobody.
bool ChatClient::recountDeferred()
{
    // Returns true only when the cached counts changed, so a caller can tell whether there is
    // anything new to show.
    const QJsonArray deferred = accountData.value("deferred").toArray();
    if (deferred.isEmpty() || uid.isEmpty()) {
        if (deferredByConversation.isEmpty())
            return false;
        deferredByConversation.clear();
        return true;
    }
    const QSet<QString> blockedSet = blockedUids();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject pins = accountData.value("pins").toObject();
    const QString ownKey = devicePublicKey();
    // Conversation key -> senders in the order first held, with their counts.
    QHash<QString, QList<std::pair<QString, int>>> held;
    for (const QJsonValue& value : deferred) {
        const QJsonObject item = value.toObject();
        const QString kind = item.value("kind").toString();
        const QString from = item.value("from").toString();
        const bool group = kind == QLatin1String("group");
        const QString to = item.value("to").toString();
        const qint64 disappears = item.value("disappears").toInteger(0);
        if (from.isEmpty() || blockedSet.contains(from) || (!group && blockedSet.contains(to))
            || (disappears > 0 && disappears <= now) || isWithdrawn(accountData, kind, item))
            continue;
        const QString senderKey = pins.contains(from) ? pins.value(from).toString() : item.value("key").toString();
        if (!isFromUnverifiedDevice(item, senderKey, ownKey))
            continue;
        // A private conversation is keyed by the other party: for user A, both A to B and B to A
        // count under "p:B".
        const QString conversation = group ? item.value("gid").toString() : (from == uid ? to : from);
        QList<std::pair<QString, int>>& senders = held[conversationKey(group, conversation)];
        const auto found = std::find_if(senders.begin(), senders.end(),
                                        [&](const std::pair<QString, int>& sender) { return sender.first == from; });
        if (found == senders.end())
            senders.append({from, 1});
        else
            ++found->second;
    }
    QHash<QString, QJsonArray> counted;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        QJsonArray rows;
        for (const auto& [sender, count] : it.value())
            rows.append(QJsonObject{{"uid", sender}, {"shownUid", shownUid(accountData, uid, sender)}, {"count", count}});
        counted.insert(it.key(), rows);
    }
    // Sender order is part of the comparison, so a new order with equal counts is also a change.
    if (counted == deferredByConversation)
        return false;
    deferredByConversation = counted;
    return true;
}
