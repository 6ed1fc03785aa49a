/*
 * Fetches private messages page by page and merges them into the stored history. syncPage asks for
 * what follows the "after" cursor; syncPageReply checks and opens each envelope, works on copies
 * of the stored arrays, and writes rows, cursor, outbox and deferred items in one save. It then
 * asks for the next page while the server has more and the cursor has moved. contactsInFlight
 * stays set from page to page and is cleared when the run fails or has caught up.
 */
#include "core/privatesync.h"

#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "devices/deviceenvelopes.h"

#include <QHash>
#include <QSet>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// The rows of "messages" by the key a page merges on, author and id, so that a
// page does not scan the whole history once per envelope. Only rows whose id
// one of the page's envelopes carries are indexed. Rows whose author or id is
// not a text never match a text key, so they are searched for directly.
class RowIndex {
public:
    // Keeps a reference to the caller's array, which must outlive the index. Positions stay right
    // only because the caller appends rows or replaces them in place; removing one would shift the
    // rest.
    RowIndex(const QJsonArray& rows, const QJsonArray& envelopes)
        : rows(rows)
    {
        for (const QJsonValue& envelope : envelopes) {
            const QJsonValue id = envelope.toObject().value(idKey);
            if (id.isString())
                pageIds.insert(id.toString());
        }
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const QJsonObject row = rows.at(i).toObject();
            const QJsonValue id = row.value(idKey);
            if (!id.isString() || pageIds.contains(id.toString()))
                add(row, i);
        }
    }

    // Records a row at this position unless an earlier row has its key.
    void add(const QJsonObject& row, qsizetype position)
    {
        const QJsonValue from = row.value(fromKey);
        const QJsonValue id = row.value(idKey);
        if (!from.isString() || !id.isString())
            untyped.append(position);
        else if (const std::pair<QString, QString> key{from.toString(), id.toString()}; !positions.contains(key))
            positions.insert(key, position);
    }

    // Position of the first row with the same "from" and "id" as this row of the page, or -1.
    qsizetype find(const QJsonObject& row) const
    {
        const QJsonValue from = row.value(fromKey);
        const QJsonValue id = row.value(idKey);
        if (from.isString() && id.isString())
            return positions.value({from.toString(), id.toString()}, -1);
        // Positions were recorded in rising order, so the first hit is the earliest row.
        for (const qsizetype position : untyped) {
            const QJsonObject candidate = rows.at(position).toObject();
            if (candidate.value(fromKey) == from && candidate.value(idKey) == id)
                return position;
        }
        return -1;
    }

private:
    static constexpr QLatin1StringView fromKey{"from"};
    static constexpr QLatin1StringView idKey{"id"};
    const QJsonArray& rows;
    QSet<QString> pageIds;
    QHash<std::pair<QString, QString>, qsizetype> positions;
    QList<qsizetype> untyped;
};

} // namespace

void stampArrival(QJsonObject& accountData, QJsonObject& row)
{
    // Needs the row's status to be set already. The counter lives in the store object, so it must
    // be saved along with the row: at 41, the next received row gets 42 and the counter becomes
    // 42.
    if (row.value("status"_L1).toString() != QLatin1String("received")
        || row.value("kind"_L1).toString() == QLatin1String("reaction"))
        return;
    const qint64 arrival = accountData.value("arrivalCounter"_L1).toInteger(0) + 1;
    accountData.insert("arrivalCounter"_L1, arrival);
    row.insert("arrival"_L1, arrival);
}

QJsonObject undecryptableCopy(const QJsonObject& item, bool group)
{
    QJsonObject row{{"undecryptable"_L1, true}};
    // Absent keys are left out, not stored as null.
    for (const QLatin1StringView key : {"id"_L1, "from"_L1, group ? "gid"_L1 : "to"_L1, "created"_L1}) {
        if (item.contains(key))
            row.insert(key, item.value(key));
    }
    return row;
}

void ChatClient::syncPage()
{
    // Cursor and revision are captured now so that the reply can be judged against the state it
    // was asked for.
    const qint64 after = accountData.value("after").toInteger(0);
    const quint64 revision = contactsRevision;
    call({{"op", "sync"}, {"after", after}}, [this, after, revision](const QJsonObject& reply) {
        syncPageReply(reply, after, revision);
    }, [this](const QString&) { contactsInFlight = false; });
}

void ChatClient::syncPageReply(const QJsonObject& reply, qint64 after0, quint64 revision)
{
    // The contacts changed while the request was open, so the page is dropped unread. The stored
    // cursor has not moved, and the same messages can be asked for again.
    if (contactsRevision != revision) {
        contactsInFlight = false;
        refresh();
        return;
    }
    QJsonObject next = accountData;
    QJsonArray rows = next.value("messages"_L1).toArray();
    QJsonArray outbox = next.value("outbox"_L1).toArray();
    QJsonArray deferred = next.value("deferred"_L1).toArray();
    qint64 last = after0;
    if (!reply.value("messages"_L1).isArray()) {
        contactsInFlight = false;
        fail(tr("消息页格式无效。"));
        return;
    }
    const QJsonObject pins = next.value("pins"_L1).toObject();
    // Derived once for the whole page: this device's keys and the rows by merge key.
    EnvelopeKeys ownKeys(deviceSecret);
    const QJsonArray envelopes = reply.value("messages"_L1).toArray();
    RowIndex index(rows, envelopes);
    int undecryptableCount = 0;
    for (const QJsonValue& value : envelopes) {
        const QJsonObject envelope = value.toObject();
        const qint64 seq = envelope.value("seq"_L1).toInteger(0);
        const QString from = envelope.value("from"_L1).toString();
        const QString to = envelope.value("to"_L1).toString();
        // The other side of the conversation; for a message to oneself both sides are uid, and so
        // is peer.
        const QString peer = from == uid ? to : from;
        const bool involvesUs = from == uid || to == uid;

        QJsonObject row;
        bool placeholder = false;
        bool undecryptable = false;
        if (envelope.value("withdrawn"_L1).toBool() || isWithdrawn(next, "private", envelope)) {
            row = retractedCopy(envelope);
            placeholder = true;
        } else {
            // Order and involvement are tested here too, so that a bad envelope falls through to
            // the refusal below and is not deferred. A deferred one is kept whole, and the cursor
            // moves past it.
            if (seq > last && involvesUs
                && isFromUnverifiedDevice(envelope, pins.value(from).toString(), ownKeys.ownPublicKey())) {
                QJsonObject item = envelope;
                item.insert("kind"_L1, "private");
                deferred.append(item);
                last = seq;
                continue;
            }
            row = openEnvelopeFrom(envelope, peer, &ownKeys);
            // One copy that does not open must not hold back every later message.
            if (row.isEmpty() && seq > last && involvesUs) {
                row = undecryptableCopy(envelope, false);
                undecryptable = true;
            }
        }
        // Numbers must rise strictly, though gaps are fine: after 10, the run 11, 13 passes but a
        // following 12 is refused. The return comes before the save, so the whole page is given
        // up, including envelopes already merged.
        if (seq <= last || row.isEmpty() || !involvesUs) {
            contactsInFlight = false;
            failRepeated(QStringLiteral("sync page"), tr("消息身份或序号校验失败，已保留同步位置。"));
            return;
        }
        // These fields are set after opening, so the envelope's number and times replace any the
        // opened row carried.
        row.insert("status"_L1, placeholder ? "retracted" : (from == uid ? "accepted" : "received"));
        row.insert("seq"_L1, seq);
        row.insert("created"_L1, envelope.value("created"_L1));
        if (envelope.contains("disappears"_L1))
            row.insert("disappears"_L1, envelope.value("disappears"_L1));

        const qsizetype existing = index.find(row);
        if (undecryptable) {
            // A copy already stored under this id keeps its text; the bad one is only noted.
            if (existing < 0) {
                stampArrival(next, row);
                // Must come before the append: the row count is then the position the new row will
                // take.
                index.add(row, rows.size());
                rows.append(row);
            }
            ++undecryptableCount;
            last = seq;
            continue;
        }
        if (existing < 0) {
            stampArrival(next, row);
            index.add(row, rows.size());
            rows.append(row);
        } else {
            const QJsonObject previous = rows.at(existing).toObject();
            // The freshly opened row lacks these local marks, so they are carried over; otherwise
            // a repeated message would lose its arrival number.
            for (const char* key : {"arrival", "cloudRecovered"}) {
                if (previous.contains(QLatin1String(key)))
                    row.insert(QLatin1String(key), previous.value(QLatin1String(key)));
            }
            rows.replace(existing, row);
        }
        // An own message coming back shows that the server has it, so its queued request is
        // dropped and not sent again. Own copies that did not open have left the loop before this.
        if (from == uid) {
            for (qsizetype i = outbox.size() - 1; i >= 0; --i) {
                if (outbox.at(i).toObject().value("id"_L1) == row.value("id"_L1))
                    outbox.removeAt(i);
            }
        }
        last = seq;
    }
    next.insert("messages"_L1, rows);
    next.insert("after"_L1, last);
    next.insert("outbox"_L1, outbox);
    next.insert("deferred"_L1, deferred);
    if (!saveStore(next)) {
        contactsInFlight = false;
        return;
    }
    repeatedPollFailures.remove(QStringLiteral("sync page"));
    // Reported once: the cursor has moved past these items.
    for (int i = 0; i < undecryptableCount; ++i)
        fail(tr("一条消息无法解密，已在会话中标出。"));
    if (uid.isEmpty())
        return;
    // The cursor must have moved; otherwise an empty page marked "more" would be asked for without
    // end.
    if (reply.value("more"_L1).toBool() && last > after0) {
        syncPage();
        return;
    }
    contactsInFlight = false;
    lastError.clear();
    refreshConversationSignals();
    refreshTyping();
    flush();
}

QJsonArray ChatClient::messages() const
{
    return visibleMessages(false);
}
