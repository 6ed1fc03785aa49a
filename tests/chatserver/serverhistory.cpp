// The cloud text archive and history grants: "history_sync", "history_needed", "history_grant".
#include "localchatserver.h"

#include <QJsonArray>

namespace {

// Caps each list in a reply separately, so one history_sync answer can hold up to 20 archive items
// and 20 grants; history_needed uses the same limit.
constexpr int historyPageSize = 20;

} // namespace

void LocalChatServer::addHistoryOperations()
{
    // The handler is given only the account, so the device key comes from the session behind the
    // token. historySync needs it to pick the grants made for this device.
    setHandler("history_sync", [this](const QJsonObject& r, const QString& uid) {
        return historySync(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
    setHandler("history_needed", [this](const QJsonObject& r, const QString& uid) { return historyNeeded(r, uid); });
    setHandler("history_grant", [this](const QJsonObject& r, const QString& uid) {
        return historyGrant(r, uid, sessions.value(r.value("token").toString()).deviceKey);
    });
}

// Appends to the owner's archive with a 1-based position: the first item gets 1, the item after 7
// stored ones gets 8. historySync recomputes the position as index + 1, so removing or reordering
// archive entries would shift the cursors clients hold.
void LocalChatServer::addArchiveItem(const QString& owner, QJsonObject item)
{
    Account& account = accounts[owner];
    item.insert("position", account.archive.size() + 1);
    account.archive.append(item);
}

// Marks a message as withdrawn by appending a new entry and leaving the original in place. A
// device whose cursor has already passed the original still meets the redaction on its next sync.
// Nothing happens when no archived item matches.
void LocalChatServer::redactArchived(const QString& owner, const QString& from, const QString& id)
{
    for (const QJsonObject& item : accounts[owner].archive) {
        if (item.value("from").toString() == from && item.value("id").toString() == id) {
            // The redaction repeats the scope and seq of the original but carries no box, so it
            // names the message without its content.
            QJsonObject redaction{{"kind", "redacted"}, {"from", from}, {"id", id},
                                  {"scope", item.value("scope")}, {"seq", item.value("seq")}};
            // historySync filters on this flag and reads a missing one as false. Without the copy,
            // the redaction of a group item would show up in the private scope.
            if (item.contains("group"))
                redaction.insert("group", item.value("group"));
            // This appends to the list being iterated, so the loop must end right after it, as the
            // return does.
            addArchiveItem(owner, redaction);
            return;
        }
    }
}

// Pages two independent streams in one reply, the archive and the grants, each with its own
// cursor, next value and more flag. Negative cursors are refused, and a missing cursor starts at
// the beginning.
QJsonObject LocalChatServer::historySync(const QJsonObject& request, const QString& uid, const QString& deviceKey) const
{
    const Account& account = *this->account(uid);
    const bool group = request.value("group").toBool();
    const qint64 after = request.value("after").toInteger(0);
    const qint64 grantAfter = request.value("grantAfter").toInteger(0);
    if (after < 0 || grantAfter < 0)
        return failure("invalid_input");

    // Both scopes share the positions of one stream; each request sees its own scope.
    const auto page = [&](const QList<QJsonObject>& stream, qint64 from, bool forThisDevice, QJsonArray& items,
                          qint64& next, bool& more) {
        // next is the last position examined, not the last one returned. With 30 entries that all
        // belong to the other scope and from at 0, the page is empty, next is 30 and the client
        // does not read them again.
        next = from;
        more = false;
        for (qsizetype i = 0; i < stream.size(); ++i) {
            const qint64 position = i + 1;
            if (position <= from)
                continue;
            // Tested before next moves on, so the entry that did not fit is met again. With 25
            // matching entries, the first page ends with next at 20 and more set, and a request
            // from 20 returns entries 21 to 25.
            if (items.size() == historyPageSize) {
                more = true;
                return;
            }
            next = position;
            QJsonObject item = stream.at(i);
            // Grants of all devices share one list, so those made for another device are passed
            // over, though they still advance the cursor.
            if (forThisDevice && item.value("targetKey").toString() != deviceKey)
                continue;
            if (item.value("group").toBool() != group)
                continue;
            // These fields serve only storage and filtering. The client continues from next, since
            // the items themselves carry no position.
            item.remove("position");
            item.remove("targetKey");
            item.remove("group");
            items.append(item);
        }
    };
    QJsonArray items;
    QJsonArray grants;
    qint64 next = after;
    qint64 grantNext = grantAfter;
    bool more = false;
    bool grantMore = false;
    // At or above this bound the archive is not read: next stays equal to after, items is empty
    // and more is false. The grants are still paged.
    if (after < 9007199254740991LL)
        page(account.archive, after, false, items, next, more);
    page(account.grants, grantAfter, true, grants, grantNext, grantMore);
    return QJsonObject{{"ok", true},       {"items", items},         {"grants", grants},        {"next", next},
                       {"grantNext", grantNext}, {"more", more},     {"grantMore", grantMore}};
}

// Lists the messages that lie within the target device's history limit and have no grant for it
// yet. Each listed seq can then be passed to historyGrant.
QJsonObject LocalChatServer::historyNeeded(const QJsonObject& request, const QString& uid) const
{
    const Account& account = *this->account(uid);
    const QString targetKey = request.value("targetKey").toString();
    const qint64 after = request.value("after").toInteger(0);
    const Device* target = nullptr;
    for (const Device& device : account.devices) {
        if (device.key == targetKey)
            target = &device;
    }
    if (!target || target->status != QLatin1String("active"))
        return failure("not_found");
    QJsonArray items;
    qint64 next = after;
    bool more = false;
    const bool group = request.value("group").toBool();
    {
        for (const QJsonObject& message : group ? account.groupLog : account.mailbox) {
            const qint64 seq = message.value("seq").toInteger();
            // The range excludes after and includes the limit: with after at 5 and a limit of 9,
            // messages 6 to 9 qualify. Private and group history have separate limits.
            if (seq <= after || seq > (group ? target->groupHistoryBefore : target->historyBefore))
                continue;
            // The group flag is part of the match, so a grant for private message 7 does not hide
            // group message 7. Private grants have no flag, which reads as false.
            const bool granted = std::any_of(account.grants.begin(), account.grants.end(), [&](const QJsonObject& grant) {
                return grant.value("targetKey").toString() == targetKey && grant.value("seq").toInteger() == seq
                    && grant.value("group").toBool() == group;
            });
            if (granted)
                continue;
            // Comes after the filters, so more is set only when another message without a grant
            // really follows.
            if (items.size() == historyPageSize) {
                more = true;
                break;
            }
            const QString from = message.value("from").toString();
            // The scope is the group id or, in a private chat, the other party: the recipient of a
            // message this account sent, otherwise the sender.
            items.append(QJsonObject{{"seq", seq},
                                     {"from", from},
                                     {"id", message.value("id")},
                                     {"scope", group ? message.value("gid").toString()
                                                     : from == uid ? message.value("to").toString() : from}});
            next = seq;
        }
    }
    return QJsonObject{{"ok", true}, {"items", items}, {"more", more}, {"next", next}};
}

// Stores a box made by the calling device for another device of the same account. The grant stays
// in this account's list until historySync serves it to the device named by targetKey.
QJsonObject LocalChatServer::historyGrant(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    Account& account = accounts[uid];
    const qint64 seq = request.value("seq").toInteger();
    const QString targetKey = request.value("targetKey").toString();
    const bool group = request.value("group").toBool();
    if (!request.value("box").isString() || deviceOf(account, targetKey) == nullptr)
        return failure("invalid_input");
    for (const QJsonObject& message : group ? account.groupLog : account.mailbox) {
        if (message.value("seq").toInteger() != seq)
            continue;
        const QString from = message.value("from").toString();
        // Sender, id, scope and creation time come from the stored message, so the request
        // supplies only the box, the seq and the target.
        QJsonObject grant{{"kind", "grant"},
                          {"key", deviceKey},
                          {"from", from},
                          {"id", message.value("id")},
                          {"scope", group ? message.value("gid").toString()
                                          : from == uid ? message.value("to").toString() : from},
                          {"seq", seq},
                          {"box", request.value("box")},
                          {"created", message.value("created")},
                          {"expires", now() + historyDays * 86400},
                          {"targetKey", targetKey}};
        if (group)
            grant.insert("group", true);
        // The index in this list serves as the grant's position for grantAfter, so new grants must
        // go at the end.
        account.grants.append(grant);
        return QJsonObject{{"ok", true}};
    }
    return failure("not_found");
}
