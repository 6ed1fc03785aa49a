/*
 * Sends first messages to accounts outside the contact list and handles those that arrive from
 * others. An outgoing request is sealed, stored in strangerOutbox and sent one at a time; it
 * leaves the queue on success or on a permanent error. Each accepted inbox reply replaces
 * strangerInbox as a whole, and resolving a request raises strangersRevision so that older replies
 * are dropped. Both directions share the store's pins, which tie a uid to the first key seen for
 * it. Changes are made on a copy of accountData and handed to saveStore.
 */
#include "core/chatclient.h"
#include "core/requesttransport.h"

#include <QDateTime>
#include <QUuid>

namespace {

// Both the inbox and its pruning read an absent expiry as already past.
bool isExpired(const QJsonObject& request, qint64 now)
{
    // The bound is inclusive: with expires 1000 a request is live at 999 and past at 1000. A value
    // that is not an integer also becomes 0 and counts as past.
    return request.value("expires").toInteger(0) <= now;
}

// Accepts only strict Base64 that decodes to exactly 32 bytes.
bool isAccountKey(const QString& key)
{
    // Without the abort option Qt skips characters outside the alphabet, so a damaged string could
    // still decode to 32 bytes.
    const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::Base64Encoding
                                                                            | QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

} // namespace

void ChatClient::sendStranger(QString identity, QString text)
{
    // The limit counts UTF-8 bytes, not characters: at 3 bytes each, 2730 Chinese characters fit
    // and 2731 do not.
    if (uid.isEmpty() || text.trimmed().isEmpty() || text.toUtf8().size() > 8192) {
        fail(tr("请输入 1 至 8192 字节的请求消息并登录。"));
        return;
    }
    call({{"op", "lookup"}, {"identity", identity}}, [this, text](const QJsonObject& roster) {
        const QString peer = roster.value("uid").toString();
        const QString key = roster.value("key").toString();
        // The copy is taken once the lookup has answered, so store changes made while it was
        // pending are kept.
        QJsonObject next = accountData;
        QJsonObject pins = next.value("pins").toObject();
        // A peer without a pin passes with whatever key the lookup gave; a pinned peer must still
        // have the same key.
        if (peer.isEmpty() || peer == uid || (pins.contains(peer) && pins.value(peer).toString() != key)) {
            fail(tr("请求对象无效或对方设备公钥已变更。"));
            return;
        }
        if (blockedUids().contains(peer)) {
            fail(tr("请先解除屏蔽。"));
            return;
        }
        // The pin is saved only together with the queued request; the returns below leave the
        // store as it was.
        pins.insert(peer, key);
        next.insert("pins", pins);
        QJsonArray outbox = next.value("strangerOutbox").toArray();
        for (const QJsonValue& item : outbox) {
            if (item.toObject().value("peer").toString() == peer) {
                fail(tr("已有请求消息等待发送。"));
                return;
            }
        }
        // The id goes both into the sealed payload and the outer request, where strangerSendResult
        // later finds the entry by it.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject payload{{"v", 1}, {"id", id}, {"from", uid}, {"to", peer}, {"text", text}};
        QJsonObject request{{"op", "stranger_send"}, {"peer", peer}, {"id", id}};
        if (!sealForPeer(request, payload, roster))
            return;
        if (request.value("box").toString().size() > 32768) {
            fail(tr("请求消息加密后过大。"));
            return;
        }
        // The entry is stored before it is sent, since flushStrangers takes its work from
        // accountData.
        outbox.append(request);
        next.insert("strangerOutbox", outbox);
        if (saveStore(next))
            flushStrangers();
    });
}

// Can be called at any time: it returns at once while a send is running or nothing is queued.
// strangerSendResult calls it again, which works through the queue one entry after another.
void ChatClient::flushStrangers()
{
    if (strangerOutboxInFlight || !contactsLoaded || uid.isEmpty()
        || accountData.value("strangerOutbox").toArray().isEmpty())
        return;
    const QJsonObject item = nextSendable(accountData.value("strangerOutbox").toArray(), "stranger_send");
    if (item.isEmpty())
        return;
    strangerOutboxInFlight = true;
    const QString id = item.value("id").toString();
    call(
        item, [this, id](const QJsonObject&) { strangerSendResult(id); },
        [this, id](const QString& code) {
            // After a passing error the entry stays queued for a later flush, such as the one
            // after the next good inbox reply. A permanent error removes it just as a success
            // does, so it cannot hold up the entries behind it.
            strangerOutboxInFlight = false;
            if (isPermanentError(code))
                strangerSendResult(id);
        });
}

// No record of a request remains once it has left the queue.
void ChatClient::strangerSendResult(const QString& id)
{
    // Must be cleared before flushStrangers below, which returns while it is set.
    strangerOutboxInFlight = false;
    QJsonObject next = accountData;
    QJsonArray kept;
    // Filtering the current queue by id keeps requests that were added while this one was being
    // sent.
    for (const QJsonValue& item : next.value("strangerOutbox").toArray()) {
        if (item.toObject().value("id").toString() != id)
            kept.append(item);
    }
    next.insert("strangerOutbox", kept);
    // After a failed save the entry may still be queued, and flushing would send it again.
    if (saveStore(next))
        flushStrangers();
}

void ChatClient::refreshStrangers()
{
    if (uid.isEmpty() || !contactsLoaded || strangersInFlight)
        return;
    strangersInFlight = true;
    // A poll started at revision 4 may still list a request that was resolved meanwhile.
    // resolveStranger has then made the revision 5, so the reply is dropped and a new poll starts.
    const quint64 revision = strangersRevision;
    call(
        {{"op", "stranger_inbox"}},
        [this, revision](const QJsonObject& reply) {
            // Cleared first, or the refreshStrangers call below would return without polling.
            strangersInFlight = false;
            if (revision != strangersRevision) {
                refreshStrangers();
                return;
            }
            strangerInboxReply(reply);
        },
        [this](const QString&) { strangersInFlight = false; });
}

// Takes over a reply as a whole or not at all: pins and inbox are built aside and saved together
// at the end. The inbox starts empty, so a stored request the server no longer lists disappears.
void ChatClient::strangerInboxReply(const QJsonObject& reply)
{
    if (!reply.value("requests").isArray()) {
        failRepeated(QStringLiteral("stranger_inbox list"), tr("陌生人请求列表无效。"));
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject next = accountData;
    QJsonObject pins = next.value("pins").toObject();
    QJsonArray inbox;
    for (const QJsonValue& value : reply.value("requests").toArray()) {
        const QJsonObject request = value.toObject();
        const QString peer = request.value("uid").toString();
        const QString key = request.value("key").toString();
        // One bad key discards the whole reply: the server's list cannot be trusted.
        if (peer.isEmpty() || !isAccountKey(key) || (pins.contains(peer) && pins.value(peer).toString() != key)) {
            // strangerRequests returns an empty list until a later reply is accepted.
            strangersLoaded = false;
            emit changed();
            failRepeated(QStringLiteral("stranger_inbox list"), tr("陌生人请求公钥无效。"));
            return;
        }
        // Pinned before the expiry check, so expired requests also fix their sender's key. As pins
        // is the working copy, a second entry for the same uid with another key fails the check
        // above.
        pins.insert(peer, key);
        if (isExpired(request, now))
            continue;
        QJsonObject envelope = request;
        envelope.insert("from", peer);
        envelope.insert("to", uid);
        const QJsonObject opened = openDeviceEnvelope(envelope, key);
        // A request that could not be opened is kept with empty text and valid false, so that the
        // user can still reject it.
        QJsonObject entry{{"uid", peer},
                          {"username", request.value("username")},
                          {"key", key},
                          {"devices", request.value("devices")},
                          {"id", request.value("id")},
                          {"expires", request.value("expires")},
                          {"text", opened.value("text").toString()},
                          {"valid", !opened.isEmpty()}};
        // When it was written: the time of its row once the request is accepted.
        if (request.contains("created"))
            entry.insert("created", request.value("created"));
        // The UID the windows name the sender by, where the server gives one.
        if (request.value("publicUid").isString())
            entry.insert("publicUid", request.value("publicUid"));
        inbox.append(entry);
    }
    next.insert("pins", pins);
    next.insert("strangerInbox", inbox);
    const bool wasLoaded = strangersLoaded;
    strangersLoaded = true;
    if (!saveStore(next)) {
        strangersLoaded = false;
        return;
    }
    repeatedPollFailures.remove(QStringLiteral("stranger_inbox list"));
    // The list turns from empty to visible here even if the stored inbox stayed the same.
    if (!wasLoaded)
        emit changed();
    flushStrangers();
}

void ChatClient::pruneStrangerInbox()
{
    if (uid.isEmpty())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray inbox = accountData.value("strangerInbox").toArray();
    bool removed = false;
    // Runs backwards because removeAt moves later entries down. With entries 1 and 2 of three
    // expired, a forward loop would remove 1 and then step past the old 2.
    for (qsizetype i = inbox.size() - 1; i >= 0; --i) {
        if (isExpired(inbox.at(i).toObject(), now)) {
            inbox.removeAt(i);
            removed = true;
        }
    }
    // Spares a store write when nothing has expired.
    if (!removed)
        return;
    QJsonObject next = accountData;
    next.insert("strangerInbox", inbox);
    saveStore(next);
}

// The waiting requests, without blocked senders and expired entries.
QJsonArray ChatClient::strangerRequests() const
{
    // Without the contacts the blocked list may be incomplete, and a blocked sender could show.
    if (!contactsLoaded || !strangersLoaded)
        return {};
    const QSet<QString> blockedSenders = blockedUids();
    // Expiry is checked on reading too, so a request disappears on time even before
    // pruneStrangerInbox removes it.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray requests;
    for (const QJsonValue& entry : accountData.value("strangerInbox").toArray()) {
        const QJsonObject request = entry.toObject();
        if (!blockedSenders.contains(request.value("uid").toString()) && !isExpired(request, now))
            requests.append(request);
    }
    return requests;
}

void ChatClient::resolveStranger(QString peer, bool accept)
{
    QJsonObject found;
    // Searching the visible list means that a blocked or expired request cannot be resolved.
    for (const QJsonValue& entry : strangerRequests()) {
        if (entry.toObject().value("uid").toString() == peer) {
            found = entry.toObject();
            break;
        }
    }
    if (found.isEmpty()) {
        fail(tr("该请求已处理，请刷新。"));
        return;
    }
    // A request nobody could verify may be turned down, never taken up.
    if (accept && !found.value("valid").toBool()) {
        fail(tr("请求消息身份校验失败，可以拒绝此请求。"));
        return;
    }
    call({{"op", accept ? "stranger_accept" : "stranger_reject"}, {"peer", peer}, {"id", found.value("id")}},
         [this, accept, found](const QJsonObject&) {
             // Raised before refreshStrangers: if a poll is already running, that call does
             // nothing, but the running poll's reply then sees the new revision and polls again.
             ++strangersRevision;
             strangersLoaded = false;
             // strangersLoaded has just gone false and emptied the visible list, so a rejection,
             // or an accept that saved no row, is announced here.
             if (!accept || !keepAcceptedRequest(found))
                 emit changed();
             refreshStrangers();
             refresh();
         });
}

// The request's text was read in the requests list: once accepted it stays as the first
// message of the new conversation. The row is keyed like the message it is, so the same
// message arriving through the sync replaces it instead of adding a second row.
bool ChatClient::keepAcceptedRequest(const QJsonObject& request)
{
    const QString peer = request.value("uid").toString();
    const QJsonValue id = request.value("id");
    QJsonObject next = accountData;
    QJsonArray rows = next.value("messages").toArray();
    for (const QJsonValue& value : std::as_const(rows)) {
        const QJsonObject row = value.toObject();
        // The message is already in the store; false tells resolveStranger that nothing was saved.
        if (row.value("from").toString() == peer && row.value("id") == id)
            return false;
    }
    // Without a "created" time from the server, the row gets the time of acceptance.
    QJsonObject row{{"id", id},
                    {"from", peer},
                    {"to", uid},
                    {"text", request.value("text").toString()},
                    {"status", "received"},
                    {"created", request.contains("created") ? request.value("created")
                                                            : QJsonValue(QDateTime::currentSecsSinceEpoch())}};
    rows.append(row);
    next.insert("messages", rows);
    return saveStore(next);
}
