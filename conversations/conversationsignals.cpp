#include "conversations/visiblemessages.h"
#include "core/chatclient.h"

#include <QHash>
#include <QSet>

#include <optional>
#include <utility>

namespace {

constexpr qsizetype signalRowsPerRequest = 32;

// The reply's rows that answer a row of the request, by list and "seq"; none when the reply
// holds more rows than a request may name, so that a server cannot make the client do more.
std::optional<QJsonObject> requestedRows(const QJsonObject& reply, const QJsonArray& request)
{
    const QJsonArray rows = reply.value("rows").toArray();
    if (rows.size() > signalRowsPerRequest)
        return std::nullopt;
    QSet<std::pair<bool, qint64>> asked;
    for (const QJsonValue& value : request) {
        const QJsonObject row = value.toObject();
        asked.insert({row.value("group").toBool(), row.value("seq").toInteger()});
    }
    QJsonArray taken;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const qint64 seq = row.value("seq").toInteger(-1);
        if (seq >= 1 && asked.contains({row.value("group").toBool(), seq}))
            taken.append(row);
    }
    QJsonObject kept = reply;
    kept.insert("rows", taken);
    return kept;
}

// Position of the first row of a list with a given "seq" that may take a signal: rows made
// locally or retracted take nothing. Built once per reply, over the rows whose "seq" one of
// the reply's rows names, instead of a scan of the list per reply row.
QHash<QJsonValue, qsizetype> signalTargets(const QJsonArray& list, const QSet<QJsonValue>& wanted)
{
    QHash<QJsonValue, qsizetype> targets;
    if (wanted.isEmpty())
        return targets;
    // From the end, so that the first row with a "seq" is the one kept.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        const QJsonObject message = list.at(i).toObject();
        const QJsonValue seq = message.value("seq");
        if (!wanted.contains(seq) || message.value("localMedia").toBool()
            || message.value("status").toString() == QLatin1String("retracted"))
            continue;
        targets.insert(seq, i);
    }
    return targets;
}

} // namespace

// After every completed sync: receipts for what arrived (read only where the user
// allows it) and one window of the delivery status of own messages.
void ChatClient::refreshConversationSignals()
{
    if (uid.isEmpty() || !recallsLoaded)
        return;
    QJsonArray receipts;
    QJsonArray candidates;
    const QJsonValue ownUid(uid);
    for (const bool group : {false, true}) {
        QHash<QString, QJsonObject> optionsOf;
        for (const QJsonValue& value : visibleMessages(group)) {
            const QJsonObject row = value.toObject();
            const qint64 seq = row.value("seq").toInteger();
            if (row.value("localMedia").toBool() || row.value("cloudRecovered").toBool() || seq < 1
                || row.value("status").toString() == QLatin1String("retracted"))
                continue;
            const QString conversation = conversationScope(group, row, uid);
            const QJsonObject item{{"group", group}, {"seq", seq}};
            if (row.value("from") == ownUid) {
                if (conversation != uid)
                    candidates.append(item);
                continue;
            }
            if (receipts.size() >= signalRowsPerRequest)
                continue;
            auto options = optionsOf.constFind(conversation);
            if (options == optionsOf.constEnd())
                options = optionsOf.insert(conversation, conversationOptions(group, conversation));
            bool read = false;
            if (options->value("readReceipts").toBool()) {
                const qint64 arrival = row.value("arrival").toInteger();
                read = arrival != 0 ? arrival <= options->value("readArrival").toInteger()
                                    : seq <= options->value("readThrough").toInteger();
            }
            QJsonObject receipt = item;
            if (!row.value("ack").toBool()) {
                receipt.insert("read", read);
                receipts.append(receipt);
            } else if (read && !row.value("readAck").toBool()) {
                receipt.insert("read", true);
                receipts.append(receipt);
            }
        }
    }

    if (!receipts.isEmpty() && !receiptsInFlight) {
        receiptsInFlight = true;
        call(
            {{"op", "receipts"}, {"rows", receipts}},
            [this, receipts](const QJsonObject& reply) {
                receiptsInFlight = false;
                const std::optional<QJsonObject> taken = requestedRows(reply, receipts);
                if (!taken) {
                    appendLog("receipts reply invalid");
                    return;
                }
                applyMessageSignals(*taken, true);
            },
            [this](const QString&) { receiptsInFlight = false; });
    }

    const qsizetype count = candidates.size();
    if (count > 0 && !statusBatchInFlight) {
        // Windows of 32 that wrap around, so every own message is asked about in turn.
        const qsizetype taken = qMin(signalRowsPerRequest, count);
        const qsizetype start = static_cast<qsizetype>(statusBatchPosition % count);
        QJsonArray window;
        for (qsizetype i = 0; i < taken; ++i)
            window.append(candidates.at((start + i) % count));
        statusBatchPosition = (start + taken) % count;
        statusBatchInFlight = true;
        call(
            {{"op", "status_batch"}, {"rows", window}},
            [this, window](const QJsonObject& reply) {
                statusBatchInFlight = false;
                const std::optional<QJsonObject> taken = requestedRows(reply, window);
                if (!taken) {
                    appendLog("status_batch reply invalid");
                    return;
                }
                applyMessageSignals(*taken, false);
            },
            [this](const QString&) { statusBatchInFlight = false; });
    }
}

// Rows are matched by "seq" within their list; a retracted or locally made row takes nothing.
void ChatClient::applyMessageSignals(const QJsonObject& reply, bool receipts)
{
    QJsonObject next = accountData;
    QJsonArray lists[2] = {next.value("messages").toArray(), next.value("groupMessages").toArray()};
    const QJsonArray rows = reply.value("rows").toArray();
    QSet<QJsonValue> wanted[2];
    for (const QJsonValue& value : rows) {
        const QJsonObject r = value.toObject();
        wanted[r.value("group").toBool() ? 1 : 0].insert(r.value("seq"));
    }
    const QHash<QJsonValue, qsizetype> targets[2] = {signalTargets(lists[0], wanted[0]),
                                                     signalTargets(lists[1], wanted[1])};
    for (const QJsonValue& value : rows) {
        const QJsonObject r = value.toObject();
        const int which = r.value("group").toBool() ? 1 : 0;
        QJsonArray& list = lists[which];
        const qsizetype i = targets[which].value(r.value("seq"), -1);
        if (i < 0)
            continue;
        QJsonObject message = list.at(i).toObject();
        if (receipts) {
            message.insert("ack", true);
            message.insert("readAck", r.value("read").toBool());
        } else {
            for (const char* key : {"delivered", "read"}) {
                if (r.contains(QLatin1String(key)))
                    message.insert(QLatin1String(key), r.value(QLatin1String(key)));
                else
                    message.remove(QLatin1String(key));
            }
        }
        list.replace(i, message);
    }
    if (next.contains("messages") || !lists[0].isEmpty())
        next.insert("messages", lists[0]);
    if (next.contains("groupMessages") || !lists[1].isEmpty())
        next.insert("groupMessages", lists[1]);
    saveStore(next);
}
