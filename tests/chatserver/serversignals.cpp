// Read receipts and delivery status. "receipts" takes only messages the caller
// received; "status_batch" answers only about the caller's own messages, with the
// number of recipient devices that fetched each ("delivered") and that reported
// it read ("read").
#include "localchatserver.h"

#include <QJsonArray>

namespace {

// Delivery state is collected in messageSignals, where each message has a set of device keys per
// signal. The two sync handlers are wrapped so that fetching alone marks delivery, and "receipts"
// adds to the same sets on request. "status_batch" only reads them and reports their sizes. Both
// row handlers look a message up by seq in the caller's own log, then switch to a key made of
// kind, author and id, which is how reports from different accounts meet at one entry.
constexpr qsizetype rowsPerRequest = 32;

// Message "7" from "u1" becomes "private:u1:7" or "group:u1:7", so equal ids in the two kinds, or
// from two authors, do not mix.
QString signalKey(bool group, const QString& from, const QString& id)
{
    return (group ? QStringLiteral("group:") : QStringLiteral("private:")) + from + ':' + id;
}

// A well-formed list of at most 32 row objects, each with a boolean "group" and an integer "seq".
bool validRows(const QJsonValue& rows)
{
    if (!rows.isArray() || rows.toArray().size() > rowsPerRequest)
        return false;
    for (const QJsonValue& value : rows.toArray()) {
        const QJsonObject row = value.toObject();
        const QJsonValue seq = row.value("seq");
        // An element that is no object reads as an empty one and fails at "group". The comparison
        // refuses fractions: 1.5 does not survive the trip through an integer.
        if (!row.value("group").isBool() || !seq.isDouble() || seq.toDouble() != double(seq.toInteger()))
            return false;
    }
    return true;
}

} // namespace

void LocalChatServer::addSignalOperations()
{
    const auto deviceOf = [this](const QJsonObject& request) {
        return sessions.value(request.value("token").toString()).deviceKey;
    };
    // Each device counts once, however often it fetches or reports.
    const auto noteDevice = [this](const QString& key, const char* signal, const QString& device) {
        // The first signal for a message creates its entry. The inner object is a copy, so it must
        // be put back into state or the new device would be lost.
        QJsonObject& state = messageSignals[key];
        QJsonObject devices = state.value(QLatin1String(signal)).toObject();
        devices.insert(device, true);
        state.insert(QLatin1String(signal), devices);
    };

    // What a device fetched from someone else counts as delivered.
    for (const bool group : {false, true}) {
        const QString op = group ? QStringLiteral("group_sync") : QStringLiteral("sync");
        // The sync handlers must be registered before this runs, as the present one is taken here
        // and then replaced. The wrapper calls the one it captured, not itself.
        const Handler fetch = handler(op);
        setHandler(op, [fetch, group, deviceOf, noteDevice](const QJsonObject& r, const QString& uid) {
            const QJsonObject reply = fetch(r, uid);
            for (const QJsonValue& value : reply.value("messages").toArray()) {
                const QJsonObject message = value.toObject();
                const QString from = message.value("from").toString();
                // The caller's own messages and entries without a "box" do not count as delivered.
                if (from != uid && message.contains("box"))
                    noteDevice(signalKey(group, from, message.value("id").toString()), "delivered", deviceOf(r));
            }
            return reply;
        });
    }

    setHandler("receipts", [this, deviceOf, noteDevice](const QJsonObject& r, const QString& uid) {
        if (!validRows(r.value("rows")))
            return failure("invalid_input");
        const Account& holder = accounts[uid];
        QJsonArray taken;
        for (const QJsonValue& value : r.value("rows").toArray()) {
            const QJsonObject row = value.toObject();
            const bool group = row.value("group").toBool();
            const qint64 seq = row.value("seq").toInteger();
            // A row that matches nothing is left out of the reply without an error, so callers
            // must compare "rows" with what they sent.
            for (const QJsonObject& stored : group ? holder.groupLog : holder.mailbox) {
                const QString from = stored.value("from").toString();
                if (stored.value("seq").toInteger() != seq || from == uid)
                    continue;
                const QString key = signalKey(group, from, stored.value("id").toString());
                // Delivery is noted even for a read report, so a device that read a message
                // without a recorded fetch counts in both, and "read" cannot exceed "delivered".
                noteDevice(key, "delivered", deviceOf(r));
                if (row.value("read").toBool())
                    noteDevice(key, "read", deviceOf(r));
                taken.append(QJsonObject{{"group", group}, {"seq", seq}, {"read", row.value("read").toBool()}});
                break;
            }
        }
        return QJsonObject{{"ok", true}, {"rows", taken}};
    });

    setHandler("status_batch", [this](const QJsonObject& r, const QString& uid) {
        if (!validRows(r.value("rows")))
            return failure("invalid_input");
        const Account& author = accounts[uid];
        QJsonArray answered;
        for (const QJsonValue& value : r.value("rows").toArray()) {
            const QJsonObject row = value.toObject();
            const bool group = row.value("group").toBool();
            const qint64 seq = row.value("seq").toInteger();
            for (const QJsonObject& stored : group ? author.groupLog : author.mailbox) {
                if (stored.value("seq").toInteger() != seq || stored.value("from").toString() != uid)
                    continue;
                // Looking up with value() adds no entry; a message without signals answers 0 and
                // 0.
                const QJsonObject state = messageSignals.value(signalKey(group, uid, stored.value("id").toString()));
                answered.append(QJsonObject{{"group", group},
                                            {"seq", seq},
                                            {"delivered", state.value("delivered").toObject().size()},
                                            {"read", state.value("read").toObject().size()}});
                break;
            }
        }
        return QJsonObject{{"ok", true}, {"rows", answered}};
    });
}
