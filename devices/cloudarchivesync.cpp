/*
 * Recovers message texts from the server page by page, for private chats and groups separately.
 * syncCloudText() requests a page from the saved positions; cloudTextPage() filters its entries,
 * opens their boxes, checks the sealed fields against the outer ones and merges the accepted texts
 * into the stored rows. Entries whose device is not verified yet wait in a pending object and are
 * tried again with each later page of the same scope. Rows, pending entries and positions are
 * saved together, and a further page is scheduled while the server reports more.
 */
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"
#include "devices/deviceenvelopes.h"
#include "devices/textarchive.h"

#include <QDateTime>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace {

// Sent as the archive position when only grants are wanted; it is 2^53 - 1, the top of the range
// in which a JSON double holds every whole number exactly. The reply's "next" must not be lower
// than it.
constexpr qint64 noArchiveItems = 9007199254740991LL;

// A whole JSON number that fits 64 bits, or the fallback (a cast of an
// out-of-range double would be undefined).
qint64 wholeNumber(const QJsonValue& value, qint64 fallback)
{
    return value.isDouble() ? value.toInteger(fallback) : fallback;
}

// The members of the account data that belong to one scope, and the kind under which isWithdrawn()
// looks up its recalls.
struct ScopeNames {
    QString after;
    QString grants;
    QString pending;
    QString rows;
    QString withdrawal;
};

ScopeNames namesFor(bool group)
{
    if (group)
        return {"groupCloudAfter", "groupCloudGrants", "pendingGroupArchiveKeys", "groupMessages", "group"};
    return {"directCloudAfter", "directCloudGrants", "pendingPrivateArchiveKeys", "messages", "private"};
}

// The rows of one list held for a whole page: the authors and ids they hold among the page's
// ids, and the lowest
// "seq" from each row to the end, which rises monotonically, so the place of a recovered row
// (after the last row whose "seq" is not greater) is found by binary search.
class PageRows {
public:
    PageRows(const QJsonArray& stored, const QSet<QString>& ids)
        : rows(stored)
    {
        // Rows with seq 1, 5, 3, 7 give the floor 1, 3, 3, 7. A recovered seq 4 then lands at
        // index 3, after the 3 and before the 7.
        floor.resize(rows.size());
        qint64 lowest = std::numeric_limits<qint64>::max();
        for (qsizetype i = rows.size() - 1; i >= 0; --i) {
            const QJsonObject row = rows.at(i).toObject();
            const QString id = row.value("id").toString();
            // Only ids of the page are kept, so contains() answers correctly just for those ids
            // and for rows inserted later.
            if (ids.contains(id))
                keys.insert({row.value("from").toString(), id});
            lowest = std::min(lowest, row.value("seq").toInteger(0));
            floor[i] = lowest;
        }
    }

    bool contains(const QString& from, const QString& id) const { return keys.contains({from, id}); }

    void insert(const QJsonObject& row)
    {
        const qint64 seq = row.value("seq").toInteger(0);
        const qsizetype at = std::upper_bound(floor.cbegin(), floor.cend(), seq) - floor.cbegin();
        rows.insert(at, row);
        // Every row after it is above seq and the last one before it is not: the floor gains seq here.
        floor.insert(at, seq);
        keys.insert({row.value("from").toString(), row.value("id").toString()});
    }

    const QJsonArray& all() const { return rows; }

private:
    QJsonArray rows;
    QSet<std::pair<QString, QString>> keys;
    QList<qint64> floor;
};

} // namespace

void ChatClient::syncCloudText(bool group)
{
    bool& inFlight = group ? groupArchiveInFlight : directArchiveInFlight;
    // One request per scope at a time. The page is checked against recalls, pins and blocked
    // users, so a sync waits until the loaded flags are set.
    if (inFlight || uid.isEmpty() || serverInstanceId.isEmpty() || !recallsLoaded || !contactsLoaded
        || (group && !groupsLoaded))
        return;
    const ScopeNames names = namesFor(group);
    // Archive items need the recovery secret; grants are opened with the device secret, so they
    // are fetched even without it.
    const bool archiveWanted = !recoverySecret.isEmpty() && !(group ? groupArchiveSynced : directArchiveSynced);
    const qint64 after = archiveWanted ? accountData.value(names.after).toInteger(0) : noArchiveItems;
    const qint64 grantAfter = accountData.value(names.grants).toInteger(0);
    inFlight = true;
    call({{"op", "history_sync"}, {"group", group}, {"after", after}, {"grantAfter", grantAfter}},
         [this, group, after, grantAfter, archiveWanted](const QJsonObject& reply) {
             cloudTextPage(reply, group, after, grantAfter, archiveWanted);
         },
         [this, group](const QString&) { (group ? groupArchiveInFlight : directArchiveInFlight) = false; });
}

void ChatClient::cloudTextPage(const QJsonObject& reply, bool group, qint64 after, qint64 grantAfter, bool archiveWanted)
{
    (group ? groupArchiveInFlight : directArchiveInFlight) = false;
    // A position that is missing, fractional or lower than the one requested rejects the whole
    // page, so stored positions never move back.
    if (!reply.value("items").isArray() || !reply.value("grants").isArray()
        || wholeNumber(reply.value("next"), -1) < after || wholeNumber(reply.value("grantNext"), -1) < grantAfter) {
        appendLog("history page invalid");
        return;
    }
    const ScopeNames names = namesFor(group);
    QJsonObject next = accountData;
    const QSet<QString> blockedSet = blockedUids();
    const QJsonObject storedPending = next.value(names.pending).toObject();
    QJsonObject pending = storedPending;
    const QJsonObject pins = next.value("pins").toObject();
    const QString ownKey = devicePublicKey();
    // Shared keys derived once per sender for the whole page; gone before the secrets may be wiped.
    std::optional<EnvelopeKeys> deviceKeys(std::in_place, deviceSecret);
    std::optional<EnvelopeKeys> recoveryKeys(std::in_place, recoverySecret);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    QJsonArray entries = reply.value("items").toArray();
    for (const QJsonValue& grant : reply.value("grants").toArray())
        entries.append(grant);
    for (auto it = storedPending.begin(); it != storedPending.end(); ++it)
        entries.append(it.value());

    // A redaction also covers the copies of that message waiting in the pending object.
    QSet<QString> redacted;
    QSet<QString> ids;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        ids.insert(entry.value("id").toString());
        if (entry.value("kind").toString() == QLatin1String("redacted"))
            redacted.insert(entry.value("from").toString() + "/" + entry.value("id").toString());
    }
    PageRows rows(next.value(names.rows).toArray(), ids);

    for (const QJsonValue& value : entries) {
        QJsonObject entry = value.toObject();
        const QString key = entry.value("key").toString();
        const QString kind = entry.value("kind").toString();
        const QString from = entry.value("from").toString();
        const QString id = entry.value("id").toString();
        const QString scope = entry.value("scope").toString();
        const qint64 seq = wholeNumber(entry.value("seq"), 0);
        const qint64 expires = wholeNumber(entry.value("expires"), 0);
        const QString pendingKey = from + "/" + id;
        // Taken out first and put back only if the entry still has to wait, so each skip below
        // also drops its pending copy.
        pending.remove(pendingKey);

        if (seq <= 0 || id.isEmpty() || scope.isEmpty() || from.isEmpty())
            continue;
        // In a private chat the scope is the other party when the own account wrote the message,
        // so this also covers texts sent to a blocked user.
        if (blockedSet.contains(from) || (!group && blockedSet.contains(scope)))
            continue;
        const bool hasRow = rows.contains(from, id);
        if (kind == QLatin1String("redacted") || redacted.contains(pendingKey) || hasRow)
            continue;
        // A missing expiry reads as 0 and counts as expired.
        if (isWithdrawn(next, names.withdrawal, entry) || now >= expires)
            continue;

        bool mergeNow = false;
        const bool isGrant = kind == QLatin1String("grant");
        if (isGrant) {
            const bool activeAuthor = std::any_of(ownDevices.begin(), ownDevices.end(), [&](const QJsonValue& device) {
                return device.toObject().value("key").toString() == key
                    && device.toObject().value("status").toString() == QLatin1String("active");
            });
            if (!activeAuthor) {
                appendLog("history grant author unavailable");
                continue;
            }
            // A grant is plain history from another own device: trust it only once that device is verified here.
            mergeNow = isDeviceVerified(uid, key, accountPublicKey);
            if (!mergeNow) {
                // contactDeviceKeys() offers the rosters queued here for verification. The pending
                // entry comes back with each page, hence the test for duplicates.
                const QJsonObject roster{{"uid", uid}, {"key", accountPublicKey}, {"devices", QJsonArray{key}}};
                if (!rostersAwaitingReview.contains(roster))
                    rostersAwaitingReview.append(roster);
            }
        } else if (kind == QLatin1String("archive")) {
            // Once the recovery secret is wiped, an archive item can go on only with a
            // localProjection, which is stored when an opened item has to wait.
            if (key != accountRecoveryPublic || (recoverySecret.isEmpty() && !entry.contains("localProjection")))
                continue;
            const QString pinned = pins.value(from).toString();
            mergeNow = isDeviceVerified(from, entry.value("senderKey").toString(), pinned);
            if (!mergeNow && !pinned.isEmpty()) {
                const QJsonObject roster{{"uid", from}, {"key", pinned}, {"devices", QJsonArray{entry.value("senderKey")}}};
                if (!rostersAwaitingReview.contains(roster))
                    rostersAwaitingReview.append(roster);
            }
        } else {
            continue;
        }

        QJsonObject binding;
        // Only an entry equal to the stored one may use its localProjection, so a differing
        // projection in a reply is ignored. A waiting archive item can therefore still be merged
        // after the recovery secret is gone.
        if (storedPending.value(pendingKey) == QJsonValue(entry)) {
            binding = entry.value("localProjection").toObject();
        } else if (isGrant) {
            binding = deviceKeys->openBox(entry.value("box").toString(), base64Field(key));
        } else {
            binding = recoveryKeys->openBox(entry.value("box").toString(), base64Field(entry.value("senderKey")));
        }
        // The sealed text must name this server, owner, scope, author, id and recipient key, so a
        // box moved to another message is not accepted. A grant must also repeat its seq and
        // grantor, an archive item its sender key. A box that failed to open is empty and fails on
        // the purpose.
        const bool accepted =
            binding.value("purpose").toString()
                == (isGrant ? QLatin1String("Velmor text grant v1") : QLatin1String("Velmor text archive v1"))
            && binding.value("serverId").toString() == serverInstanceId && binding.value("owner").toString() == uid
            && binding.value("group") == QJsonValue(group) && binding.value("id").toString() == id
            && binding.value("from").toString() == from && binding.value("scope").toString() == scope
            && binding.value("recipientKey").toString() == (isGrant ? ownKey : accountRecoveryPublic)
            && (isGrant ? binding.value("grantorKey").toString() == key && binding.value("seq").toInteger() == seq
                        : binding.value("senderKey") == entry.value("senderKey"));
        if (!accepted) {
            appendLog(binding.isEmpty() ? "history decryption failed" : "history binding rejected");
            continue;
        }
        if (!mergeNow) {
            entry.insert("localProjection", binding);
            pending.insert(pendingKey, entry);
            continue;
        }

        const QJsonObject body = archiveProjection(binding.value("body").toObject());
        if (body.isEmpty()) {
            appendLog("history text rejected");
            continue;
        }
        if (body.contains("disappears") && now >= body.value("disappears").toInteger())
            continue;
        // The body goes in first: the inserts that follow replace members of the same name, so a
        // text cannot set its own id, author or place.
        QJsonObject row = body;
        row.insert("v", 1);
        row.insert("id", id);
        row.insert("from", from);
        row.insert("seq", seq);
        row.insert("created", entry.value("created"));
        if (group)
            row.insert("gid", scope);
        else
            row.insert("to", from == uid ? scope : uid);
        row.insert("status", from == uid ? "accepted" : "received");
        row.insert("cloudRecovered", true);
        row.insert("cloudExpires", expires);
        rows.insert(row);
    }
    deviceKeys.reset();
    recoveryKeys.reset();

    next.insert(names.rows, rows.all());
    next.insert(names.pending, pending);
    // Without archive items the requested position was noArchiveItems; saving that would make a
    // later archive sync skip everything.
    if (archiveWanted)
        next.insert(names.after, qMax(after, wholeNumber(reply.value("next"), after)));
    next.insert(names.grants, qMax(grantAfter, wholeNumber(reply.value("grantNext"), grantAfter)));
    // On failure the scope is not marked synced and the recovery secret stays, so its archive can
    // be requested again.
    if (!saveStore(next))
        return;
    if (archiveWanted && reply.value("more") != QJsonValue(true)) {
        (group ? groupArchiveSynced : directArchiveSynced) = true;
        // Both scopes open their archive with this secret, so it has to last until the second one
        // is finished.
        if (directArchiveSynced && groupArchiveSynced)
            wipeBytes(recoverySecret);
    }
    // Queued instead of called directly, so a long history does not nest page inside page. If only
    // grants remain, the next request leaves the archive out.
    if ((archiveWanted && reply.value("more") == QJsonValue(true)) || reply.value("grantMore") == QJsonValue(true))
        QTimer::singleShot(0, this, [this, group] { syncCloudText(group); });
}
