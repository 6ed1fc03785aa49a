/*
 * Sends the operations that change a group or the user's place in it. Nearly all are thin wrappers
 * that name an "op" and its fields and leave the sign-in check, the call and the refresh to
 * groupAction. editGroup goes its own way because an avatar has to be split off before the call
 * and stored after it. No method edits the local group list.
 */
#include "conversations/avatarcache.h"
#include "core/chatclient.h"

// The server decides who may do what; the new state arrives with the next group list.
void ChatClient::groupAction(const QJsonObject& request)
{
    if (uid.isEmpty()) {
        fail(tr("请先登录。"));
        return;
    }
    call(request, [this](const QJsonObject&) {
        // The revision must rise before the refresh. A list asked for at revision 4 and still
        // under way may predate this change; with the counter at 5, groupsReply discards it and
        // asks again. Without the step that old list would be accepted, since refreshGroups does
        // not start a second poll while one is running.
        ++groupsRevision;
        refreshGroups();
    });
}

void ChatClient::createGroup(const QString& name)
{
    groupAction({{"op", "group_create"}, {"name", name}});
}

void ChatClient::inviteToGroup(const QString& gid, const QString& peer)
{
    groupAction({{"op", "group_invite"}, {"gid", gid}, {"peer", peer}});
}

void ChatClient::acceptGroupInvite(const QString& gid)
{
    groupAction({{"op", "group_accept"}, {"gid", gid}});
}

void ChatClient::rejectGroupInvite(const QString& gid)
{
    groupAction({{"op", "group_reject"}, {"gid", gid}});
}

void ChatClient::leaveGroup(const QString& gid)
{
    groupAction({{"op", "group_leave"}, {"gid", gid}});
}

void ChatClient::dissolveGroup(const QString& gid)
{
    groupAction({{"op", "group_dissolve"}, {"gid", gid}});
}

void ChatClient::removeGroupMember(const QString& gid, const QString& peer)
{
    groupAction({{"op", "group_remove"}, {"gid", gid}, {"peer", peer}});
}

void ChatClient::transferGroup(const QString& gid, const QString& peer)
{
    groupAction({{"op", "group_transfer"}, {"gid", gid}, {"peer", peer}});
}

// Ownership moves only by a transfer, so no role but these two is ever sent.
void ChatClient::setGroupRole(const QString& gid, const QString& peer, bool admin)
{
    groupAction({{"op", "group_role"}, {"gid", gid}, {"peer", peer}, {"role", admin ? "admin" : "member"}});
}

void ChatClient::muteGroupMember(const QString& gid, const QString& peer, qint64 seconds)
{
    groupAction({{"op", "group_mute"}, {"gid", gid}, {"peer", peer}, {"seconds", seconds}});
}

void ChatClient::decideGroupApplication(const QString& gid, const QString& peer, bool approve)
{
    groupAction({{"op", "group_decide"}, {"gid", gid}, {"peer", peer}, {"approve", approve}});
}

// The server gets only the avatar's hash; the image stays in the local cache.
void ChatClient::editGroup(const QString& gid, QJsonObject fields)
{
    // Noted before takeAvatarField works on the fields, so whether an image is stored later
    // depends on what the caller passed.
    const bool hasAvatar = fields.contains("avatar");
    if (uid.isEmpty())
        return;
    QByteArray png;
    if (!takeAvatarField(*this, fields, png))
        return;
    call({{"op", "group_edit"}, {"gid", gid}, {"fields", fields}}, [this, gid, png, hasAvatar](const QJsonObject&) {
        // The image is stored only after the server took the edit, and before the refresh, because
        // groups() looks pictures up locally. An edit without an avatar skips this and leaves the
        // stored picture alone.
        if (hasAvatar && !storeLocalAvatar(true, gid, png))
            return;
        ++groupsRevision;
        refreshGroups();
    });
}
