/*
 * Builds the conversation list and pages of a single conversation from the account's store. The
 * list starts with an entry for each friend, each group and the account itself; one pass over the
 * visible messages then adds times, unread counts and notification marks, and the entries finally
 * become sorted rows. Entries must exist before that pass, because a message without one is
 * skipped. Pages read the same visible messages, but from the end.
 */
#include "conversations/conversationlist.h"

#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

#include <QHash>
#include <QList>

#include <algorithm>

namespace {

constexpr qsizetype previewLength = 80;

// One conversation while the list is built; its options are read once, not per message.
struct Entry {
    bool group = false;
    QString id;
    QString name;
    QJsonObject options;
    qint64 unread = 0;
    // Highest values among the unread rows that may notify, while the two "latest" fields below
    // cover all rows of the conversation.
    qint64 notifySeq = 0;
    qint64 notifyArrival = 0;
    qint64 latestArrival = 0;
    qint64 latestSeq = 0;
    // Newest "created" of the rows. It stays 0 without messages, which sorts the conversation
    // behind the dated ones of its pinned or unpinned part.
    qint64 time = 0;
    // The row that set "time"; its preview text is made once, at the end.
    QJsonObject latest;
    bool hasPreview = false;
    bool notify = false;
};

// An empty remark or nickname counts as not set, and the next name is tried.
QString friendName(const QJsonObject& contact)
{
    for (const char* field : {"remark", "nickname"}) {
        const QString name = contact.value(QLatin1String(field)).toString();
        if (!name.isEmpty())
            return name;
    }
    return contact.value("username").toString();
}

// The entry "*" mentions everyone, so it matches whatever the own uid is.
bool mentionsMe(const QJsonObject& row, const QString& ownUid)
{
    const QJsonArray mentions = row.value("mentions").toArray();
    return std::any_of(mentions.begin(), mentions.end(), [&](const QJsonValue& mention) {
        return mention.toString() == ownUid || mention.toString() == QLatin1String("*");
    });
}

// White space simplified and cut to 80 code units, never between the two halves of a
// surrogate pair: a lone half would show as a broken character.
QString previewOf(const QJsonObject& row)
{
    QString text = row.value("text").toString().simplified();
    if (text.size() > previewLength) {
        // A high half at index 79 has its low half at index 80, beyond the cut, so the text then
        // ends after 79 units instead of 80.
        const qsizetype cut = text.at(previewLength - 1).isHighSurrogate() ? previewLength - 1 : previewLength;
        text.truncate(cut);
    }
    return text;
}

QJsonObject rowOf(const Entry& entry, const QString& retracted, const QString& undecryptable)
{
    QJsonObject row{{"group", entry.group},
                    {"id", entry.id},
                    {"name", entry.name},
                    {"draft", entry.options.value("draft").toString()},
                    {"pinned", entry.options.value("pinned").toBool()},
                    {"muted", entry.options.value("muted").toBool()},
                    {"unread", entry.unread},
                    {"notifySeq", entry.notifySeq},
                    {"notifyArrival", entry.notifyArrival},
                    {"latestArrival", entry.latestArrival},
                    {"latestSeq", entry.latestSeq},
                    {"time", entry.time}};
    // A conversation without messages gets no "preview" member at all. Retraction is tested first,
    // so a retracted row that is also undecryptable shows as retracted.
    if (entry.hasPreview) {
        if (entry.latest.value("status").toString() == QLatin1String("retracted"))
            row.insert("preview", retracted);
        else if (entry.latest.value("undecryptable").toBool())
            row.insert("preview", undecryptable);
        else
            row.insert("preview", previewOf(entry.latest));
    }
    if (entry.notify)
        row.insert("notify", true);
    return row;
}

} // namespace

bool conversationBefore(const QJsonObject& a, const QJsonObject& b)
{
    // Each step decides only where the two rows differ, and equal rows give false, as std::sort
    // requires of its comparison.
    const bool pinnedA = a.value("pinned").toBool();
    if (pinnedA != b.value("pinned").toBool())
        return pinnedA;
    const qint64 timeA = a.value("time").toInteger();
    const qint64 timeB = b.value("time").toInteger();
    if (timeA != timeB)
        return timeA > timeB;
    // QString's operator< compares UTF-16 code units, case-sensitively.
    return a.value("id").toString() < b.value("id").toString();
}

// Rebuilt on every change: one hash lookup per display row, one sort of the conversations.
QJsonArray ChatClient::conversationList() const
{
    if (uid.isEmpty() || !contactsLoaded)
        return {};
    const QJsonObject allOptions = accountData.value("options").toObject();
    QHash<QString, Entry> table;
    const auto add = [&](bool group, const QString& id, const QString& name) {
        // The prefix keeps a friend and a group with the same id apart. It has the same form as
        // optionKey's result, so one key serves both the table and the stored options.
        const QString key = (group ? QStringLiteral("g:") : QStringLiteral("p:")) + id;
        Entry entry;
        entry.group = group;
        entry.id = id;
        entry.name = name;
        entry.options = allOptions.value(key).toObject();
        table.insert(key, entry);
    };
    for (const QJsonValue& value : friends())
        add(false, value.toObject().value("uid").toString(), friendName(value.toObject()));
    for (const QJsonValue& value : groups())
        add(true, value.toObject().value("gid").toString(), value.toObject().value("name").toString());
    add(false, uid, tr("发给自己"));

    const QString retracted = tr("消息已撤回");
    const QString undecryptable = tr("此消息无法解密。");
    // Made once, so that "from" can be compared as a JSON value without a string for each row.
    const QJsonValue ownUid(uid);
    for (const bool group : {false, true}) {
        const QString prefix = group ? QStringLiteral("g:") : QStringLiteral("p:");
        for (const QJsonValue& value : visibleMessages(group)) {
            const QJsonObject row = value.toObject();
            const auto found = table.find(prefix + conversationScope(group, row, uid));
            // The conversation is neither a current friend or group nor the account itself, so its
            // messages neither show nor count.
            if (found == table.end())
                continue;
            Entry& entry = *found;
            const qint64 seq = row.value("seq").toInteger();
            const qint64 arrival = row.value("arrival").toInteger();
            const qint64 created = row.value("created").toInteger();
            entry.latestSeq = qMax(entry.latestSeq, seq);
            // With equal times the later row in the list wins. As the time starts at 0, a row
            // whose "created" is 0 can still supply the preview.
            if (entry.time <= created) {
                entry.time = created;
                entry.hasPreview = true;
                entry.latest = row;
            }
            entry.latestArrival = qMax(entry.latestArrival, arrival);

            // Rows with an arrival number are measured against "readArrival", those without one
            // against "readThrough" by "seq". With readArrival 7, arrival 7 is read and arrival 8
            // is unread. Rows recovered from the cloud do not count.
            const bool unread = row.value("from") != ownUid
                && row.value("status").toString() == QLatin1String("received") && !row.value("cloudRecovered").toBool()
                && (arrival == 0 ? entry.options.value("readThrough").toInteger() < seq
                                 : entry.options.value("readArrival").toInteger() < arrival);
            if (!unread)
                continue;
            ++entry.unread;
            // Quiet rows have already been counted above: a muted conversation shows its unread
            // number but raises no notification. "mentionsOnly" has an effect in groups only.
            const bool quiet = entry.options.value("muted").toBool()
                || (group && entry.options.value("mentionsOnly").toBool() && !mentionsMe(row, uid));
            if (quiet)
                continue;
            entry.notify = true;
            entry.notifyArrival = qMax(entry.notifyArrival, arrival);
            entry.notifySeq = qMax(entry.notifySeq, seq);
        }
    }

    QList<QJsonObject> rows;
    rows.reserve(table.size());
    const QString selfKey = QStringLiteral("p:") + uid;
    for (auto it = table.begin(); it != table.end(); ++it) {
        Entry& entry = *it;
        // The conversation with oneself stays out of the list until it has a message or its "show"
        // option is on; a draft alone does not bring it up.
        if (it.key() == selfKey && !entry.options.value("show").toBool() && !entry.hasPreview)
            continue;
        // The manual mark shows as one unread message and adds nothing to a real count: 0 becomes
        // 1, 3 stays 3. It does not set "notify".
        if (entry.options.value("manualUnread").toBool() && entry.unread == 0)
            entry.unread = 1;
        QJsonObject row = rowOf(entry, retracted, undecryptable);
        if (const int held = deferredCount(entry.group, entry.id); held > 0)
            row.insert("deferred", held);
        rows.append(row);
    }
    // A QHash has no fixed order, so the order of the list comes from this sort alone.
    std::sort(rows.begin(), rows.end(), conversationBefore);
    QJsonArray list;
    for (const QJsonObject& row : std::as_const(rows))
        list.append(row);
    return list;
}

QJsonArray ChatClient::conversationPage(bool group, const QString& conversationId, int limit, qint64 beforeSeq) const
{
    // Limits out of range are moved to the nearest bound: 0 gives 1 row and 1000 gives 500.
    const qsizetype size = qBound(1, limit, 500);
    const QJsonArray rows = visibleMessages(group);
    QList<QJsonObject> taken;
    for (qsizetype i = rows.size() - 1; i >= 0 && taken.size() < size; --i) {
        const QJsonObject row = rows.at(i).toObject();
        if (conversationScope(group, row, uid) != conversationId)
            continue;
        const qint64 seq = row.value("seq").toInteger();
        // With beforeSeq 0 the page ends at the end of the list and includes rows without a "seq".
        // With 120 only rows from 1 to 119 qualify, so rows without a positive "seq" drop out.
        if (beforeSeq != 0 && (seq <= 0 || seq >= beforeSeq))
            continue;
        taken.append(row);
    }
    QJsonArray page;
    // The rows were gathered from the end, so they are turned round to bring the page back into
    // list order.
    for (auto it = taken.crbegin(); it != taken.crend(); ++it)
        page.append(*it);
    return page;
}
