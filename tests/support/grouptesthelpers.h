#pragma once

// Helpers of the group tests: finding groups and members in a client's list,
// and waiting until a client's group list shows what a test expects.

#include "core/chatclient.h"
#include "support/chatclientprobe.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>

// The group with this gid in a list, or an empty object.
inline QJsonObject groupIn(const QJsonArray& groups, const QString& gid)
{
    for (const QJsonValue& value : groups) {
        if (value.toObject().value("gid").toString() == gid)
            return value.toObject();
    }
    return {};
}

// The first group with this name in a list, or an empty object.
inline QJsonObject groupNamed(const QJsonArray& groups, const QString& name)
{
    for (const QJsonValue& value : groups) {
        if (value.toObject().value("name").toString() == name)
            return value.toObject();
    }
    return {};
}

// The member entry of uid in a group, or an empty object.
inline QJsonObject memberIn(const QJsonObject& group, const QString& uid)
{
    for (const QJsonValue& value : group.value("members").toArray()) {
        if (value.toObject().value("uid").toString() == uid)
            return value.toObject();
    }
    return {};
}

// Whether a spy on failed(reason) has caught this reason.
inline bool reported(const QSignalSpy& failed, const QString& reason)
{
    return std::any_of(failed.begin(), failed.end(),
                       [&](const QList<QVariant>& args) { return args.first().toString() == reason; });
}

// Asks for the group list whenever none is under way, until the condition holds.
inline bool groupsUntil(ChatClient& client, const std::function<bool()>& condition, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] {
        if (condition())
            return true;
        client.refreshGroups();
        return false;
    }, timeoutMs);
}

// Waits for one group list answered after this call, with nothing under way afterwards.
inline bool pollGroupsOnce(ChatClient& client, int timeoutMs = 15000)
{
    if (!QTest::qWaitFor([&] { return !ChatClientProbe::groupsInFlight(client); }, timeoutMs))
        return false;
    const quint64 generation = ChatClientProbe::generation(client);
    client.refreshGroups();
    return ChatClientProbe::groupsInFlight(client)
        && QTest::qWaitFor([&] { return !ChatClientProbe::groupsInFlight(client); }, timeoutMs)
        && generation == ChatClientProbe::generation(client);
}

// Creates a group and waits until the creator's list shows it; its gid, or empty.
inline QString createGroupAndWait(ChatClient& owner, const QString& name)
{
    owner.createGroup(name);
    if (!groupsUntil(owner, [&] { return !groupNamed(owner.groups(), name).isEmpty(); }))
        return {};
    return groupNamed(owner.groups(), name).value("gid").toString();
}

// The owner invites a friend, who accepts; waits until both lists show the friend as a member.
inline bool joinByInvitation(ChatClient& owner, ChatClient& friendClient, const QString& gid)
{
    const QString friendUid = ChatClientProbe::uid(friendClient);
    owner.inviteToGroup(gid, friendUid);
    if (!groupsUntil(friendClient, [&] { return !groupIn(friendClient.groupInvites(), gid).isEmpty(); }))
        return false;
    friendClient.acceptGroupInvite(gid);
    return groupsUntil(friendClient, [&] { return !memberIn(groupIn(friendClient.groups(), gid), friendUid).isEmpty(); })
        && groupsUntil(owner, [&] { return !memberIn(groupIn(owner.groups(), gid), friendUid).isEmpty(); });
}

// The owner creates a group and invites each member in turn, who accepts; waits until every
// list, the owner's included, shows every member. The gid, or empty.
inline QString buildGroup(ChatClient& owner, const QString& name, const QList<ChatClient*>& members)
{
    const QString gid = createGroupAndWait(owner, name);
    if (gid.isEmpty())
        return {};
    for (ChatClient* member : members) {
        if (!joinByInvitation(owner, *member, gid))
            return {};
    }
    QList<ChatClient*> everyone = members;
    everyone.prepend(&owner);
    for (ChatClient* client : everyone) {
        for (ChatClient* member : everyone) {
            const QString memberUid = ChatClientProbe::uid(*member);
            if (!groupsUntil(*client, [&] { return !memberIn(groupIn(client->groups(), gid), memberUid).isEmpty(); }))
                return {};
        }
    }
    return gid;
}
