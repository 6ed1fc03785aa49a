/*
 * Exercises group administration and account retirement with several clients against one local
 * server. Typically one client acts, the server records the request and changes its own state, and
 * the other client polls until its list shows the result; the tests then compare both clients with
 * what the server holds. Further tables check the exact request of each operation and the server's
 * refusals. The clients, their friendships and one fixture group are shared by all slots, which
 * run in the order they are declared, so a test that changes something lasting works on a group of
 * its own.
 */
#include "conversations/avatarcache.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using GroupCall = std::function<void(ChatClient&)>;
// A column of test data travels through Qt's meta-type system, so the function type has to be
// registered there. The macro specialises a Qt template and must stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(GroupCall)

namespace {

// A square picture of one colour; different sides or colours give different bytes and thus
// different hashes.
QByteArray pngOf(int side, QRgb colour)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A request as the client built it, without the transport's own fields.
QJsonObject sentFields(QJsonObject request)
{
    // The request is taken by value, so the server's record keeps its fields. With these two gone,
    // tests can compare the whole object, and a field too many fails as surely as a missing one.
    request.remove("v");
    request.remove("token");
    return request;
}

} // namespace

// Alice and Bob are friends from the start. Carol is a friend of nobody until
// membersInviteOnlyWhenAllowed makes her Bob's friend, so createInviteAndAccept has to run before
// it. She never becomes a friend of Alice, on which the refusal table relies.
class GroupAdministrationTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;  // owns the groups
    std::unique_ptr<ChatClient> bob;    // Alice's friend
    std::unique_ptr<ChatClient> carol;  // a friend of nobody
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    // Its epoch, policy and two members are compared around each refused request, and the
    // retirement test needs Bob still in it. Tests that edit, leave or dissolve a group must build
    // another one.
    QString fixtureGid;  // Alice's group with Bob, left as it is

    // Any name other than "alice" or "bob" means Carol, here and in uidNamed(), so a misspelt
    // actor in a table runs as Carol without an error.
    ChatClient& clientNamed(const QString& name)
    {
        return name == "alice" ? *alice : name == "bob" ? *bob : *carol;
    }

    QString uidNamed(const QString& name) const
    {
        return name == "alice" ? aliceUid : name == "bob" ? bobUid : carolUid;
    }

    // A new group of Alice with Bob in it.
    QString sharedGroup(const QString& name)
    {
        return buildGroup(*alice, name, {bob.get()});
    }

    // Gives the newest request of this kind from any client, or an empty object if there was none.
    // Callers must have waited for their own request to arrive before they ask.
    QJsonObject lastRequest(const QString& op)
    {
        const auto requests = bed->server().receivedFor(op);
        return requests.isEmpty() ? QJsonObject() : sentFields(requests.last().request);
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        carolUid = ChatClientProbe::uid(*carol);
        // Built last, because it needs Alice and Bob to be friends already.
        fixtureGid = sharedGroup("Fixture");
        QVERIFY(!fixtureGid.isEmpty());
    }

    // The clients are released before the testbed, whose server they talk to, is destroyed with
    // the test object.
    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
        carol.reset();
    }

    // Follows one group from its creation to a second member on both clients. The epoch is 1 after
    // the creation and 2 once Bob has joined; the invitation in between shows up in Bob's
    // invitations but not among his groups.
    void createInviteAndAccept()
    {
        const QString gid = createGroupAndWait(*alice, "Hikers");
        QVERIFY(!gid.isEmpty());
        QCOMPARE(gid.size(), 33);
        const QJsonObject created = groupIn(alice->groups(), gid);
        QCOMPARE(created.value("owner").toString(), aliceUid);
        QCOMPARE(created.value("epoch").toInteger(), 1);

        alice->inviteToGroup(gid, bobUid);
        QVERIFY(groupsUntil(*bob, [&] { return !groupIn(bob->groupInvites(), gid).isEmpty(); }));
        QCOMPARE(groupIn(bob->groupInvites(), gid).value("name").toString(), QString("Hikers"));
        QVERIFY(groupIn(bob->groups(), gid).isEmpty());

        // Bob's list is taken in once, when his acceptance brings the group.
        ChatClientProbe::setPolling(*bob, false);
        // With polling off, a request may still be under way. It has to end before the counting
        // starts, or its signal would be counted along with those of the acceptance.
        QVERIFY(QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(*bob) && !ChatClientProbe::groupsInFlight(*bob);
        }, 15000));
        int announced = 0;
        // Declared after the counter, so it is destroyed before it and cuts the connection on each
        // way out, including an early return from a failed check. Otherwise Bob, who outlives the
        // test, would go on writing to a dead variable.
        QObject scope;
        connect(bob.get(), &ChatClient::changed, &scope, [&] {
            // Counts only the signals sent while a group request is still running and the list is
            // already marked as loaded, that is, while the new list is being taken in. A second
            // one would mean that it was announced twice.
            if (ChatClientProbe::groupsInFlight(*bob) && ChatClientProbe::groupsLoaded(*bob))
                ++announced;
        });
        bob->acceptGroupInvite(gid);
        // Waits for the group and for the end of the request, since the count is final only after
        // both.
        QTRY_VERIFY(!groupIn(bob->groups(), gid).isEmpty() && !ChatClientProbe::groupsInFlight(*bob));
        QCOMPARE(announced, 1);
        ChatClientProbe::setPolling(*bob, true);
        QVERIFY(groupIn(bob->groupInvites(), gid).isEmpty());

        QVERIFY(groupsUntil(*alice, [&] { return !memberIn(groupIn(alice->groups(), gid), bobUid).isEmpty(); }));
        for (ChatClient* client : {alice.get(), bob.get()}) {
            const QJsonObject shown = groupIn(client->groups(), gid);
            QCOMPARE(shown.value("owner").toString(), aliceUid);
            QCOMPARE(shown.value("epoch").toInteger(), 2);
            QCOMPARE(memberIn(shown, bobUid).value("role").toString(), QString("member"));
            // Each client must have pinned the identity keys of both members, its own among them,
            // and each pin must equal the key the server holds for that account.
            const QJsonObject pins = ChatClientProbe::store(*client).value("pins").toObject();
            for (const QString& uid : {aliceUid, bobUid})
                QCOMPARE(pins.value(uid).toString(), bed->server().account(uid)->identityKey);
        }

        // Carol is nobody's friend: the server refuses, and nothing reaches her.
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->inviteToGroup(gid, carolUid);
        QTRY_VERIFY(reported(failed, "服务器返回 not_friend"));
        QVERIFY(!bed->server().group(gid)->invited.contains(carolUid));
        // A fresh poll has to finish first; without it an empty list would prove only that Carol
        // had not asked yet.
        QVERIFY(pollGroupsOnce(*carol));
        QVERIFY(groupIn(carol->groupInvites(), gid).isEmpty());
    }

    // Each change is made by Alice and awaited in Bob's list, so the check covers the way through
    // the server and not only her own copy. The next step starts when Bob has seen the one before,
    // which keeps two changes from merging into one poll.
    void rolesMutesAndRemovalReachTheMember()
    {
        const QString gid = sharedGroup("Crew");
        QVERIFY(!gid.isEmpty());
        // The condition receives an empty object when Bob does not have the group. A condition
        // that looks for something missing must therefore rule out the empty object itself, unless
        // the loss of the group is what it waits for.
        const auto bobSees = [&](const std::function<bool(const QJsonObject&)>& condition) {
            return groupsUntil(*bob, [&] { return condition(groupIn(bob->groups(), gid)); });
        };

        alice->setGroupRole(gid, bobUid, true);
        QVERIFY(bobSees([&](const QJsonObject& g) { return memberIn(g, bobUid).value("role") == "admin"; }));
        QCOMPARE(lastRequest("group_role"), QJsonObject({{"op", "group_role"}, {"gid", gid}, {"peer", bobUid},
                                                         {"role", "admin"}}));
        alice->setGroupRole(gid, bobUid, false);
        QVERIFY(bobSees([&](const QJsonObject& g) { return memberIn(g, bobUid).value("role") == "member"; }));
        QCOMPARE(lastRequest("group_role").value("role").toString(), QString("member"));

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        alice->muteGroupMember(gid, bobUid, 300);
        QVERIFY(bobSees([&](const QJsonObject& g) { return g.value("mutes").toObject().contains(bobUid); }));
        const qint64 until = groupIn(bob->groups(), gid).value("mutes").toObject().value(bobUid).toInteger();
        // The mute ends 300 seconds after the server took the request, at a moment between the two
        // clock readings. If "before" is 1000 and the check runs at 1002, any end from 1300 to
        // 1302 is right.
        QVERIFY(until >= before + 300 && until <= QDateTime::currentSecsSinceEpoch() + 300);
        alice->muteGroupMember(gid, bobUid, 0);
        QVERIFY(bobSees([&](const QJsonObject& g) {
            return !g.isEmpty() && !g.value("mutes").toObject().contains(bobUid);
        }));
        QCOMPARE(lastRequest("group_mute").value("seconds"), QJsonValue(0));

        alice->removeGroupMember(gid, bobUid);
        QVERIFY(bobSees([](const QJsonObject& g) { return g.isEmpty(); }));
        QVERIFY(groupsUntil(*alice, [&] { return memberIn(groupIn(alice->groups(), gid), bobUid).isEmpty(); }));
        // Creation gives epoch 1, Bob's joining 2 and his removal 3. The role changes and mutes in
        // between must not have raised it.
        QCOMPARE(groupIn(alice->groups(), gid).value("epoch").toInteger(), 3);
    }

    // An owner cannot leave while the group is his. Alice is refused, hands the group to Bob,
    // becomes an admin by that, and can then go, leaving Bob as the only member.
    void ownerLeavesOnlyAfterHandingOver()
    {
        const QString gid = sharedGroup("Relay");
        QVERIFY(!gid.isEmpty());

        QSignalSpy failed(alice.get(), &ChatClient::failed);
        const int asked = static_cast<int>(bed->server().receivedFor("group_leave").size());
        alice->leaveGroup(gid);
        QTRY_VERIFY(reported(failed, "服务器返回 forbidden"));
        // One more request at the server shows that the refusal came from there and not from a
        // check inside the client.
        QCOMPARE(bed->server().receivedFor("group_leave").size(), asked + 1);
        QVERIFY(pollGroupsOnce(*alice));
        QCOMPARE(groupIn(alice->groups(), gid).value("owner").toString(), aliceUid);

        alice->transferGroup(gid, bobUid);
        QVERIFY(groupsUntil(*bob, [&] { return groupIn(bob->groups(), gid).value("owner") == bobUid; }));
        QCOMPARE(memberIn(groupIn(bob->groups(), gid), aliceUid).value("role").toString(), QString("admin"));
        QVERIFY(groupsUntil(*alice, [&] { return groupIn(alice->groups(), gid).value("owner") == bobUid; }));

        alice->leaveGroup(gid);
        QVERIFY(groupsUntil(*alice, [&] { return groupIn(alice->groups(), gid).isEmpty(); }));
        QVERIFY(groupsUntil(*bob, [&] { return memberIn(groupIn(bob->groups(), gid), aliceUid).isEmpty(); }));
        QCOMPARE(groupIn(bob->groups(), gid).value("members").toArray().size(), 1);
    }

    // Dissolving has to empty the lists of both clients as well as the server's own record, where
    // the lookup then finds no group.
    void dissolvingReachesTheMember()
    {
        const QString gid = sharedGroup("Short-lived");
        QVERIFY(!gid.isEmpty());
        alice->dissolveGroup(gid);
        QVERIFY(groupsUntil(*bob, [&] { return groupIn(bob->groups(), gid).isEmpty(); }));
        QVERIFY(groupsUntil(*alice, [&] { return groupIn(alice->groups(), gid).isEmpty(); }));
        QVERIFY(!bed->server().group(gid));
    }

    void membersInviteOnlyWhenAllowed()
    {
        const QString gid = sharedGroup("Open door");
        QVERIFY(!gid.isEmpty());
        // The friendship comes first so that the refusal below can only be due to the group's
        // policy. Without it the server would have a second reason to refuse.
        QVERIFY(bed->makeFriends(*bob, *carol));

        QSignalSpy failed(bob.get(), &ChatClient::failed);
        bob->inviteToGroup(gid, carolUid);
        QTRY_VERIFY(reported(failed, "服务器返回 forbidden"));

        alice->editGroup(gid, {{"memberInvite", true}});
        // Waits until Bob himself sees the switch, so that his second invitation is sent with the
        // new policy on both sides.
        QVERIFY(groupsUntil(*bob, [&] {
            return groupIn(bob->groups(), gid).value("policy").toObject().value("memberInvite") == true;
        }));
        bob->inviteToGroup(gid, carolUid);
        QVERIFY(groupsUntil(*carol, [&] { return !groupIn(carol->groupInvites(), gid).isEmpty(); }));
        QCOMPARE(groupIn(carol->groupInvites(), gid).value("name").toString(), QString("Open door"));

        carol->rejectGroupInvite(gid);
        QVERIFY(groupsUntil(*carol, [&] { return groupIn(carol->groupInvites(), gid).isEmpty(); }));
        QVERIFY(groupIn(carol->groups(), gid).isEmpty());
        // A rejected invitation must leave no trace at the server: Carol is no longer listed as
        // invited and the group still has its two members.
        QVERIFY(!bed->server().group(gid)->invited.contains(carolUid));
        QCOMPARE(bed->server().group(gid)->members.size(), 2);
    }

    // The caller hands over an image, but only its hash goes to the server, while the picture
    // stays in the sender's local cache under "g:" and the group id. The steps cover an accepted
    // edit, a refused one, a broken image, an edit without an image and the removal, each with its
    // effect on the cache.
    void editSendsOnlyTheAvatarHash()
    {
        const QString gid = sharedGroup("Portraits");
        QVERIFY(!gid.isEmpty());
        const QByteArray png = pngOf(16, qRgb(200, 40, 40));
        QVERIFY(isValidAvatarPng(png));
        const QString hash = avatarHashOf(png);
        const QString encoded = QString::fromLatin1(png.toBase64());
        const QString cacheKey = "g:" + gid;
        const auto cached = [&](ChatClient& client) {
            return ChatClientProbe::store(client).value("localAvatars").toObject().contains(cacheKey);
        };

        // The image is cached only once the server has taken the edit.
        LocalChatServer::Fault hold;
        // Holding the request gives the test a moment when the edit has been sent but not yet
        // confirmed. The cache must still be empty then, and the entry may appear only after the
        // release.
        hold.hold = true;
        hold.uid = aliceUid;
        bed->server().injectFault("group_edit", hold);
        alice->editGroup(gid, {{"avatar", encoded}, {"announcement", "new face"}});
        QTRY_COMPARE(bed->server().heldCount("group_edit"), 1);
        // "avatar" is swapped for "avatarHash" while the announcement passes through unchanged.
        // The comparison takes in the whole request, so image data sent along would be noticed.
        QCOMPARE(lastRequest("group_edit"), QJsonObject({{"op", "group_edit"}, {"gid", gid},
                                                         {"fields", QJsonObject{{"avatarHash", hash},
                                                                                {"announcement", "new face"}}}}));
        QVERIFY(!cached(*alice));
        QCOMPARE(bed->server().releaseHeld("group_edit"), 1);
        QTRY_VERIFY(cached(*alice));

        QVERIFY(groupsUntil(*alice, [&] {
            return groupIn(alice->groups(), gid).value("policy").toObject().value("avatar") == encoded;
        }));
        QVERIFY(groupsUntil(*bob, [&] {
            return groupIn(bob->groups(), gid).value("policy").toObject().value("avatarHash") == hash;
        }));
        const QJsonObject bobPolicy = groupIn(bob->groups(), gid).value("policy").toObject();
        // Bob gets the hash but has no picture for it in his cache, so the avatar shown to him is
        // empty while Alice sees hers.
        QCOMPARE(bobPolicy.value("avatar").toString(), QString());
        QCOMPARE(bobPolicy.value("announcement").toString(), QString("new face"));
        // What the server keeps of the group is the hash alone.
        QCOMPARE(bed->server().group(gid)->policy.value("avatarHash").toString(), hash);
        QVERIFY(!bed->server().group(gid)->policy.contains("avatar"));

        // A refused edit leaves the cache alone.
        QSignalSpy bobFailed(bob.get(), &ChatClient::failed);
        bob->editGroup(gid, {{"avatar", QString::fromLatin1(pngOf(8, qRgb(0, 0, 255)).toBase64())}});
        QTRY_VERIFY(reported(bobFailed, "服务器返回 forbidden"));
        QVERIFY(!cached(*bob));

        // A broken image is refused before anything is sent.
        const int edits = static_cast<int>(bed->server().receivedFor("group_edit").size());
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->editGroup(gid, {{"avatar", "not base64!"}});
        // Checked at once, without waiting, because the client must report a bad image within the
        // call itself. The request count below confirms that nothing went out.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("头像文件无效。"));
        QCOMPARE(bed->server().receivedFor("group_edit").size(), edits);

        // An edit without an image keeps the cached one.
        const QJsonValue cacheBefore = ChatClientProbe::store(*alice).value("localAvatars");
        alice->editGroup(gid, {{"name", "Portraits II"}});
        QVERIFY(groupsUntil(*alice, [&] { return groupIn(alice->groups(), gid).value("name") == "Portraits II"; }));
        QCOMPARE(ChatClientProbe::store(*alice).value("localAvatars"), cacheBefore);

        // An empty image removes the avatar.
        alice->editGroup(gid, {{"avatar", ""}});
        QTRY_VERIFY(!cached(*alice));
        // Removal is sent as an empty hash. Leaving the field out would mean that the avatar is
        // not being edited, as in the renaming above.
        QCOMPARE(lastRequest("group_edit").value("fields").toObject(), QJsonObject({{"avatarHash", ""}}));
        QVERIFY(groupsUntil(*alice, [&] {
            return groupIn(alice->groups(), gid).value("policy").toObject().value("avatarHash") == "";
        }));
        QCOMPARE(groupIn(alice->groups(), gid).value("policy").toObject().value("avatar").toString(), QString());
    }

    // One row for each operation with the request it must produce. No group has the id "g-none",
    // which does not matter here, since the rows judge what is sent and not what the server makes
    // of it.
    void operationsSendTheirFields_data()
    {
        QTest::addColumn<GroupCall>("operation");
        QTest::addColumn<QJsonObject>("request");
        const QString gid = "g-none";
        // Turns the lambda and the braces of a row into exactly the types of the two columns,
        // which the test data's stream operator needs. The rows capture the gid by value because
        // they run after this function has returned.
        const auto row = [&](const char* name, GroupCall operation, QJsonObject request) {
            QTest::newRow(name) << operation << request;
        };
        row("create", [](ChatClient& c) { c.createGroup("Plain"); }, {{"op", "group_create"}, {"name", "Plain"}});
        row("invite", [=](ChatClient& c) { c.inviteToGroup(gid, "77"); },
            {{"op", "group_invite"}, {"gid", gid}, {"peer", "77"}});
        row("accept", [=](ChatClient& c) { c.acceptGroupInvite(gid); }, {{"op", "group_accept"}, {"gid", gid}});
        row("reject", [=](ChatClient& c) { c.rejectGroupInvite(gid); }, {{"op", "group_reject"}, {"gid", gid}});
        row("leave", [=](ChatClient& c) { c.leaveGroup(gid); }, {{"op", "group_leave"}, {"gid", gid}});
        row("dissolve", [=](ChatClient& c) { c.dissolveGroup(gid); }, {{"op", "group_dissolve"}, {"gid", gid}});
        row("remove", [=](ChatClient& c) { c.removeGroupMember(gid, "77"); },
            {{"op", "group_remove"}, {"gid", gid}, {"peer", "77"}});
        row("transfer", [=](ChatClient& c) { c.transferGroup(gid, "77"); },
            {{"op", "group_transfer"}, {"gid", gid}, {"peer", "77"}});
        row("make admin", [=](ChatClient& c) { c.setGroupRole(gid, "77", true); },
            {{"op", "group_role"}, {"gid", gid}, {"peer", "77"}, {"role", "admin"}});
        row("make member", [=](ChatClient& c) { c.setGroupRole(gid, "77", false); },
            {{"op", "group_role"}, {"gid", gid}, {"peer", "77"}, {"role", "member"}});
        row("mute a week", [=](ChatClient& c) { c.muteGroupMember(gid, "77", 604800); },
            {{"op", "group_mute"}, {"gid", gid}, {"peer", "77"}, {"seconds", 604800}});
        row("lift a mute", [=](ChatClient& c) { c.muteGroupMember(gid, "77", 0); },
            {{"op", "group_mute"}, {"gid", gid}, {"peer", "77"}, {"seconds", 0}});
        row("approve", [=](ChatClient& c) { c.decideGroupApplication(gid, "77", true); },
            {{"op", "group_decide"}, {"gid", gid}, {"peer", "77"}, {"approve", true}});
        row("decline", [=](ChatClient& c) { c.decideGroupApplication(gid, "77", false); },
            {{"op", "group_decide"}, {"gid", gid}, {"peer", "77"}, {"approve", false}});
        // None of these fields is an avatar, so editGroup must hand them on as they are; the same
        // object serves as input and as expectation.
        const QJsonObject settings{{"name", "N"}, {"slowSeconds", 30}, {"adminOnly", true}, {"pinId", "m1"}};
        row("edit", [=](ChatClient& c) { c.editGroup(gid, settings); },
            {{"op", "group_edit"}, {"gid", gid}, {"fields", settings}});
    }

    void operationsSendTheirFields()
    {
        QFETCH(GroupCall, operation);
        QFETCH(QJsonObject, request);
        const QString op = request.value("op").toString();
        // The server's log grows through the whole run, and earlier tests have used the same
        // operations, so the test waits for one entry more than before and then looks at the last.
        const qsizetype before = bed->server().receivedFor(op).size();
        operation(*carol);
        QTRY_COMPARE(bed->server().receivedFor(op).size(), before + 1);
        QCOMPARE(lastRequest(op), request);
    }

    // These requests are built by hand, so the server has to judge them without any check that a
    // client might make first. Someone outside the group gets the same code as for a group that
    // does not exist, while a member without the right gets "forbidden".
    void serverRefusals_data()
    {
        QTest::addColumn<QString>("actor");
        QTest::addColumn<QJsonObject>("request");  // "gid" is the fixture group's unless given; "@name" is a uid
        QTest::addColumn<QString>("code");
        const QString forbidden = "forbidden";
        const QString notFound = "not_found";
        const QString invalid = "invalid_input";
        const auto mute = [](const QJsonValue& seconds) {
            return QJsonObject{{"op", "group_mute"}, {"peer", "@bob"}, {"seconds", seconds}};
        };
        const auto edit = [](const QJsonObject& fields) { return QJsonObject{{"op", "group_edit"}, {"fields", fields}}; };

        QTest::newRow("member removes the owner") << "bob" << QJsonObject{{"op", "group_remove"}, {"peer", "@alice"}}
                                                  << forbidden;
        QTest::newRow("member mutes") << "bob"
                                      << QJsonObject{{"op", "group_mute"}, {"peer", "@alice"}, {"seconds", 60}}
                                      << forbidden;
        QTest::newRow("member sets a role")
            << "bob" << QJsonObject{{"op", "group_role"}, {"peer", "@bob"}, {"role", "admin"}} << forbidden;
        QTest::newRow("member transfers") << "bob" << QJsonObject{{"op", "group_transfer"}, {"peer", "@bob"}}
                                          << forbidden;
        QTest::newRow("member dissolves") << "bob" << QJsonObject{{"op", "group_dissolve"}} << forbidden;
        // Alice is a member already, which earns the owner "invalid_input" in a row below. Bob
        // gets "forbidden" instead, so the server looks at his right to invite before it looks at
        // whom he invites.
        QTest::newRow("member invites without the switch")
            << "bob" << QJsonObject{{"op", "group_invite"}, {"peer", "@alice"}} << forbidden;
        QTest::newRow("member edits") << "bob" << edit({{"name", "Mine"}}) << forbidden;
        QTest::newRow("member asks for a link") << "bob" << QJsonObject{{"op", "group_link"}, {"seconds", 60}}
                                                << forbidden;
        QTest::newRow("member decides") << "bob"
                                        << QJsonObject{{"op", "group_decide"}, {"peer", "@carol"}, {"approve", true}}
                                        << forbidden;
        QTest::newRow("owner leaves") << "alice" << QJsonObject{{"op", "group_leave"}} << forbidden;
        QTest::newRow("outsider invites") << "carol" << QJsonObject{{"op", "group_invite"}, {"peer", "@alice"}}
                                          << notFound;
        QTest::newRow("outsider leaves") << "carol" << QJsonObject{{"op", "group_leave"}} << notFound;
        QTest::newRow("accept without an invitation") << "carol" << QJsonObject{{"op", "group_accept"}} << notFound;
        QTest::newRow("unknown group") << "alice" << QJsonObject{{"op", "group_dissolve"}, {"gid", "g-none"}}
                                       << notFound;
        // Holds only as long as Alice and Carol are not friends; her friendship with Bob from an
        // earlier test does not count.
        QTest::newRow("owner invites a stranger") << "alice" << QJsonObject{{"op", "group_invite"}, {"peer", "@carol"}}
                                                  << "not_friend";
        QTest::newRow("owner invites a member") << "alice" << QJsonObject{{"op", "group_invite"}, {"peer", "@bob"}}
                                                << invalid;
        // A week is 604800 seconds, 7 times 86400, so this is the first value beyond the limit.
        // The largest allowed one appears in the table of sent requests.
        QTest::newRow("mute beyond a week") << "alice" << mute(604801) << invalid;
        QTest::newRow("negative mute") << "alice" << mute(-1) << invalid;
        QTest::newRow("fractional mute") << "alice" << mute(1.5) << invalid;
        QTest::newRow("mute as text") << "alice" << mute("60") << invalid;
        QTest::newRow("owner mutes himself")
            << "alice" << QJsonObject{{"op", "group_mute"}, {"peer", "@alice"}, {"seconds", 60}} << forbidden;
        QTest::newRow("role owner") << "alice" << QJsonObject{{"op", "group_role"}, {"peer", "@bob"}, {"role", "owner"}}
                                    << invalid;
        QTest::newRow("edit with the image") << "alice" << edit({{"avatar", "iVBORw0KGgo="}}) << invalid;
        // Either row breaks one rule only: here the length of 64 is right but the letters are
        // capitals, in the next the letters are fine but one is missing.
        QTest::newRow("upper-case hash") << "alice" << edit({{"avatarHash", QString(64, 'A')}}) << invalid;
        QTest::newRow("hash of 63 characters") << "alice" << edit({{"avatarHash", QString(63, 'a')}}) << invalid;
        QTest::newRow("unknown setting") << "alice" << edit({{"colour", "red"}}) << invalid;
        QTest::newRow("switch as text") << "alice" << edit({{"adminOnly", "yes"}}) << invalid;
        // Carol has not applied, which alone would give "not_found" as in the next row. The code
        // here shows that the type of the answer is checked before the application is looked up.
        QTest::newRow("decision as text")
            << "alice" << QJsonObject{{"op", "group_decide"}, {"peer", "@carol"}, {"approve", "yes"}} << invalid;
        QTest::newRow("decision without application")
            << "alice" << QJsonObject{{"op", "group_decide"}, {"peer", "@carol"}, {"approve", true}} << notFound;
        QTest::newRow("link beyond a week") << "alice" << QJsonObject{{"op", "group_link"}, {"seconds", 604801}}
                                            << invalid;
        QTest::newRow("inspect with a wrong secret")
            << "carol" << QJsonObject{{"op", "group_inspect"}, {"secret", QString(32, 'x')}} << notFound;
        QTest::newRow("apply with a wrong secret")
            << "carol" << QJsonObject{{"op", "group_apply"}, {"secret", QString(32, 'x')}, {"answer", ""}} << notFound;
    }

    void serverRefusals()
    {
        QFETCH(QString, actor);
        QFETCH(QJsonObject, request);
        QFETCH(QString, code);
        if (!request.contains("gid"))
            request.insert("gid", fixtureGid);
        // "@bob" loses its first character and becomes Bob's uid. The table uses names because
        // uids are given out at registration and differ from one account to the next.
        if (request.value("peer").toString().startsWith('@'))
            request.insert("peer", uidNamed(request.value("peer").toString().mid(1)));
        const auto server = bed->server().group(fixtureGid);
        // Epoch and policy are copied out before the call, so the comparison holds even if the
        // pointer leads to the server's live record.
        const qint64 epoch = server->epoch;
        const QJsonObject policy = server->policy;
        const CallOutcome outcome = ClientTestbed::run(clientNamed(actor), request);
        // Three separate findings: the call came to an end, it ended without a successful reply,
        // and it gave the expected code. A timeout would otherwise look like a refusal.
        QVERIFY(outcome.finished);
        QVERIFY(!outcome.replied);
        QCOMPARE(outcome.code, code);
        // A refusal changes nothing.
        const auto after = bed->server().group(fixtureGid);
        // Must come before the members are read through the pointer, and it also catches a refused
        // dissolution that removed the group after all.
        QVERIFY(after);
        QCOMPARE(after->epoch, epoch);
        QCOMPARE(after->policy, policy);
        QCOMPARE(after->members.size(), 2);
        QCOMPARE(after->members.first().role, QString("owner"));
    }

    // Each of the eleven calls has to report its refusal within the call, as the count is read
    // straight away without running the event loop. The client here was never signed in.
    void operationsNeedASession()
    {
        ChatClient signedOut;
        QSignalSpy failed(&signedOut, &ChatClient::failed);
        signedOut.createGroup("x");
        signedOut.inviteToGroup("g", "1");
        signedOut.acceptGroupInvite("g");
        signedOut.rejectGroupInvite("g");
        signedOut.leaveGroup("g");
        signedOut.dissolveGroup("g");
        signedOut.removeGroupMember("g", "1");
        signedOut.transferGroup("g", "1");
        signedOut.setGroupRole("g", "1", true);
        signedOut.muteGroupMember("g", "1", 60);
        signedOut.decideGroupApplication("g", "1", true);
        QCOMPARE(failed.size(), 11);
        for (const auto& args : failed)
            QCOMPARE(args.first().toString(), QString("请先登录。"));
        // An edit made while signed out ends without a word, even with a broken image.
        signedOut.editGroup("g", {{"avatar", "not base64!"}});
        QCOMPARE(failed.size(), 11);
    }

    // The fixture group has a second member, so its owner may not retire: account, group and
    // session must all remain. Dora shows the other side, since her group has no one else in it
    // and disappears together with her account.
    void ownerOfASharedGroupCannotRetire()
    {
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QSignalSpy retired(alice.get(), &ChatClient::accountRetired);
        alice->retireAccount(aliceUid, ClientTestbed::password);
        QTRY_VERIFY(reported(failed, "请先转让或解散你拥有的多人群，再注销账号。"));
        QCOMPARE(retired.size(), 0);
        QVERIFY(bed->server().account(aliceUid));
        QVERIFY(bed->server().group(fixtureGid));
        QCOMPARE(ChatClientProbe::uid(*alice), aliceUid);

        // A group with nobody else in it goes with its owner.
        auto dora = bed->registeredClient("dora");
        QVERIFY(dora);
        const QString doraUid = ChatClientProbe::uid(*dora);
        const QString gid = createGroupAndWait(*dora, "Alone");
        QVERIFY(!gid.isEmpty());
        QSignalSpy doraRetired(dora.get(), &ChatClient::accountRetired);
        dora->retireAccount(doraUid, ClientTestbed::password);
        QTRY_COMPARE(doraRetired.size(), 1);
        QVERIFY(!bed->server().account(doraUid));
        QVERIFY(!bed->server().group(gid));
    }
};

// Runs the private slots in the order of their declaration, between initTestCase and
// cleanupTestCase. The moc output included below supplies the slot table it reads.
QTEST_MAIN(GroupAdministrationTest)
#include "tst_groupsadministration.moc"
