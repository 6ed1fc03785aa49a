/*
 * Passes the text of earlier messages on to the account's other active, verified devices, one
 * message at a time. grantCloudText picks a device and scope that lag behind, historyNeededReply
 * seals the first message this device can supply, and advanceGrantPosition saves the progress and
 * schedules the next round. grantInFlight is held through a round, and the paths that end one must
 * clear it, or granting would stop. The saved grantPositions let the work resume where it left
 * off.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/textarchive.h"

#include <QHash>
#include <QTimer>

#include <utility>

void ChatClient::grantCloudText()
{
    if (grantInFlight || uid.isEmpty() || serverInstanceId.isEmpty() || !contactsLoaded || !recallsLoaded
        || !groupsLoaded || ownDevices.isEmpty())
        return;
    const QString ownKey = devicePublicKey();
    const QJsonObject positions = accountData.value("grantPositions").toObject();
    for (const QJsonValue& value : ownDevices) {
        const QJsonObject entry = value.toObject();
        const QString key = entry.value("key").toString();
        if (key == ownKey || entry.value("status").toString() != QLatin1String("active"))
            continue;
        // Plain history goes only to devices this device trusts.
        if (!isDeviceVerified(uid, key, accountPublicKey))
            continue;
        for (const bool group : {false, true}) {
            const QString scopeName = group ? "group" : "direct";
            const qint64 before = entry.value("historyBefore").toObject().value(scopeName).toInteger(0);
            const qint64 position = positions.value(scopeName + "/" + key).toInteger(0);
            // The range still to grant is above position and up to before. With no historyBefore,
            // before is 0 and the scope is skipped.
            if (position >= before)
                continue;
            grantInFlight = true;
            call({{"op", "history_needed"}, {"group", group}, {"targetKey", key}, {"after", position}},
                 [this, group, key, position, before](const QJsonObject& reply) {
                     historyNeededReply(reply, group, key, position, before);
                 },
                 [this](const QString&) { grantInFlight = false; });
            // One request per round; other devices and scopes are reached in later rounds.
            return;
        }
    }
}

void ChatClient::historyNeededReply(const QJsonObject& reply, bool group, const QString& targetKey, qint64 position,
                                    qint64 before)
{
    const QJsonArray rows = visibleMessages(group);
    // Rows by author and id, in display order, so that a reply does not scan them once per item.
    QMultiHash<std::pair<QJsonValue, QJsonValue>, qsizetype> byKey;
    // QMultiHash yields the latest inserted of equal keys first, so filling it backwards makes
    // equal_range run in ascending row order.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        const QJsonObject row = rows.at(i).toObject();
        byKey.insert({row.value("from"), row.value("id")}, i);
    }
    const qint64 cursor = accountData.value(group ? "groupAfter" : "after").toInteger(0);
    for (const QJsonValue& value : reply.value("items").toArray()) {
        const QJsonObject item = value.toObject();
        const qint64 seq = item.value("seq").toInteger(0);
        if (seq <= position || seq > before)
            continue;
        QJsonObject found;
        const auto [first, last] = byKey.equal_range({item.value("from"), item.value("id")});
        for (auto it = first; it != last; ++it) {
            const QJsonObject row = rows.at(*it).toObject();
            // Author and id may match several rows; the sequence number and scope must match as
            // well, and the row must have something to archive.
            if (row.value("seq").toInteger() == seq && archiveScope(row, uid, group) == item.value("scope").toString()
                && !archiveProjection(row).isEmpty()) {
                found = row;
                break;
            }
        }
        if (found.isEmpty()) {
            // With the cursor at 40, a missing item 45 may still arrive, so the round ends without
            // moving the position. A missing item 30 is already behind the cursor and is passed
            // over.
            if (cursor < seq) {
                grantInFlight = false;
                return;
            }
            continue;
        }
        QJsonObject grant = archiveBinding(serverInstanceId, uid, group, found);
        grant.insert("purpose", "Velmor text grant v1");
        grant.insert("seq", seq);
        grant.insert("recipientKey", targetKey);
        grant.insert("grantorKey", devicePublicKey());
        const QString box = sealBox(grant, base64Field(targetKey), deviceSecret);
        if (box.isEmpty()) {
            grantInFlight = false;
            return;
        }
        call({{"op", "history_grant"}, {"group", group}, {"seq", seq}, {"targetKey", targetKey}, {"box", box}},
             [this, group, targetKey, position, before, seq](const QJsonObject&) {
                 // Moves to this item once the server has accepted it, which also passes the items
                 // skipped before it.
                 advanceGrantPosition(group, targetKey, position, before, seq);
             },
             [this](const QString&) { grantInFlight = false; });
        return;
    }
    // Nothing in this reply could be granted, so go on from the server's next position, or finish
    // the range when there is no more.
    advanceGrantPosition(group, targetKey, position, before,
                         reply.value("more").toBool() ? reply.value("next").toInteger(position) : before);
}

void ChatClient::advanceGrantPosition(bool group, const QString& targetKey, qint64 position, qint64 before, qint64 reached)
{
    grantInFlight = false;
    // Without progress no new round is scheduled, which prevents an endless loop of identical
    // requests.
    if (reached <= position)
        return;
    QJsonObject next = accountData;
    QJsonObject positions = next.value("grantPositions").toObject();
    // The key must match the scope and key text that grantCloudText looks up, and the cap keeps
    // the position within the range.
    positions.insert(QString(group ? "group/" : "direct/") + targetKey, qMin(reached, before));
    next.insert("grantPositions", positions);
    // The next round starts from the event loop, not inside this reply handler, and only if the
    // position was saved.
    if (saveStore(next))
        QTimer::singleShot(0, this, &ChatClient::grantCloudText);
}
