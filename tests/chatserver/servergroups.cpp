// Groups of the local chat server: the group list, administration, invitations,
// invitation links and join applications.
#include "localchatserver.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <sodium.h>

namespace {

// The time limits are in seconds, as secondsIn checks them; 604800 is seven days of 86400.
constexpr qint64 longestMute = 604800;
constexpr qint64 longestLink = 604800;
constexpr qint64 longestSlowMode = 86400;
// Lengths are compared with QString sizes, so they count UTF-16 units: a character outside the
// basic plane takes two of the 64.
constexpr qsizetype longestName = 64;
constexpr qsizetype longestAnswer = 512;

// Each byte becomes two hex digits, so 16 bytes give the 32 characters used in group ids and link
// secrets.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), static_cast<size_t>(bytes));
    return QString::fromLatin1(raw.toHex());
}

QJsonObject ok()
{
    return QJsonObject{{"ok", true}};
}

QJsonObject refused(const QString& code)
{
    return QJsonObject{{"ok", false}, {"error", code}};
}

bool isManager(const QString& role)
{
    return role == QLatin1String("owner") || role == QLatin1String("admin");
}

// A whole number of seconds from 0 to limit, or -1.
qint64 secondsIn(const QJsonValue& value, qint64 limit)
{
    // Text is refused rather than converted, and a fraction such as 1.5 falls back to -1. A
    // negative whole number comes back unchanged, so callers test for a result below zero instead
    // of comparing with -1.
    if (!value.isDouble())
        return -1;
    const qint64 seconds = value.toInteger(-1);
    return seconds <= limit ? seconds : -1;
}

// An empty string means the account is not a member; the membership tests here rely on that, so a
// member must never be stored with an empty role.
QString roleIn(const LocalChatServer::Group& group, const QString& uid)
{
    for (const auto& member : group.members) {
        if (member.uid == uid)
            return member.role;
    }
    return {};
}

// The pointer leads into group.members and is good only until that list gains or loses an entry.
LocalChatServer::GroupMember* memberIn(LocalChatServer::Group& group, const QString& uid)
{
    for (auto& member : group.members) {
        if (member.uid == uid)
            return &member;
    }
    return nullptr;
}

// The rank an operation needs of its caller.
enum class Rank { Member, Manager, Owner };

// The caller's place in the group a request names, or the refusal every group operation
// gives: "not_found" to whoever is no member (or when there is no such group), "forbidden"
// to a member below the rank needed.
struct Access {
    // Null when the gid matched nothing; use it only after refusal was found empty.
    LocalChatServer::Group* group = nullptr;
    QString role;
    QJsonObject refusal;
};

// A missing group and a group the caller is not in end in the same refusal, because both leave the
// role empty. An admin passes Rank::Manager but gets "forbidden" for Rank::Owner.
Access accessTo(LocalChatServer::Group* group, const QString& uid, Rank needed)
{
    Access access{group, group ? roleIn(*group, uid) : QString(), {}};
    if (access.role.isEmpty())
        access.refusal = refused("not_found");
    else if ((needed == Rank::Manager && !isManager(access.role))
             || (needed == Rank::Owner && access.role != QLatin1String("owner")))
        access.refusal = refused("forbidden");
    return access;
}

// Clearing the mute means it does not return if the account joins again. The epoch step makes
// groupSend refuse messages prepared for the old member list.
void removeMember(LocalChatServer::Group& group, const QString& uid)
{
    group.members.removeIf([&](const LocalChatServer::GroupMember& member) { return member.uid == uid; });
    group.mutes.remove(uid);
    ++group.epoch;
}

// What "group_edit" may change: the name, and each policy field with its type.
enum class FieldType { Text, Flag, Seconds, Hash };
// This table is the list of allowed keys as well as their types. All but "name" are also keys of
// the group's policy, where groupEdit writes them and groupSend reads some of them.
const QHash<QString, FieldType>& editableFields()
{
    static const QHash<QString, FieldType> fields{
        {"name", FieldType::Text},         {"announcement", FieldType::Text}, {"joinQuestion", FieldType::Text},
        {"pinId", FieldType::Text},        {"pinFrom", FieldType::Text},      {"slowSeconds", FieldType::Seconds},
        {"adminOnly", FieldType::Flag},    {"memberInvite", FieldType::Flag}, {"memberFiles", FieldType::Flag},
        {"memberAll", FieldType::Flag},    {"avatarHash", FieldType::Hash}};
    return fields;
}

bool validField(const QString& name, const QJsonValue& value)
{
    static const QRegularExpression hash(QRegularExpression::anchoredPattern("[0-9a-f]{64}"));
    // An unknown name would get the enum's default value, Text, so groupEdit looks the name up in
    // the table before calling this.
    switch (editableFields().value(name)) {
    case FieldType::Text:
        return value.isString() && (name != QLatin1String("name")
                                    || (!value.toString().trimmed().isEmpty() && value.toString().size() <= longestName));
    case FieldType::Flag:
        return value.isBool();
    case FieldType::Seconds:
        return secondsIn(value, longestSlowMode) >= 0;
    case FieldType::Hash:
        return value.isString() && (value.toString().isEmpty() || hash.match(value.toString()).hasMatch());
    }
    return false;
}

} // namespace

void LocalChatServer::addGroupOperations()
{
    setHandler("groups", [this](const QJsonObject&, const QString& uid) { return groupList(uid); });
    setHandler("group_create", [this](const QJsonObject& r, const QString& uid) { return groupCreate(r, uid); });
    setHandler("group_invite", [this](const QJsonObject& r, const QString& uid) { return groupInvite(r, uid); });
    setHandler("group_accept", [this](const QJsonObject& r, const QString& uid) { return groupAnswer(r, uid, true); });
    setHandler("group_reject", [this](const QJsonObject& r, const QString& uid) { return groupAnswer(r, uid, false); });
    setHandler("group_leave", [this](const QJsonObject& r, const QString& uid) { return groupLeave(r, uid); });
    setHandler("group_dissolve", [this](const QJsonObject& r, const QString& uid) { return groupDissolve(r, uid); });
    setHandler("group_remove", [this](const QJsonObject& r, const QString& uid) { return groupRemove(r, uid); });
    setHandler("group_transfer", [this](const QJsonObject& r, const QString& uid) { return groupTransfer(r, uid); });
    setHandler("group_role", [this](const QJsonObject& r, const QString& uid) { return groupRole(r, uid); });
    setHandler("group_mute", [this](const QJsonObject& r, const QString& uid) { return groupMute(r, uid); });
    setHandler("group_decide", [this](const QJsonObject& r, const QString& uid) { return groupDecide(r, uid); });
    setHandler("group_edit", [this](const QJsonObject& r, const QString& uid) { return groupEdit(r, uid); });
    setHandler("group_link", [this](const QJsonObject& r, const QString& uid) { return groupLink(r, uid); });
    setHandler("group_inspect", [this](const QJsonObject& r, const QString&) { return groupInspect(r); });
    setHandler("group_apply", [this](const QJsonObject& r, const QString& uid) { return groupApply(r, uid); });
}

const LocalChatServer::Group* LocalChatServer::group(const QString& gid) const
{
    for (const Group& candidate : groups) {
        if (candidate.gid == gid)
            return &candidate;
    }
    return nullptr;
}

// Returns a pointer into groups, so it must not be kept across adding or removing a group.
LocalChatServer::Group* LocalChatServer::groupOf(const QString& gid)
{
    for (Group& candidate : groups) {
        if (candidate.gid == gid)
            return &candidate;
    }
    return nullptr;
}

// An account that is not found still gives an entry, with empty names and keys, so the member list
// keeps its length.
QJsonObject LocalChatServer::memberEntry(const GroupMember& member) const
{
    const Account* found = account(member.uid);
    QJsonArray devices;
    for (const QString& key : activeKeys(member.uid))
        devices.append(key);
    return QJsonObject{{"uid", member.uid},
                       {"publicUid", found ? found->publicUid : QString()},
                       {"username", found ? found->username : QString()},
                       {"key", found ? found->identityKey : QString()},
                       {"role", member.role},
                       {"avatarHash", profileOf(member.uid).value("avatarHash").toString()},
                       {"recoveryKey", found ? found->recoveryKey : QString()},
                       {"devices", devices}};
}

QJsonObject LocalChatServer::groupList(const QString& uid) const
{
    QJsonArray list;
    QJsonArray invites;
    for (const Group& group : groups) {
        if (group.invited.contains(uid)) {
            invites.append(QJsonObject{{"gid", group.gid}, {"name", group.name}, {"policy", group.policy},
                                       {"from", group.invited.value(uid)}});
        }
        const QString role = roleIn(group, uid);
        if (role.isEmpty())
            continue;
        QJsonArray members;
        for (const GroupMember& member : group.members)
            members.append(memberEntry(member));
        QJsonObject mutes;
        // Expired mutes stay stored until replaced or removed, so they are filtered out on
        // reading. The comparison is the same as in groupSend, so a listed mute is one that still
        // blocks.
        for (auto it = group.mutes.begin(); it != group.mutes.end(); ++it) {
            if (it.value() > now())
                mutes.insert(it.key(), it.value());
        }
        // Only those who decide applications see them.
        QJsonArray applications;
        if (isManager(role)) {
            for (const GroupApplication& application : group.applications) {
                const Account* applicant = account(application.uid);
                applications.append(QJsonObject{{"uid", application.uid},
                                                {"publicUid", applicant ? applicant->publicUid : QString()},
                                                {"username", applicant ? applicant->username : QString()},
                                                {"answer", application.answer}});
            }
        }
        list.append(QJsonObject{{"gid", group.gid},       {"name", group.name},       {"epoch", group.epoch},
                                {"members", members},     {"policy", group.policy},   {"mutes", mutes},
                                {"applications", applications}});
    }
    return QJsonObject{{"ok", true}, {"groups", list}, {"invites", invites}};
}

QJsonObject LocalChatServer::groupCreate(const QJsonObject& request, const QString& uid)
{
    const QString name = request.value("name").toString();
    if (!request.value("name").isString() || name.trimmed().isEmpty() || name.size() > longestName)
        return refused("invalid_input");
    Group created;
    created.gid = "g" + randomHex(16);
    created.name = name;
    created.members.append(GroupMember{uid, "owner"});
    // Every policy field that editableFields allows gets a start value here, with the flags off. A
    // field added there needs an entry here too if readers are to find it from the start.
    created.policy = QJsonObject{{"avatarHash", ""},   {"announcement", ""},  {"joinQuestion", ""},
                                 {"pinId", ""},        {"pinFrom", ""},       {"slowSeconds", 0},
                                 {"adminOnly", false}, {"memberInvite", false}, {"memberFiles", false},
                                 {"memberAll", false}};
    groups.append(created);
    return QJsonObject{{"ok", true}, {"gid", created.gid}};
}

QJsonObject LocalChatServer::groupInvite(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Member);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const QString& role = access.role;
    if (role == QLatin1String("member") && !group->policy.value("memberInvite").toBool())
        return refused("forbidden");
    const QString peer = request.value("peer").toString();
    if (!account(peer))
        return refused("not_found");
    // A member must not hold an invitation as well, since groupAnswer adds whoever holds one
    // without looking at the member list.
    if (!roleIn(*group, peer).isEmpty())
        return refused("invalid_input");
    // Invitations go only to friends.
    if (!account(uid)->friends.contains(peer))
        return refused("not_friend");
    // There is one invitation per account: a second one replaces the stored inviter and adds no
    // entry.
    group->invited.insert(peer, uid);
    return ok();
}

QJsonObject LocalChatServer::groupAnswer(const QJsonObject& request, const QString& uid, bool accept)
{
    // accessTo does not fit here because the caller is not a member yet; the stored invitation is
    // the permission.
    Group* group = groupOf(request.value("gid").toString());
    if (!group || !group->invited.contains(uid))
        return refused("not_found");
    // The invitation is used up by either answer, so repeating the request gives "not_found" and
    // cannot add the account twice.
    group->invited.remove(uid);
    if (accept) {
        group->applications.removeIf([&](const GroupApplication& application) { return application.uid == uid; });
        group->members.append(GroupMember{uid, "member"});
        ++group->epoch;
    }
    return ok();
}

QJsonObject LocalChatServer::groupLeave(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Member);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const QString& role = access.role;
    // The owner hands the group over (or dissolves it) first.
    if (role == QLatin1String("owner"))
        return refused("forbidden");
    removeMember(*group, uid);
    return ok();
}

QJsonObject LocalChatServer::groupDissolve(const QJsonObject& request, const QString& uid)
{
    const QString gid = request.value("gid").toString();
    const Access access = accessTo(groupOf(gid), uid, Rank::Owner);
    if (!access.refusal.isEmpty())
        return access.refusal;
    // Matching by the copied gid matters: access.group points into the list being changed and must
    // not be used from here on.
    groups.removeIf([&](const Group& candidate) { return candidate.gid == gid; });
    return ok();
}

QJsonObject LocalChatServer::groupRemove(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Manager);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const QString& role = access.role;
    const QString peer = request.value("peer").toString();
    const QString peerRole = roleIn(*group, peer);
    if (peerRole.isEmpty())
        return refused("not_found");
    if (peer == uid)
        return refused("invalid_input");
    // Admins remove plain members only; nobody removes the owner.
    if (peerRole == QLatin1String("owner") || (role == QLatin1String("admin") && peerRole != QLatin1String("member")))
        return refused("forbidden");
    removeMember(*group, peer);
    return ok();
}

QJsonObject LocalChatServer::groupTransfer(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Owner);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const QString peer = request.value("peer").toString();
    GroupMember* heir = memberIn(*group, peer);
    if (!heir)
        return refused("not_found");
    // Without this test the two role changes below would hit the same entry and end with "admin",
    // leaving the group with no owner.
    if (peer == uid)
        return refused("invalid_input");
    // Only roles change, not the member list, so heir stays valid and the epoch stays as it is.
    heir->role = "owner";
    memberIn(*group, uid)->role = "admin";
    // groupSend blocks a muted owner as well, and groupMute refuses the owner as a target, so a
    // mute kept here could not be lifted through groupMute and would last until it expires.
    group->mutes.remove(peer);
    return ok();
}

QJsonObject LocalChatServer::groupRole(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Owner);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const QString wanted = request.value("role").toString();
    // "owner" is not a value that can be given; ownership moves only through groupTransfer, which
    // demotes the old owner in the same call.
    if (wanted != QLatin1String("admin") && wanted != QLatin1String("member"))
        return refused("invalid_input");
    GroupMember* member = memberIn(*group, request.value("peer").toString());
    if (!member)
        return refused("not_found");
    if (member->role == QLatin1String("owner"))
        return refused("invalid_input");
    member->role = wanted;
    return ok();
}

QJsonObject LocalChatServer::groupMute(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Manager);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const QString& role = access.role;
    const qint64 seconds = secondsIn(request.value("seconds"), longestMute);
    if (seconds < 0)
        return refused("invalid_input");
    const QString peer = request.value("peer").toString();
    const QString peerRole = roleIn(*group, peer);
    if (peerRole.isEmpty())
        return refused("not_found");
    // An owner may mute admins, an admin only plain members. The caller's own uid is refused even
    // for 0 seconds, so a muted admin cannot lift their own mute.
    if (peer == uid || peerRole == QLatin1String("owner")
        || (role == QLatin1String("admin") && peerRole != QLatin1String("member")))
        return refused("forbidden");
    // Zero lifts the mute. Otherwise the end is stored as a point in time: 60 seconds at now()
    // 1000 gives 1060, so groupSend refuses through 1059 and accepts from 1060.
    if (seconds == 0)
        group->mutes.remove(peer);
    else
        group->mutes.insert(peer, now() + seconds);
    return ok();
}

QJsonObject LocalChatServer::groupDecide(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Manager);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    // Checked before the application is taken out, so a malformed decision does not use it up.
    if (!request.value("approve").isBool())
        return refused("invalid_input");
    const QString peer = request.value("peer").toString();
    const qsizetype removed =
        group->applications.removeIf([&](const GroupApplication& application) { return application.uid == peer; });
    if (removed == 0)
        return refused("not_found");
    // If the account is missing or already a member, nobody is added and the epoch stays, but the
    // application is still gone and the answer is ok.
    if (request.value("approve").toBool() && account(peer) && roleIn(*group, peer).isEmpty()) {
        // A leftover invitation would let the new member accept it and be added a second time.
        group->invited.remove(peer);
        group->members.append(GroupMember{peer, "member"});
        ++group->epoch;
    }
    return ok();
}

QJsonObject LocalChatServer::groupEdit(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Manager);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    // Images never reach the server; only their hash does.
    const QJsonObject fields = request.value("fields").toObject();
    if (!request.value("fields").isObject() || fields.isEmpty())
        return refused("invalid_input");
    // All fields are checked before one is written, so an edit applies whole or not at all. A good
    // name sent with slowSeconds 90000, above the limit of 86400, leaves the name unchanged.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!editableFields().contains(it.key()) || !validField(it.key(), it.value()))
            return refused("invalid_input");
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.key() == QLatin1String("name"))
            group->name = it.value().toString();
        else
            group->policy.insert(it.key(), it.value());
    }
    return ok();
}

QJsonObject LocalChatServer::groupLink(const QJsonObject& request, const QString& uid)
{
    const Access access = accessTo(groupOf(request.value("gid").toString()), uid, Rank::Manager);
    if (!access.refusal.isEmpty())
        return access.refusal;
    Group* group = access.group;
    const qint64 seconds = secondsIn(request.value("seconds"), longestLink);
    if (seconds < 0)
        return refused("invalid_input");
    // A new secret replaces the old one; 0 only revokes.
    if (seconds == 0) {
        group->linkSecret.clear();
        group->linkExpires = 0;
        return ok();
    }
    // A group has room for one link, so links handed out earlier stop working at once, however
    // long they had left.
    group->linkSecret = randomHex(16);
    group->linkExpires = now() + seconds;
    return QJsonObject{{"ok", true}, {"secret", group->linkSecret}, {"expires", group->linkExpires}};
}

QJsonObject LocalChatServer::groupInspect(const QJsonObject& request) const
{
    const Group* found = group(request.value("gid").toString());
    // The emptiness test must stay: after a revocation the stored secret is empty and would equal
    // the one read from a request that sends none. One answer for every case hides whether the
    // group exists. The link is already over in the second that linkExpires names.
    if (!found || found->linkSecret.isEmpty() || found->linkExpires <= now()
        || request.value("secret").toString() != found->linkSecret)
        return refused("not_found");
    return QJsonObject{{"ok", true},
                       {"gid", found->gid},
                       {"name", found->name},
                       {"joinQuestion", found->policy.value("joinQuestion")},
                       {"avatarHash", found->policy.value("avatarHash")},
                       {"memberCount", found->members.size()}};
}

QJsonObject LocalChatServer::groupApply(const QJsonObject& request, const QString& uid)
{
    // Applying passes through the same test as inspecting, so a wrong or expired link gives the
    // same refusal. Success also means that groupOf below finds the group, which is why its result
    // is used without a null check.
    const QJsonObject inspected = groupInspect(request);
    if (!inspected.value("ok").toBool())
        return inspected;
    Group* group = groupOf(request.value("gid").toString());
    if (!roleIn(*group, uid).isEmpty())
        return refused("forbidden");
    if (!request.value("answer").isString() || request.value("answer").toString().size() > longestAnswer)
        return refused("invalid_input");
    // An account has at most one application per group; applying again replaces the answer and
    // moves it to the end. The member list and epoch change only when groupDecide approves.
    group->applications.removeIf([&](const GroupApplication& application) { return application.uid == uid; });
    group->applications.append(GroupApplication{uid, request.value("answer").toString()});
    return ok();
}

// A group whose owner is its only member does not count. dropFromGroups deletes owned groups
// whole, so this tells whether other members would lose a group with the account.
bool LocalChatServer::ownsSharedGroup(const QString& uid) const
{
    return std::any_of(groups.begin(), groups.end(), [&](const Group& group) {
        return roleIn(group, uid) == QLatin1String("owner") && group.members.size() > 1;
    });
}

void LocalChatServer::dropFromGroups(const QString& uid)
{
    // Owned groups go first and entirely, other members included. What remains for the loop are
    // groups where the account is at most an admin, so removeMember never takes out an owner here.
    groups.removeIf([&](const Group& group) { return roleIn(group, uid) == QLatin1String("owner"); });
    for (Group& group : groups) {
        group.invited.remove(uid);
        // erase gives the next valid position, so the iterator is advanced separately only when
        // nothing was removed.
        for (auto it = group.invited.begin(); it != group.invited.end();)
            it = it.value() == uid ? group.invited.erase(it) : std::next(it);
        group.applications.removeIf([&](const GroupApplication& application) { return application.uid == uid; });
        // removeMember raises the epoch without checking membership, so calling it for every group
        // would make senders in unrelated groups fail with "epoch_changed".
        if (!roleIn(group, uid).isEmpty())
            removeMember(group, uid);
    }
}
