/*
 * Fetches the group list, checks it and serves it to the rest of the client. refreshGroups starts
 * a poll, groupsReply validates the answer against the pinned keys and saves it, and groups()
 * hands out copies with pictures added. groupsInFlight allows one poll at a time, groupsLoaded
 * tells whether the stored list may be shown, and groupsRevision marks answers overtaken by a
 * group operation.
 */
#include "conversations/grouplist.h"

#include "conversations/avatarcache.h"
#include "core/chatclient.h"

bool pinIdentityKey(QJsonObject& pins, const QString& uid, const QString& key)
{
    if (uid.isEmpty())
        return false;
    // Aborting on errors makes a stray character fail the key instead of being skipped. Only a key
    // of exactly 32 decoded bytes can be pinned.
    const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return false;
    if (!pins.contains(uid)) {
        pins.insert(uid, key);
        return true;
    }
    // Compares the Base64 texts, not the decoded bytes.
    return pins.value(uid) == QJsonValue(key);
}

QSet<QString> uidSet(const QJsonArray& entries)
{
    QSet<QString> uids;
    for (const QJsonValue& entry : entries)
        uids.insert(entry.toObject().value("uid").toString());
    return uids;
}

QJsonObject firstWith(const QJsonArray& entries, const char* field, const QString& value)
{
    for (const QJsonValue& entry : entries) {
        if (entry.toObject().value(QLatin1String(field)).toString() == value)
            return entry.toObject();
    }
    return {};
}

// Empty until both groups and contacts are loaded, even if the store holds a list. The pictures go
// into copies, so accountData does not grow by them.
QJsonArray ChatClient::groups() const
{
    if (!groupsLoaded || !contactsLoaded)
        return {};
    QJsonArray shown;
    for (const QJsonValue& value : accountData.value("groups").toArray()) {
        QJsonObject group = value.toObject();
        QJsonObject policy = group.value("policy").toObject();
        const QByteArray avatar =
            localAvatar(true, group.value("gid").toString(), policy.value("avatarHash").toString());
        policy.insert("avatar", QString::fromLatin1(avatar.toBase64()));
        group.insert("policy", policy);
        shown.append(group);
    }
    return shown;
}

QJsonObject ChatClient::groupEntry(const QString& gid) const
{
    return firstWith(groups(), "gid", gid);
}

QJsonArray ChatClient::groupInvites() const
{
    if (!groupsLoaded || !contactsLoaded)
        return {};
    return accountData.value("invites").toArray();
}

void ChatClient::refreshGroups()
{
    if (uid.isEmpty() || !contactsLoaded || groupsInFlight)
        return;
    groupsInFlight = true;
    // Captured at the time of asking; groupsReply compares it with the counter as it stands when
    // the answer arrives.
    const quint64 revision = groupsRevision;
    call({{"op", "groups"}}, [this, revision](const QJsonObject& reply) { groupsReply(reply, revision); },
         [this](const QString&) { groupsInFlight = false; });
}

// All or nothing: the first group or member that fails refuses the whole list.
void ChatClient::groupsReply(const QJsonObject& reply, quint64 revision)
{
    if (revision != groupsRevision) {
        // Asked before a group operation changed the list: ask again.
        groupsInFlight = false;
        refreshGroups();
        return;
    }
    // A reply of the wrong shape leaves groupsLoaded alone, so a list accepted earlier stays
    // visible. The refusals below do hide it.
    if (!reply.value("groups").isArray() || !reply.value("invites").isArray()) {
        groupsInFlight = false;
        failRepeated(QStringLiteral("groups list"), tr("群列表格式错误。"));
        return;
    }

    enum class Refusal { None, Conflict, Incomplete };
    // Clearing groupsLoaded makes groups() return nothing until a later list passes. accountData
    // is not touched, so pins gathered from the refused list are lost with it.
    const auto refuse = [this](Refusal refusal) {
        groupsInFlight = false;
        groupsLoaded = false;
        emit changed();
        failRepeated(QStringLiteral("groups list"), refusal == Refusal::Conflict
                                                        ? tr("群成员公钥或身份发生冲突，请核对设备。")
                                                        : tr("群成员名单不完整。"));
    };

    // All work is done on copies. The pins are shared by all groups of the reply, so a uid that
    // shows one key in the first group and another in the second is a conflict, even if it was
    // unknown before.
    QJsonObject next = accountData;
    QJsonObject pins = next.value("pins").toObject();
    QJsonArray accepted;
    for (const QJsonValue& value : reply.value("groups").toArray()) {
        QJsonObject group = value.toObject();
        const QJsonArray members = group.value("members").toArray();
        if (members.isEmpty())
            return refuse(Refusal::Incomplete);
        QSet<QString> seen;
        for (const QJsonValue& memberValue : members) {
            const QJsonObject member = memberValue.toObject();
            const QString memberUid = member.value("uid").toString();
            const QString key = member.value("key").toString();
            // Pinning accepts the same key again, so a member listed twice is caught by seen. The
            // own uid must carry this account's public key, whatever is pinned.
            if (!pinIdentityKey(pins, memberUid, key) || seen.contains(memberUid)
                || (memberUid == uid && key != accountPublicKey))
                return refuse(Refusal::Conflict);
            seen.insert(memberUid);
            if (member.value("role") == QJsonValue(QStringLiteral("owner")))
                group.insert("owner", memberUid);
        }
        const QJsonValue epoch = group.value("epoch");
        // toInteger(0) gives 0 for a number with a fraction, so 2.5 fails like 0 does, and 1 is
        // the lowest epoch accepted.
        const bool integralEpoch = epoch.isDouble() && epoch.toInteger(0) >= 1;
        // A list that leaves out the own account is refused too: the user must be a member of each
        // group in it.
        if (!seen.contains(uid) || group.value("gid").toString().isEmpty() || !integralEpoch
            || !group.contains("owner"))
            return refuse(Refusal::Incomplete);
        accepted.append(group);
    }

    next.insert("pins", pins);
    next.insert("groups", accepted);
    next.insert("invites", reply.value("invites"));

    // Read before the flag is set, or the first list could no longer be told from later ones.
    const bool wasLoaded = groupsLoaded;
    groupsLoaded = true;
    // The first list of a session is news to the windows even when the store already held it.
    const bool announce = !wasLoaded && next == accountData;
    if (!saveStore(next)) {
        groupsInFlight = false;
        groupsLoaded = false;
        return;
    }
    repeatedPollFailures.remove(QStringLiteral("groups list"));
    if (announce)
        emit changed();
    // The group-poll flag stays set: the message sync started here clears it.
    if (!uid.isEmpty())
        syncGroups();
}
