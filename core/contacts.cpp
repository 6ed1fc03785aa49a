/*
 * Fetches the account's contact lists from the server, checks the peers' public keys against
 * pinned ones and stores the result in accountData. refresh() sends the request; contactsReply()
 * validates the answer, saves it and then starts the dependent refreshes. Actions on a peer go to
 * the server first and lead back to refresh(), directly or by way of invalidateContacts().
 * contactsRevision exposes replies that a block or unblock has outdated, and contactsLoaded
 * decides whether friends and requests are handed out at all.
 */
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "conversations/grouplist.h"
#include "devices/textarchive.h"

#include <QSet>

void ChatClient::refresh()
{
    if (uid.isEmpty() || token.isEmpty() || contactsInFlight)
        return;
    contactsInFlight = true;
    // Captured at sending time so that the reply can be matched against the revision current when
    // it arrives.
    const quint64 revision = contactsRevision;
    call({{"op", "contacts"}}, [this, revision](const QJsonObject& reply) { contactsReply(reply, revision); },
         [this](const QString&) { contactsInFlight = false; });
}

void ChatClient::contactsReply(const QJsonObject& reply, quint64 revision)
{
    // Suppose the request left at revision 4 and a block raised it to 5: the refresh() made then
    // was held back by contactsInFlight, so the old reply is dropped here and the lists are
    // requested again. The flag must fall first, or refresh() would return at once.
    if (contactsRevision != revision) {
        contactsInFlight = false;
        refresh();
        return;
    }
    // Changes go into a copy, so a bad entry halfway through leaves the stored lists and pins
    // untouched.
    QJsonObject next = accountData;
    QJsonObject pins = next.value("pins").toObject();
    for (const char* name : {"friends", "requests", "blocked"}) {
        const QString list = QLatin1String(name);
        // "blocked" may be absent as long as the store has no such list either; "friends" and
        // "requests" must be arrays.
        if (list == QLatin1String("blocked") && !reply.contains(list) && !next.contains(list))
            continue;
        if (!reply.value(list).isArray()) {
            contactsInFlight = false;
            fail(tr("联系人数据损坏。"));
            return;
        }
        const QJsonArray entries = reply.value(list).toArray();
        for (const QJsonValue& value : entries) {
            const QJsonObject entry = value.toObject();
            const QString peer = entry.value("uid").toString();
            const QString key = entry.value("key").toString();
            // A peer's first key is pinned and later ones must equal it. Pins grow within this
            // loop, so one peer listed with two different keys in the same reply is refused too.
            if (base64Field(key).size() != 32 || (pins.contains(peer) && pins.value(peer).toString() != key)) {
                contactsInFlight = false;
                fail(tr("联系人公钥无效或发生变化，请核对设备身份。"));
                return;
            }
            pins.insert(peer, key);
        }
        next.insert(list, entries);
    }
    next.insert("selfAvatar", reply.value("selfAvatar").toString());
    next.insert("pins", pins);
    // -1 stands for a missing or non-integer revision and skips the friend activity check below.
    serverFriendRevision = reply.value("friendRevision").isDouble() ? reply.value("friendRevision").toInteger(-1) : -1;

    const bool wasLoaded = contactsLoaded;
    contactsLoaded = true;
    if (!saveStore(next)) {
        contactsLoaded = false;
        contactsInFlight = false;
        return;
    }
    if (uid.isEmpty())
        return;
    if (!wasLoaded)
        emit changed();
    // With 7 from the server and 6 in the store the activity is loaded; with 7 in both nothing
    // happens.
    if (serverFriendRevision >= 0 && !friendActivityLoading
        && accountData.value("activityRevision").toInteger(-1) != serverFriendRevision) {
        friendActivityLoading = true;
        loadFriendActivity(serverFriendRevision, 0, {});
    }
    refreshDevices();
    refreshRecalls();
    refreshStrangers();
    refreshGroups();
    syncPage();
}

void ChatClient::friendAction(const QString& action, const QString& peer)
{
    if (uid.isEmpty()) {
        fail(tr("请先登录。"));
        return;
    }
    call({{"op", action}, {"peer", peer}}, [this](const QJsonObject&) { refresh(); });
}

void ChatClient::acceptFriend(const QString& peer)
{
    friendAction("accept", peer);
}

void ChatClient::rejectFriend(const QString& peer)
{
    friendAction("reject", peer);
}

void ChatClient::blockUser(const QString& identity)
{
    if (uid.isEmpty()) {
        fail(tr("请先登录。"));
        return;
    }
    call({{"op", "lookup"}, {"identity", identity}}, [this](const QJsonObject& found) {
        const QJsonValue peerValue = found.value("uid");
        call({{"op", "block"}, {"peer", peerValue}}, [this, found](const QJsonObject&) {
            const QString peer = found.value("uid").toString();
            // Hides friends and requests until the reload, since the stored lists may still
            // contain the blocked peer.
            contactsLoaded = false;
            QJsonObject next = accountData;

            QJsonArray blockedList = next.value("blocked").toArray();
            const bool listed = std::any_of(blockedList.begin(), blockedList.end(), [&](const QJsonValue& entry) {
                return entry.toObject().value("uid").toString() == peer;
            });
            if (!listed) {
                QJsonObject entry{{"uid", found.value("uid")},
                                  {"username", found.value("username")},
                                  {"key", found.value("key")}};
                // Named as everywhere else until the contacts reload brings the server's entry.
                QString shown = found.value("publicUid").toString();
                if (shown.isEmpty())
                    shown = shownUid(next, uid, peer);
                if (!shown.isEmpty() && shown != peer)
                    entry.insert("publicUid", shown);
                blockedList.append(entry);
            }
            next.insert("blocked", blockedList);

            // Drops the peer's items from one list. A list the store lacks stays absent instead of
            // being created empty.
            const auto without = [&](const char* list, const char* field) {
                if (!next.contains(QLatin1String(list)))
                    return;
                QJsonArray kept;
                for (const QJsonValue& item : next.value(QLatin1String(list)).toArray()) {
                    if (item.toObject().value(QLatin1String(field)).toString() != peer)
                        kept.append(item);
                }
                next.insert(QLatin1String(list), kept);
            };
            without("outbox", "peer");
            without("strangerOutbox", "peer");
            without("strangerInbox", "uid");

            if (next.contains("messages")) {
                QJsonArray rows = next.value("messages").toArray();
                for (qsizetype i = 0; i < rows.size(); ++i) {
                    QJsonObject row = rows.at(i).toObject();
                    // Messages still waiting for this peer become failed; rows with another status
                    // keep it.
                    if (row.value("to").toString() == peer
                        && row.value("status").toString() == QLatin1String("pending")) {
                        row.insert("status", "failed");
                        row.insert("error", "blocked");
                        rows.replace(i, row);
                    }
                }
                next.insert("messages", rows);
            }
            saveStore(next);
            invalidateContacts();
        });
    });
}

void ChatClient::unblockUser(const QString& peer)
{
    if (uid.isEmpty()) {
        fail(tr("请先登录。"));
        return;
    }
    call({{"op", "unblock"}, {"peer", peer}}, [this](const QJsonObject&) { invalidateContacts(); });
}

void ChatClient::invalidateContacts()
{
    // Raised before refresh(), which captures the new number, while a contacts reply already on
    // its way becomes outdated.
    ++contactsRevision;
    ++strangersRevision;
    contactsLoaded = false;
    strangersLoaded = false;
    emit changed();
    refresh();
}

QJsonArray ChatClient::friends() const
{
    return contactsLoaded ? accountData.value("friends").toArray() : QJsonArray();
}

QJsonObject ChatClient::friendEntry(const QString& uid) const
{
    return firstWith(friends(), "uid", uid);
}

QJsonArray ChatClient::friendRequests() const
{
    return contactsLoaded ? decryptRequestNotes(accountData.value("requests").toArray()) : QJsonArray();
}

// Not tied to contactsLoaded, unlike friends(), so the stored list stays readable during a reload.
QJsonArray ChatClient::blocked() const
{
    return accountData.value("blocked").toArray();
}
