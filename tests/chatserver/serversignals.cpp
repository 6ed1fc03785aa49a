// Read receipts and delivery status. "receipts" takes only messages the caller
// received; "status_batch" answers only about the caller's own messages: delivered
// once a device of a recipient fetched one, read once a receipt said so.
#include "localchatserver.h"

#include <QJsonArray>

namespace {

constexpr qsizetype rowsPerRequest = 32;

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
        if (!row.value("group").isBool() || !seq.isDouble() || seq.toDouble() != double(seq.toInteger()))
            return false;
    }
    return true;
}

} // namespace

void LocalChatServer::addSignalOperations()
{
    // What a device fetched from someone else counts as delivered.
    for (const bool group : {false, true}) {
        const QString op = group ? QStringLiteral("group_sync") : QStringLiteral("sync");
        const Handler fetch = handler(op);
        setHandler(op, [this, fetch, group](const QJsonObject& r, const QString& uid) {
            const QJsonObject reply = fetch(r, uid);
            for (const QJsonValue& value : reply.value("messages").toArray()) {
                const QJsonObject message = value.toObject();
                const QString from = message.value("from").toString();
                if (from != uid && message.contains("box"))
                    messageSignals[signalKey(group, from, message.value("id").toString())].insert("delivered", true);
            }
            return reply;
        });
    }

    setHandler("receipts", [this](const QJsonObject& r, const QString& uid) {
        if (!validRows(r.value("rows")))
            return failure("invalid_input");
        const Account& holder = accounts[uid];
        QJsonArray taken;
        for (const QJsonValue& value : r.value("rows").toArray()) {
            const QJsonObject row = value.toObject();
            const bool group = row.value("group").toBool();
            const qint64 seq = row.value("seq").toInteger();
            for (const QJsonObject& stored : group ? holder.groupLog : holder.mailbox) {
                const QString from = stored.value("from").toString();
                if (stored.value("seq").toInteger() != seq || from == uid)
                    continue;
                QJsonObject& state = messageSignals[signalKey(group, from, stored.value("id").toString())];
                state.insert("delivered", true);
                if (row.value("read").toBool())
                    state.insert("read", true);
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
                const QJsonObject state = messageSignals.value(signalKey(group, uid, stored.value("id").toString()));
                answered.append(QJsonObject{{"group", group},
                                            {"seq", seq},
                                            {"delivered", state.value("delivered").toBool()},
                                            {"read", state.value("read").toBool()}});
                break;
            }
        }
        return QJsonObject{{"ok", true}, {"rows", answered}};
    });
}
