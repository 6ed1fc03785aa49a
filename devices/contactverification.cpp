/*
 * Gathers the device keys that wait for a manual comparison and records the user's confirmation.
 * contactDeviceKeys() collects rosters from contacts, groups, recovered history and deferred
 * messages and keeps the unverified keys; deviceReviewList() adds the remaining devices of friends
 * with their state. verifyContactDevice() accepts only a pair found in that list.
 */
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "devices/deviceenvelopes.h"
#include "devices/deviceproof.h"

#include <QDateTime>
#include <QSet>

QJsonArray ChatClient::contactDeviceKeys() const
{
    const QSet<QString> blockedSet = blockedUids();
    const QJsonObject pins = accountData.value("pins").toObject();
    QJsonArray sources{ownDeviceRoster()};
    for (const char* list : {"friends", "requests", "strangerInbox"}) {
        for (const QJsonValue& entry : accountData.value(QLatin1String(list)).toArray())
            sources.append(entry);
    }
    for (const QJsonValue& group : accountData.value("groups").toArray()) {
        for (const QJsonValue& member : group.toObject().value("members").toArray())
            sources.append(member);
    }
    for (const QJsonValue& roster : rostersAwaitingReview)
        sources.append(roster);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QJsonValue& value : accountData.value("deferred").toArray()) {
        const QJsonObject item = value.toObject();
        const qint64 disappears = item.value("disappears").toInteger(0);
        // A disappears value of 0 means no time limit. A message that has expired or been
        // withdrawn no longer gives a reason to review its sender.
        if ((disappears != 0 && disappears <= now) || isWithdrawn(accountData, item.value("kind").toString(), item))
            continue;
        const QString from = item.value("from").toString();
        QJsonObject roster{{"uid", from}, {"devices", QJsonArray{item.value("senderKey")}}};
        // A sender without a pin gets a roster with no "key", so isDeviceVerified() below receives
        // an empty account key for it.
        if (pins.contains(from))
            roster.insert("key", pins.value(from));
        sources.append(roster);
    }

    QSet<QString> seen;
    QJsonArray rows;
    for (const QJsonValue& value : sources) {
        const QJsonObject entry = value.toObject();
        const QString entryUid = entry.value("uid").toString();
        if (blockedSet.contains(entryUid))
            continue;
        for (const QJsonValue& device : rosterDevices(entry)) {
            const QString key = device.toString();
            if (entryUid.isEmpty() || decodeKey(key).isEmpty()
                || isDeviceVerified(entryUid, key, entry.value("key").toString()))
                continue;
            const QString pair = entryUid + " " + key;
            // The first source that names a pair wins, so its username is the one shown; the own
            // roster and the friends come before groups and deferred messages.
            if (seen.contains(pair))
                continue;
            seen.insert(pair);
            QJsonObject row{{"uid", entryUid}, {"key", key}};
            if (entry.contains("username"))
                row.insert("username", entry.value("username"));
            rows.append(row);
        }
    }
    return rows;
}

QJsonArray ChatClient::deviceReviewList() const
{
    // These rows carry neither "verified" nor "changed"; only the ones added below have them.
    QJsonArray rows = contactDeviceKeys();
    const QJsonObject pins = accountData.value("pins").toObject();
    const QJsonObject verified = accountData.value("verifiedDevices").toObject();
    for (const QJsonValue& value : friends()) {
        const QJsonObject entry = value.toObject();
        const QString friendUid = entry.value("uid").toString();
        const QString pinned = pins.value(friendUid).toString();
        for (const QJsonValue& device : rosterDevices(entry)) {
            const QString key = device.toString();
            if (decodeKey(key).isEmpty())
                continue;
            const bool listed = std::any_of(rows.begin(), rows.end(), [&](const QJsonValue& row) {
                return row.toObject().value("uid").toString() == friendUid && row.toObject().value("key").toString() == key;
            });
            if (listed)
                continue;
            // "changed" needs a pin to compare with: a friend without one is never reported as
            // changed, whatever key the roster holds.
            rows.append(QJsonObject{{"uid", friendUid},
                                    {"username", entry.value("username")},
                                    {"key", key},
                                    {"verified", verified.value(friendUid).toArray().contains(key)},
                                    {"changed", !pinned.isEmpty() && entry.value("key").toString() != pinned}});
        }
    }
    return rows;
}

void ChatClient::verifyContactDevice(const QString& contactUid, const QString& typedKey)
{
    // The list is built anew, so a device that has left it since it was displayed is refused. The
    // typed key must match in full, including case, and refresh() runs only if
    // markDeviceVerified() succeeded.
    for (const QJsonValue& value : deviceReviewList()) {
        const QJsonObject row = value.toObject();
        if (row.value("uid").toString() == contactUid && row.value("key").toString() == typedKey) {
            if (markDeviceVerified(contactUid, typedKey))
                refresh();
            return;
        }
    }
    fail(tr("输入的完整公钥与待核对设备不符。"));
}
