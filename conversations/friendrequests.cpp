/*
 * Carries a friend request from search to decision. findFriend turns typed text or a link into a
 * card for the windows; submitFriendRequest resolves the peer first and then sends the request
 * with an optional sealed note; decideFriendRequest answers an incoming one, and
 * decryptRequestNotes opens the notes that came with requests. Server calls are asynchronous, so
 * each later step runs in the reply handler of the one before. Servers of two generations are
 * served, and the older one leaves more of the work to the client.
 */
#include "conversations/avatars.h"
#include "conversations/friendlinks.h"
#include "core/chatclient.h"

#include <QUuid>

namespace {

constexpr qsizetype longestNoteBytes = 512;

bool listsUid(const QJsonArray& entries, const QString& uid)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const QJsonValue& entry) { return entry.toObject().value("uid").toString() == uid; });
}

// Sources whose "context" goes with the request; share and nearby carry a link's ticket.
bool sendsContext(const QString& source)
{
    return source == QLatin1String("share") || source == QLatin1String("nearby") || source == QLatin1String("group");
}

} // namespace

void ChatClient::findFriend(QString text)
{
    if (uid.isEmpty())
        return;
    // Typed text goes out as an identity unless it contains "://"; then it must parse as a friend
    // link, and the ticket replaces the identity.
    QJsonObject request{{"op", "friend_find"}, {"identity", text}};
    if (text.contains(QLatin1String("://"))) {
        const QString ticket = parseFriendLink(*this, text);
        if (ticket.isEmpty())
            return;
        request = {{"op", "friend_find"}, {"ticket", ticket}};
    }
    // Each search asks which generation of server it talks to.
    call({{"op", "contacts"}}, [this, request](const QJsonObject& contacts) mutable {
        // The presence of "friendRevision" tells the generations apart. An older server gets the
        // same request under another "op", and its contacts reply is kept because showFriendCard
        // works out the relationship from it.
        const bool legacy = !contacts.contains("friendRevision");
        if (legacy)
            request.insert("op", request.contains("ticket") ? "share_resolve" : "lookup");
        call(request, [this, contacts, legacy](const QJsonObject& reply) { showFriendCard(reply, contacts, legacy); });
    });
}

// Completes the card before it is emitted. For an older server the relationship is derived here
// from the contacts lists; for a newer one the card's own fields stand, and only the picture is
// added.
void ChatClient::showFriendCard(QJsonObject card, const QJsonObject& contacts, bool legacy)
{
    const QString found = card.value("uid").toString();
    if (legacy) {
        // A blocked account gets the same message as one that does not exist.
        if (!card.contains("nickname") || listsUid(contacts.value("blocked").toArray(), found)) {
            fail(tr("未找到该账号"));
            return;
        }
        // The first match wins, so a uid listed under both "friends" and "requests" comes out as
        // "friend".
        QString relationship = "none";
        if (found == uid)
            relationship = "self";
        else if (listsUid(contacts.value("friends").toArray(), found))
            relationship = "friend";
        else if (listsUid(contacts.value("requests").toArray(), found))
            relationship = "incoming";
        card.insert("relationship", relationship);
        if (expectedAvatarHash(*this, false, found).isEmpty())
            card.remove("avatarHash");
    }
    const QString hash = card.value("avatarHash").toString();
    // Never the picture of another hash than the one the contacts vouch for.
    const bool shown = !hash.isEmpty() && hash == expectedAvatarHash(*this, false, found);
    // The "avatar" field is always set, and is empty when the hash is missing or does not match.
    card.insert("avatar", shown ? QString::fromLatin1(avatarBytes(found).toBase64()) : QString());
    emit friendFound(card);
}

void ChatClient::submitFriendRequest(QString identity, QString note, QString source, QString context)
{
    if (uid.isEmpty()) {
        fail(tr("请先登录。"));
        return;
    }
    // The limit counts encoded bytes, not characters: at 3 bytes each, 170 Chinese characters make
    // 510 and pass, while 171 make 513 and are refused.
    if (note.toUtf8().size() > longestNoteBytes) {
        fail(tr("申请附言最多 512 个 UTF-8 字节。"));
        return;
    }
    QJsonObject resolving{{"op", "lookup"}, {"identity", identity}};
    if (identity.contains(QLatin1String("://"))) {
        const QString ticket = parseFriendLink(*this, identity);
        if (ticket.isEmpty())
            return;
        resolving = {{"op", "share_resolve"}, {"ticket", ticket}};
    }
    // For these two sources the context must end up as a bare ticket, so a link is parsed down to
    // it. An empty context falls back on the identity, which then has to be a link itself.
    if (source == QLatin1String("share") || source == QLatin1String("nearby")) {
        context = parseFriendLink(*this, context.isEmpty() ? identity : context);
        if (context.isEmpty())
            return;
    }
    // The request names its peer by uid, and sealing a note needs the resolved entry, so nothing
    // can be sent before this reply.
    call(resolving, [this, note, source, context](const QJsonObject& found) {
        friendRequestResolved(found, note, source, context);
    });
}

void ChatClient::friendRequestResolved(const QJsonObject& found, const QString& note, const QString& source,
                                       const QString& context)
{
    const QString peer = found.value("uid").toString();
    QJsonObject request{{"op", "request"}, {"peer", peer}, {"source", source}, {"activity", true}};
    if (sendsContext(source))
        request.insert("context", context);
    if (!note.isEmpty()) {
        // One id goes both inside the note and on the request that carries it.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject friendNote{{"v", 1},        {"id", id},          {"from", uid},
                                     {"to", peer},    {"text", note},      {"kind", "friend_note"}};
        request.insert("id", id);
        // When sealing fails the request is dropped as a whole; it is not sent without its note.
        if (!sealForPeer(request, friendNote, found))
            return;
    }
    call(request, [this, peer](const QJsonObject& reply) {
        const QString status = reply.value("status").toString();
        // A reply without a status counts as "sent".
        emit friendRequestResult(status.isEmpty() ? QStringLiteral("sent") : status, peer);
        refresh();
    });
}

void ChatClient::requestFriendFrom(QString text, QString note)
{
    // The text doubles as context, but for "search" sendsContext keeps it out of the request.
    submitFriendRequest(text, note, text.contains(QLatin1String("://")) ? "share" : "search", text);
}

void ChatClient::decideFriendRequest(QString requestId, bool accept, QString remark)
{
    if (uid.isEmpty())
        return;
    QString peer;
    // The peer comes from the current activity rows, not from the caller. Only an incoming request
    // that is still pending matches, so one already answered ends in the failure below.
    for (const QJsonValue& value : friendActivityRows()) {
        const QJsonObject row = value.toObject();
        if (row.value("id").toString() == requestId && row.value("direction").toString() == QLatin1String("in")
            && row.value("status").toString() == QLatin1String("pending")) {
            peer = row.value("peer").toObject().value("uid").toString();
            break;
        }
    }
    if (peer.isEmpty()) {
        fail(tr("好友申请已变更，请刷新后重试。"));
        return;
    }
    // An id starting with "legacy:" is not sent; such a request is identified to the server by its
    // peer alone.
    const bool legacy = requestId.startsWith(QLatin1String("legacy:"));
    QJsonObject request{{"op", accept ? "accept" : "reject"}, {"peer", peer}, {"activity", true}};
    if (!legacy)
        request.insert("requestId", requestId);
    if (accept && !remark.isEmpty())
        request.insert("remark", remark);
    call(request, [this, accept, legacy, peer, remark](const QJsonObject&) {
        // An older server takes the remark only as a change of its own, once the two are friends.
        if (accept && legacy && !remark.isEmpty()) {
            call(
                {{"op", "friend_remark"}, {"peer", peer}, {"remark", remark}},
                [this, peer](const QJsonObject&) {
                    emit friendRequestResult("accepted", peer);
                    invalidateContacts();
                },
                [this](const QString&) { invalidateContacts(); });
            return;
        }
        emit friendRequestResult(accept ? "accepted" : "ignored", peer);
        invalidateContacts();
    });
}

QJsonArray ChatClient::decryptRequestNotes(const QJsonArray& requests) const
{
    QJsonArray decorated;
    for (const QJsonValue& value : requests) {
        QJsonObject request = value.toObject();
        // take() removes the wire form, so the rows returned hold no "noteWire".
        QJsonObject envelope = request.take("noteWire").toObject();
        if (!envelope.isEmpty()) {
            envelope.insert("expectedKind", "friend_note");
            const QJsonObject opened = openEnvelopeFrom(envelope, request.value("uid").toString());
            // A note that does not open as a "friend_note" is left out, but its request stays in
            // the list.
            if (opened.value("kind").toString() == QLatin1String("friend_note"))
                request.insert("note", opened.value("text"));
        }
        decorated.append(request);
    }
    return decorated;
}
