/*
 * Pulls group messages page by page and merges them into the account store. A request carries the
 * stored cursor, the reply is worked into copies of the store's arrays, and a single saveStore
 * writes rows, deferred items, outbox, pins and cursor together, so the cursor cannot get ahead of
 * its messages. As long as the server reports more and the cursor moved, the next page is
 * requested; after the last one flushGroups runs.
 */
#include "conversations/grouplist.h"
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "core/privatesync.h"

// Does not raise groupsInFlight itself; it only clears the flag when the call fails, and
// groupSyncPage takes over from there.
void ChatClient::syncGroups()
{
    const qint64 after = accountData.value("groupAfter").toInteger(0);
    call({{"op", "group_sync"}, {"after", after}},
         [this, after](const QJsonObject& reply) { groupSyncPage(reply, after); },
         [this](const QString&) { groupsInFlight = false; });
}

// A page is taken whole or not at all: an item out of order or without its identity
// refuses everything before it too. A copy that does not open is kept as a placeholder.
void ChatClient::groupSyncPage(const QJsonObject& reply, qint64 after)
{
    // Everything below works on copies. A return before saveStore leaves accountData, cursor
    // included, as it was, so the next sync asks for the same page again.
    QJsonObject next = accountData;
    QJsonObject pins = next.value("pins").toObject();
    QJsonArray rows = next.value("groupMessages").toArray();
    QJsonArray outbox = next.value("groupOutbox").toArray();
    QJsonArray deferred = next.value("deferred").toArray();
    const QSet<QString> blockedSet = uidSet(blocked());
    const auto refuse = [this](const QString& reason) {
        groupsInFlight = false;
        failRepeated(QStringLiteral("group_sync page"), reason);
    };
    if (!reply.value("messages").isArray())
        return refuse(tr("群消息页格式错误。"));

    // (gid, from, id) -> row index, so that a long history is not scanned for every item.
    QHash<QString, qsizetype> stored;
    // Ids are the senders' own, so the same id may occur under another sender or in another group.
    const auto identity = [](const QJsonObject& row) {
        return row.value("gid").toString() + QLatin1Char('\n') + row.value("from").toString() + QLatin1Char('\n')
            + row.value("id").toString();
    };
    // Walked backwards because insert overwrites: if rows 2 and 7 share an identity, 7 goes in
    // first and 2 replaces it, so the earliest row wins.
    for (qsizetype i = rows.size() - 1; i >= 0; --i)
        stored.insert(identity(rows.at(i).toObject()), i);

    qint64 last = after;
    int undecryptableCount = 0;
    for (const QJsonValue& value : reply.value("messages").toArray()) {
        QJsonObject item = value.toObject();
        const qint64 seq = item.value("seq").toInteger(0);
        const qint64 epoch = item.value("epoch").toInteger(0);
        const QString from = item.value("from").toString();
        const QString gid = item.value("gid").toString();
        // Sequence numbers must rise strictly but may have gaps: after 40, the items 41 and 43
        // pass, while 41 followed by 41 refuses the page. A missing number reads as 0 and fails
        // here too.
        if (seq <= last || gid.isEmpty() || epoch < 1 || from.isEmpty())
            return refuse(tr("群消息序号或身份无效。"));
        // The cursor still moves past a blocked sender's message, so unblocking later does not
        // bring it back through this sync.
        if (blockedSet.contains(from)) {
            last = seq;
            continue;
        }
        const QString key = item.value("key").toString();
        // The account's own messages must also carry its current public key; a matching pin alone
        // is not enough for them.
        if (!pinIdentityKey(pins, from, key) || (from == uid && key != accountPublicKey))
            return refuse(tr("群消息发送方公钥发生变化。"));
        item.insert("to", uid);

        QJsonObject row;
        QString status;
        bool undecryptable = false;
        // Checked before decryption and deferral, so a message recalled before it arrived is
        // stored without its text.
        if (item.value("withdrawn").toBool() || isWithdrawn(next, "group", item)) {
            row = retractedCopy(item);
            status = QStringLiteral("retracted");
        } else if (isFromUnverifiedDevice(item, key)) {
            // The deferred list holds private and group items alike; RecallPass tells them apart
            // by this kind.
            item.insert("kind", "group");
            deferred.append(item);
            last = seq;
            continue;
        } else {
            row = openDeviceEnvelope(item, key);
            // One copy that does not open must not hold back every later message.
            if (row.isEmpty()) {
                row = undecryptableCopy(value.toObject(), true);
                undecryptable = true;
            }
            status = from == uid ? QStringLiteral("accepted") : QStringLiteral("received");
        }
        row.insert("status", status);
        row.insert("seq", seq);
        row.insert("created", item.value("created"));
        if (item.contains("disappears"))
            row.insert("disappears", item.value("disappears"));

        // The group and sender come from the delivered item, the id from the row built out of it.
        const QString rowIdentity = identity(QJsonObject{{"gid", gid}, {"from", from}, {"id", row.value("id")}});
        const auto found = stored.constFind(rowIdentity);
        if (undecryptable) {
            // A copy already stored under this id keeps its text; the bad one is only noted.
            if (found == stored.constEnd()) {
                stampArrival(next, row);
                // The size before the append is the index the new row gets: with 5 rows stored it
                // lands at 5. Recording it also catches a repeat later in the same page.
                stored.insert(rowIdentity, rows.size());
                rows.append(row);
            }
            ++undecryptableCount;
            last = seq;
            continue;
        }
        if (found == stored.constEnd()) {
            stampArrival(next, row);
            stored.insert(rowIdentity, rows.size());
            rows.append(row);
        } else {
            // A repeated delivery keeps the place in the reading order it had.
            const QJsonObject earlier = rows.at(*found).toObject();
            for (const char* kept : {"arrival", "cloudRecovered"}) {
                if (earlier.contains(QLatin1String(kept)))
                    row.insert(QLatin1String(kept), earlier.value(QLatin1String(kept)));
            }
            rows.replace(*found, row);
        }
        // The account's own message coming back proves that the server has it, so its outbox entry
        // is done. The backward walk keeps removals from shifting entries not yet looked at.
        if (from == uid) {
            for (qsizetype i = outbox.size() - 1; i >= 0; --i) {
                if (outbox.at(i).toObject().value("id") == row.value("id"))
                    outbox.removeAt(i);
            }
        }
        last = seq;
    }

    next.insert("groupMessages", rows);
    next.insert("deferred", deferred);
    next.insert("groupOutbox", outbox);
    next.insert("groupAfter", last);
    next.insert("pins", pins);
    if (!saveStore(next)) {
        groupsInFlight = false;
        return;
    }
    repeatedPollFailures.remove(QStringLiteral("group_sync page"));
    // Reported once: the cursor has moved past these items.
    for (int i = 0; i < undecryptableCount; ++i)
        fail(tr("一条群消息无法解密，已在会话中标出。"));
    if (uid.isEmpty())
        return;
    // Without the check that the cursor moved, an empty page claiming more would be requested
    // forever. The in-flight flag stays up between pages.
    if (reply.value("more").toBool() && last > after) {
        syncGroups();
        return;
    }
    groupsInFlight = false;
    flushGroups();
}
