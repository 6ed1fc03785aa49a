/*
 * Sends group messages through a stored outbox. sendGroupMessage checks the text, builds and seals
 * the payload, and saves the sealed request together with a visible "pending" row; flushGroups
 * sends one stored item at a time; groupSendResult removes it, marks the row and starts the next
 * flush. Because each step is saved in accountData, an unsent message remains there until it is
 * accepted or finally refused. groupOutboxInFlight keeps two sends from overlapping.
 */
#include "core/chatclient.h"
#include "core/requesttransport.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace {

// The finished "group_send" line: the stored item plus "v" and the token.
bool fitsTransport(QJsonObject item, const QString& token)
{
    item.insert("v", 1);
    item.insert("token", token);
    // The extra 1 is for the byte that ends the line.
    return QJsonDocument(item).toJson(QJsonDocument::Compact).size() + 1 <= EnvelopeRequestLimit;
}

QJsonObject groupNamed(const QJsonArray& groups, const QString& gid)
{
    for (const QJsonValue& value : groups) {
        if (value.toObject().value("gid") == QJsonValue(gid))
            return value.toObject();
    }
    return {};
}

// The uids a member may mention: every member, and "*" for admins or where the group allows it.
QSet<QString> mentionable(const QJsonObject& group, const QString& ownUid)
{
    QSet<QString> allowed;
    bool privileged = false;
    for (const QJsonValue& value : group.value("members").toArray()) {
        const QJsonObject member = value.toObject();
        allowed.insert(member.value("uid").toString());
        // Any role other than "member" counts as privileged, so the owner may use "*" as well as
        // an admin.
        if (member.value("uid").toString() == ownUid && member.value("role").toString() != QLatin1String("member"))
            privileged = true;
    }
    if (privileged || group.value("policy").toObject().value("memberAll").toBool())
        allowed.insert(QStringLiteral("*"));
    return allowed;
}

} // namespace

bool ChatClient::sendGroupText(const QString& gid, const QString& text, const QString& quoteFrom,
                               const QString& quoteId, const QStringList& mentions)
{
    if (text.contains(QLatin1String("file://"), Qt::CaseInsensitive)) {
        fail(tr("本机文件请作为附件发送。"));
        return false;
    }
    return sendGroupMessage(gid, text, quoteFrom, quoteId, mentions, {});
}

bool ChatClient::sendGroupMessage(const QString& gid, const QString& text, const QString& quoteFrom,
                                  const QString& quoteId, QStringList mentions, QJsonObject extra)
{
    // Blankness is judged on the trimmed text, the size on the full text in UTF-8. At 3 bytes a
    // character, 2730 characters make 8190 bytes and fit, while 2731 make 8193 and do not.
    if (text.trimmed().isEmpty() || text.toUtf8().size() > 8192) {
        fail(tr("群消息长度应为 1 至 8192 字节。"));
        return false;
    }
    const QJsonObject group = groupNamed(groups(), gid);
    if (group.isEmpty() || uid.isEmpty()) {
        fail(tr("请等待成员名单更新，或确认仍在群中。"));
        return false;
    }
    // "fixedId" and "retryOf" are instructions to this method. They are taken out of extra so that
    // the loop below does not copy them into the payload.
    const QString id = extra.contains("fixedId") ? extra.take("fixedId").toString()
                                                 : QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonValue epoch = group.value("epoch");
    QJsonObject payload{{"v", 1}, {"gid", gid}, {"epoch", epoch}, {"from", uid}, {"id", id}, {"text", text}};
    const QString retryOf = extra.take("retryOf").toString();
    // insert() replaces, so an extra field named like one set above overrides it.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        payload.insert(it.key(), it.value());

    mentions.removeDuplicates();
    const QSet<QString> allowed = mentionable(group, uid);
    for (const QString& mention : std::as_const(mentions)) {
        if (!allowed.contains(mention)) {
            fail(tr("提及对象已离群或无权提醒全体。"));
            return false;
        }
    }
    if (!mentions.isEmpty())
        payload.insert("mentions", QJsonArray::fromStringList(mentions));
    const qint64 expireSeconds = conversationOptions(true, gid).value("expireSeconds").toInteger(0);
    // The lifetime becomes a fixed point in time: with 60 seconds set at second 1000, the message
    // carries 1060.
    if (expireSeconds > 0)
        payload.insert("disappears", QDateTime::currentSecsSinceEpoch() + expireSeconds);
    if (!attachQuote(payload, true, quoteFrom, quoteId))
        return false;

    // The payload travels sealed, so what the request has to say in the open is repeated here: the
    // blob, the expiry and whether everybody is mentioned. The epoch is the same in both.
    QJsonObject request{{"op", "group_send"}, {"id", id}, {"gid", gid}, {"epoch", epoch}};
    if (payload.contains("attachment"))
        request.insert("blob", payload.value("attachment").toObject().value("blob"));
    if (payload.contains("disappears"))
        request.insert("disappears", payload.value("disappears"));
    if (mentions.contains(QStringLiteral("*")))
        request.insert("mentionAll", true);
    const QJsonArray members = group.value("members").toArray();
    if (!sealDeviceEnvelopes(request, payload, members, true))
        return false;
    attachTextArchive(request, payload, members, true);
    // The archive copies come after the device copies were measured, so measure the finished request.
    if (!fitsTransport(request, token)) {
        fail(tr("设备信封总大小超过上限，请缩短正文。"));
        return false;
    }

    // The outbox item and the visible row go into one copy and one save, so neither is stored
    // without the other. Nothing is sent before that save succeeds.
    QJsonObject next = accountData;
    QJsonArray outbox = next.value("groupOutbox").toArray();
    outbox.append(request);
    next.insert("groupOutbox", outbox);
    // Added after sealing, so status and creation time belong to the local row and are not part of
    // what the members receive.
    payload.insert("status", "pending");
    payload.insert("created", QDateTime::currentSecsSinceEpoch());
    QJsonArray rows = next.value("groupMessages").toArray();
    // A retry removes its failed predecessor in the same save that adds the new row.
    dropFailedRetry(rows, retryOf);
    rows.append(payload);
    next.insert("groupMessages", rows);
    if (!saveStore(next))
        return false;
    flushGroups();
    return true;
}

void ChatClient::flushGroups()
{
    if (groupOutboxInFlight || !groupsLoaded || uid.isEmpty())
        return;
    const QJsonArray outbox = accountData.value("groupOutbox").toArray();
    if (outbox.isEmpty())
        return;
    // nextSendable skips an item whose group is under a slow-mode bar, so other groups go on.
    const QJsonObject item = nextSendable(outbox, "group_send");
    if (item.isEmpty())
        return;
    const QJsonValue id = item.value("id");
    // An item that can never pass the transport would otherwise block the outbox for good.
    if (!fitsTransport(item, token)) {
        // groupSendResult drops the item, marks its row as failed and calls flushGroups again, so
        // the queue moves on to the next one.
        groupSendResult(id, QJsonValue(), QStringLiteral("request_too_large"));
        return;
    }
    groupOutboxInFlight = true;
    call(
        item, [this, id](const QJsonObject& reply) { groupSendResult(id, reply.value("seq"), QString()); },
        [this, id](const QString& code) {
            // A passing error only frees the flag: the item stays in the outbox and its row stays
            // "pending" for a later flush. A permanent one ends the item through groupSendResult.
            groupOutboxInFlight = false;
            if (isPermanentError(code))
                groupSendResult(id, QJsonValue(), code);
        });
}

// Settles one item. An empty error means the server accepted it and seq is valid; otherwise error
// holds the code to be shown on the row.
void ChatClient::groupSendResult(const QJsonValue& id, const QJsonValue& seq, const QString& error)
{
    groupOutboxInFlight = false;
    QJsonObject next = accountData;
    QJsonArray outbox = next.value("groupOutbox").toArray();
    // Runs backwards because removeAt shifts the items behind it.
    for (qsizetype i = outbox.size() - 1; i >= 0; --i) {
        if (outbox.at(i).toObject().value("id") == id)
            outbox.removeAt(i);
    }
    next.insert("groupOutbox", outbox);
    QJsonArray rows = next.value("groupMessages").toArray();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QJsonObject row = rows.at(i).toObject();
        // The id alone is not enough, since a row from another member could carry the same one;
        // only the own row is changed.
        if (row.value("id") != id || row.value("from").toString() != uid)
            continue;
        const QString status = row.value("status").toString();
        // A message retracted in the meantime keeps that status whatever the result, though its
        // outbox item is gone all the same.
        if (status == QLatin1String("retracted"))
            break;
        if (error.isEmpty()) {
            row.insert("seq", seq);
            row.insert("status", "accepted");
        } else if (status != QLatin1String("accepted")) {
            // The own echo may have been taken first; it wins.
            row.insert("status", "failed");
            row.insert("error", error);
        }
        rows.replace(i, row);
        break;
    }
    next.insert("groupMessages", rows);
    // Each settled item starts the next send, which drains the outbox in turn. After a failed save
    // the chain stops here.
    if (saveStore(next))
        flushGroups();
}
