/*
 * Fetches the friend activity page by page and prepares the stored rows for display. The pages of
 * one friend revision are saved together with that revision, and friendActivityRows shows them
 * only while it is still the server's. Notes are opened and avatars added on each read, so the
 * store keeps the rows as they were received.
 */
#include "conversations/avatars.h"
#include "core/chatclient.h"

// The rows gathered so far travel from page to page as a parameter, and nothing is stored before
// the last page. friendActivityLoading is cleared here on each way out but never set, and it is
// left alone between pages.
void ChatClient::loadFriendActivity(qint64 revision, qint64 after, QJsonArray rows)
{
    call(
        {{"op", "friend_activity"}, {"after", after}},
        [this, revision, after, rows](const QJsonObject& reply) mutable {
            // Activity of another friend revision than the one announced is no use: read the contacts again.
            if (reply.value("revision").toInteger(-1) != revision || revision != serverFriendRevision) {
                friendActivityLoading = false;
                refresh();
                return;
            }
            for (const QJsonValue& row : reply.value("rows").toArray())
                rows.append(row);
            const qint64 next = reply.value("next").toInteger(0);
            // The position must move forward: after 40, a "next" of 40 ends the load even if
            // "more" is set, or the same page would be asked for without end.
            if (reply.value("more").toBool() && after < next) {
                loadFriendActivity(revision, next, rows);
                return;
            }
            friendActivityLoading = false;
            QJsonObject store = accountData;
            // Rows and revision go into one write, so that the store does not pair a list with the
            // wrong revision.
            store.insert("friendActivity", rows);
            store.insert("activityRevision", revision);
            saveStore(store);
        },
        [this](const QString&) { friendActivityLoading = false; });
}

QJsonArray ChatClient::friendActivityRows() const
{
    if (!contactsLoaded)
        return {};
    QJsonArray result;
    if (serverFriendRevision < 0) {
        // An older server keeps no activity: its pending requests stand in for it.
        for (const QJsonValue& value : friendRequests()) {
            QJsonObject peer = value.toObject();
            // Taken out of the peer, since the note belongs to the row; without one the row gets
            // no "note" member.
            const QJsonValue note = peer.take("note");
            QJsonObject row{{"id", "legacy:" + peer.value("uid").toString()},
                            {"peer", peer},
                            {"status", "pending"},
                            {"direction", "in"},
                            {"source", "unknown"},
                            {"created", 0},
                            {"updated", 0}};
            if (!note.isUndefined())
                row.insert("note", note);
            result.append(row);
        }
        return result;
    }
    // A missing revision reads as -1 and cannot match, because negative server revisions were
    // handled above. Outdated rows give an empty list.
    if (accountData.value("activityRevision").toInteger(-1) != serverFriendRevision)
        return {};
    for (const QJsonValue& value : accountData.value("friendActivity").toArray()) {
        QJsonObject row = value.toObject();
        // The sealed form leaves the row whether or not it can be opened.
        QJsonObject envelope = row.take("noteWire").toObject();
        QJsonObject peer = row.value("peer").toObject();
        const QString peerUid = peer.value("uid").toString();
        // These two members of the received peer are not passed on; the hash is set again below
        // only when the own contacts or groups supply one.
        peer.remove("remark");
        peer.remove("avatarHash");
        if (!envelope.isEmpty()) {
            QString key = peer.value("key").toString();
            // A note this account sent from another of its devices opens with its own key.
            if (envelope.value("multi").toBool() && envelope.value("from").toString() == uid)
                key = ownDeviceRoster().value("key").toString();
            envelope.insert("key", key);
            envelope.insert("expectedKind", "friend_note");
            const QJsonObject opened = openEnvelopeFrom(envelope, peerUid);
            // The kind is checked again on the opened content, so that a message of another kind
            // does not appear as a note.
            if (opened.value("kind").toString() == QLatin1String("friend_note"))
                row.insert("note", opened.value("text"));
        }
        const QString expected = expectedAvatarHash(*this, false, peerUid);
        if (!expected.isEmpty())
            peer.insert("avatarHash", expected);
        peer.insert("avatar", QString::fromLatin1(localAvatar(false, peerUid, expected).toBase64()));
        row.insert("peer", peer);
        result.append(row);
    }
    return result;
}
