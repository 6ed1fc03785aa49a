/*
 * Fetches withdrawals and applies them to the account store. Each event is recorded under a key,
 * and the message it names is reduced to a retracted copy, or removed if it is still deferred or
 * in the sender's own outbox. The record stays, so that isWithdrawn catches a message arriving
 * after its recall. A page runs through one RecallPass on a copy of the store and is saved as a
 * whole; after the last page releaseDeferred runs.
 */
#include "conversations/recalls.h"

#include "core/chatclient.h"

#include <QJsonArray>
#include <QJsonDocument>

// The JSON array quotes and escapes its parts, so a separator inside an id cannot make two
// different messages share a key.
QString recallKey(const QString& kind, const QString& from, const QString& id)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{kind, from, id}).toJson(QJsonDocument::Compact));
}

QString messageRecallKey(const QString& kind, const QJsonObject& message)
{
    return recallKey(kind, message.value("from").toString(), message.value("id").toString());
}

bool isWithdrawn(const QJsonObject& accountData, const QString& kind, const QJsonObject& message)
{
    // Asked once per synced message: skip building the key while nothing was withdrawn.
    const QJsonObject withdrawn = accountData.value("withdrawn").toObject();
    return !withdrawn.isEmpty() && withdrawn.contains(messageRecallKey(kind, message));
}

QJsonObject retractedCopy(const QJsonObject& message)
{
    QJsonObject copy{{"status", "retracted"}, {"text", ""}};
    // Only the fields named here survive; text, attachment, quote and anything else a message
    // carries are dropped.
    for (const char* key : {"id", "v", "to", "from", "gid", "epoch", "seq", "created", "disappears"}) {
        if (message.contains(QLatin1String(key)))
            copy.insert(QLatin1String(key), message.value(QLatin1String(key)));
    }
    return copy;
}

// Holds on to the caller's object and writes into it, so that object must outlive the pass.
RecallPass::RecallPass(QJsonObject& accountData, const QString& ownUid)
    : accountData(accountData)
    , ownUid(ownUid)
    , withdrawn(accountData.value("withdrawn").toObject())
{
}

// Loads a list on first use and keeps it for the rest of the pass, so many events cost one read. A
// list the store lacks gives null and is not created by finish().
RecallPass::List* RecallPass::list(const QString& name)
{
    if (!accountData.contains(name))
        return nullptr;
    auto found = lists.find(name);
    if (found == lists.end())
        found = lists.insert(name, List{accountData.value(name).toArray(), {}, {}});
    return &*found;
}

void RecallPass::apply(const QJsonObject& event)
{
    const QString kind = event.value("kind").toString();
    const QJsonValue from = event.value("from");
    const QJsonValue id = event.value("id");
    // Recorded even when no stored message matches, since the message may still be on its way.
    withdrawn.insert(messageRecallKey(kind, event), true);
    applied = true;

    // Matched by author and id both: ids are the senders' own, so only the author's message goes.
    // The rows are replaced by finish(), in one walk of each list for the whole page.
    if (List* rows = list(kind == QLatin1String("group") ? "groupMessages" : "messages")) {
        rows->recalled.insert({from, id});
        rows->recalledIds.insert(id);
    }

    const auto removeWhere = [this](const QString& name, const std::function<bool(const QJsonObject&)>& match) {
        List* entries = list(name);
        if (!entries)
            return;
        QJsonArray kept;
        for (const QJsonValue& value : std::as_const(entries->entries)) {
            if (!match(value.toObject()))
                kept.append(value);
        }
        entries->entries = kept;
    };
    // Deferred items of both kinds share one list, hence the extra match on kind.
    removeWhere("deferred", [&](const QJsonObject& item) {
        return item.value("kind").toString() == kind && item.value("from") == from && item.value("id") == id;
    });
    // An outbox holds only this account's messages, so the id is enough there, but only for a
    // recall by this account.
    if (from.toString() == ownUid) {
        removeWhere(kind == QLatin1String("group") ? "groupOutbox" : "outbox",
                    [&](const QJsonObject& item) { return item.value("id") == id; });
    }
}

void RecallPass::finish()
{
    if (applied)
        accountData.insert("withdrawn", withdrawn);
    for (auto it = lists.begin(); it != lists.end(); ++it) {
        QJsonArray& rows = it->entries;
        if (!it->recalled.isEmpty()) {
            for (qsizetype i = 0; i < rows.size(); ++i) {
                const QJsonObject row = rows.at(i).toObject();
                const QJsonValue id = row.value("id");
                // The id alone is a cheap first test, the pair decides: with message 7 of sender a
                // recalled, message 7 of sender b passes the first test and fails the second.
                if (it->recalledIds.contains(id) && it->recalled.contains({row.value("from"), id}))
                    rows.replace(i, retractedCopy(row));
            }
        }
        accountData.insert(it.key(), rows);
    }
    lists.clear();
}

void applyRecall(QJsonObject& accountData, const QJsonObject& event, const QString& ownUid)
{
    RecallPass pass(accountData, ownUid);
    pass.apply(event);
    pass.finish();
}

void ChatClient::refreshRecalls()
{
    if (recallsInFlight || uid.isEmpty())
        return;
    recallsInFlight = true;
    const qint64 after = accountData.value("recallAfter").toInteger(0);
    call(
        {{"op", "recalls"}, {"after", after}},
        [this, after](const QJsonObject& reply) { recallsPage(reply, after); },
        [this](const QString& code) {
            recallsInFlight = false;
            // A server that cannot answer still counts as loaded, so nothing waits for recalls
            // that will not come. A stored cursor shows that recalls worked before, and then the
            // failure changes nothing.
            if ((code == "unknown_operation" || code == "invalid_input") && !accountData.contains("recallAfter")
                && !recallsLoaded) {
                recallsLoaded = true;
                emit changed();
            }
        });
}

void ChatClient::recallsPage(const QJsonObject& reply, qint64 after)
{
    if (!reply.value("events").isArray()) {
        recallsInFlight = false;
        failRepeated(QStringLiteral("recalls page"), tr("撤回记录格式错误。"));
        return;
    }
    // The pass writes into this copy, so an invalid event in mid-page discards the events applied
    // before it.
    QJsonObject next = accountData;
    RecallPass pass(next, uid);
    qint64 last = after;
    for (const QJsonValue& value : reply.value("events").toArray()) {
        const QJsonObject event = value.toObject();
        const qint64 seq = event.value("seq").toInteger(0);
        const QString kind = event.value("kind").toString();
        // As in group sync, numbers must rise strictly: after 10, the events 11 and 14 pass, a
        // second 14 refuses the page.
        if (seq <= last || (kind != QLatin1String("private") && kind != QLatin1String("group"))
            || event.value("from").toString().isEmpty() || event.value("id").toString().isEmpty()) {
            recallsInFlight = false;
            failRepeated(QStringLiteral("recalls page"), tr("撤回记录无效。"));
            return;
        }
        pass.apply(event);
        last = seq;
    }
    // Must come before the save: until then the retracted rows and the withdrawn record exist only
    // inside the pass.
    pass.finish();
    next.insert("recallAfter", last);
    const bool saved = saveStore(next);
    // Cleared before the next page is requested, because refreshRecalls returns at once while the
    // flag is up.
    recallsInFlight = false;
    if (!saved)
        return;
    repeatedPollFailures.remove(QStringLiteral("recalls page"));
    if (reply.value("more").toBool() && last > after) {
        refreshRecalls();
        return;
    }
    if (!recallsLoaded) {
        recallsLoaded = true;
        emit changed();
    }
    // Reached only when no further page follows, so recalled items have left the deferred list
    // before the rest is released.
    releaseDeferred();
}
