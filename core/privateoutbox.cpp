/*
 * Turns a private message into a sealed request, stores it together with its visible row, and
 * sends the stored requests one at a time. sendMessage builds the request and the row; flush picks
 * an item through nextSendable and hands it to the transport; sendResult takes the item out,
 * updates the row and calls flush again, so one success leads to the next send. outboxInFlight
 * keeps a second flush from starting while a request is open. Changes are made on a copy of
 * accountData and take hold through saveStore.
 */
#include "core/chatclient.h"
#include "core/requesttransport.h"
#include "devices/deviceenvelopes.h"
#include "transfers/mediakinds.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace {

// The largest finished "send" line: the stored item plus "op", "v" and the token.
bool fitsTransport(QJsonObject item, const QString& token)
{
    item.insert("op", "send");
    item.insert("v", 1);
    item.insert("token", token);
    // The added 1 is the newline that requestLine puts at the end, so the whole line is measured.
    return QJsonDocument(item).toJson(QJsonDocument::Compact).size() + 1 <= EnvelopeRequestLimit;
}

} // namespace

bool ChatClient::sendText(const QString& peer, const QString& text, const QString& quoteFrom, const QString& quoteId)
{
    if (text.contains(QLatin1String("file://"), Qt::CaseInsensitive)) {
        fail(tr("本机文件请作为附件发送。"));
        return false;
    }
    return sendMessage(peer, text, quoteFrom, quoteId, {});
}

bool ChatClient::sendMessage(const QString& peer, const QString& text, const QString& quoteFrom,
                             const QString& quoteId, QJsonObject extras)
{
    // The limit counts UTF-8 bytes, not characters: 2730 Chinese characters of 3 bytes make 8190
    // and pass, 2731 make 8193 and are refused. Trimming is only for the test; the text keeps its
    // outer spaces.
    if (uid.isEmpty() || text.trimmed().isEmpty() || text.toUtf8().size() > 8192) {
        fail(tr("请输入 1 至 8192 字节的消息并确认已登录。"));
        return false;
    }
    QJsonObject peerRoster;
    if (peer == uid) {
        peerRoster = ownDeviceRoster();
    } else {
        for (const QJsonValue& value : friends()) {
            if (value.toObject().value("uid").toString() == peer) {
                peerRoster = value.toObject();
                break;
            }
        }
    }
    if (peerRoster.isEmpty()) {
        fail(tr("请选择已通过验证的好友。"));
        return false;
    }

    // fixedId and retryOf are taken out of extras so that the loop below does not copy them into
    // the payload. What remains there replaces a payload field of the same name.
    const QString id = extras.contains("fixedId") ? extras.take("fixedId").toString()
                                                  : QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonObject payload{{"v", 1}, {"id", id}, {"from", uid}, {"to", peer}, {"text", text}};
    const QString retryOf = extras.take("retryOf").toString();
    for (auto it = extras.begin(); it != extras.end(); ++it)
        payload.insert(it.key(), it.value());

    const qint64 expireSeconds = conversationOptions(false, peer).value("expireSeconds").toInteger(0);
    // Stored as a point in time, not a duration: 60 seconds set at second 1000 gives 1060.
    if (expireSeconds > 0)
        payload.insert("disappears", QDateTime::currentSecsSinceEpoch() + expireSeconds);
    if (!attachQuote(payload, false, quoteFrom, quoteId))
        return false;

    // The blob id is repeated outside the payload because nextSendable reads it there to look up
    // the transfer.
    QJsonObject request{{"id", id}, {"peer", peer}};
    if (payload.contains("attachment"))
        request.insert("blob", payload.value("attachment").toObject().value("blob"));
    if (payload.contains("disappears"))
        request.insert("disappears", payload.value("disappears"));
    if (!sealForPeer(request, payload, peerRoster))
        return false;
    const QJsonObject own = ownDeviceRoster();
    attachTextArchive(request, payload, peer == uid ? QJsonArray{own} : QJsonArray{own, peerRoster}, false);
    // The archive copies come after the device copies were measured, so measure the finished request.
    if (!fitsTransport(request, token)) {
        fail(tr("设备信封总大小超过上限，请缩短正文。"));
        return false;
    }

    // Status and creation time join the payload only now, after sealing, so they exist in the
    // local row alone. Outbox item and row go into one save, so neither is stored without the
    // other.
    QJsonObject next = accountData;
    QJsonArray outbox = next.value("outbox").toArray();
    outbox.append(request);
    next.insert("outbox", outbox);
    QJsonArray rows = next.value("messages").toArray();
    payload.insert("status", "pending");
    payload.insert("created", QDateTime::currentSecsSinceEpoch());
    dropFailedRetry(rows, retryOf);
    rows.append(payload);
    next.insert("messages", rows);
    if (!saveStore(next))
        return false;
    flush();
    return true;
}

void ChatClient::dropFailedRetry(QJsonArray& rows, const QString& retryOf) const
{
    if (retryOf.isEmpty())
        return;
    // Goes backwards so that a removal does not shift rows still to be checked. A row that is no
    // longer "failed" stays.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        const QJsonObject row = rows.at(i).toObject();
        if (row.value("id").toString() == retryOf && row.value("from").toString() == uid
            && row.value("status").toString() == QLatin1String("failed"))
            rows.removeAt(i);
    }
}

void ChatClient::flush()
{
    const QJsonArray outbox = accountData.value("outbox").toArray();
    if (outboxInFlight || uid.isEmpty() || outbox.isEmpty())
        return;
    QJsonObject item = nextSendable(outbox, "send");
    if (item.isEmpty())
        return;
    const QJsonValue id = item.value("id");
    // An item that can never pass the transport would otherwise block the outbox for good.
    if (!fitsTransport(item, token)) {
        sendResult(id, QJsonValue(), QStringLiteral("request_too_large"));
        return;
    }
    item.insert("op", "send");
    // Set before the call, because a rate limit makes call run the error handler before it
    // returns; setting it afterwards would leave it true with nothing open.
    outboxInFlight = true;
    call(
        item, [this, id](const QJsonObject& reply) { sendResult(id, reply.value("seq"), QString()); },
        [this, id](const QString& code) {
            // A passing failure, including a transport failure with its empty code, leaves the
            // item in the outbox for a later flush.
            outboxInFlight = false;
            if (isPermanentError(code))
                sendResult(id, QJsonValue(), code);
        });
}

QJsonObject ChatClient::nextSendable(const QJsonArray& outbox, const QString& op) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (rateLimits.value(op, 0) > now)
        return {};
    const QJsonObject transfers = accountData.value("transfers").toObject();
    for (const QJsonValue& value : outbox) {
        const QJsonObject item = value.toObject();
        if (item.contains("blob")) {
            const QJsonObject manifest =
                transfers.value(item.value("blob").toString()).toObject().value("manifest").toObject();
            // An item with an attachment is passed over until its transfer has a manifest with
            // "relayOnly" that needs no relay; text queued behind it can go first.
            if (!manifest.contains("relayOnly") || needsRelay(manifest))
                continue;
        }
        const QString conversation = item.value("gid").isString() ? item.value("gid").toString()
                                                                   : item.value("peer").toString();
        // This key has the form settleCall writes, operation and conversation. A bar on one
        // conversation skips only its items, while a bar on the operation itself, tested above,
        // stops them all.
        if (rateLimits.value(op + ":" + conversation, 0) > now)
            continue;
        return item;
    }
    return {};
}

// Also called by flush for an item it refuses itself. The item leaves the outbox on success and
// failure alike, which is what ends the chain of flush calls.
void ChatClient::sendResult(const QJsonValue& id, const QJsonValue& seq, const QString& error)
{
    outboxInFlight = false;
    QJsonObject next = accountData;
    QJsonArray outbox = next.value("outbox").toArray();
    for (qsizetype i = outbox.size() - 1; i >= 0; --i) {
        if (outbox.at(i).toObject().value("id") == id)
            outbox.removeAt(i);
    }
    next.insert("outbox", outbox);
    QJsonArray rows = next.value("messages").toArray();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QJsonObject row = rows.at(i).toObject();
        if (row.value("id") != id || row.value("from").toString() != uid)
            continue;
        const QString status = row.value("status").toString();
        // A retracted row keeps its status whatever the answer, and a late error does not turn an
        // accepted row into a failed one.
        if (status != QLatin1String("retracted")) {
            if (error.isEmpty()) {
                row.insert("status", "accepted");
                if (!seq.isUndefined())
                    row.insert("seq", seq);
            } else if (status != QLatin1String("accepted")) {
                row.insert("status", "failed");
                row.insert("error", error);
            }
            rows.replace(i, row);
        }
        break;
    }
    next.insert("messages", rows);
    if (saveStore(next))
        flush();
}
