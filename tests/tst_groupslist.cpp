/*
 * Drives a signed-in ChatClient against the testbed's local server to check how a reply to the
 * "groups" request is judged, stored and shown. Most cases replace or hold the server's answer,
 * run one poll, and compare the client's store, its shown lists and its signals with the state
 * before. An accepted list pins the members' identity keys; a refused one must leave pins, groups
 * and invites in the store untouched. The cases share two clients and one base group, so init()
 * brings back the real handler and a freshly accepted list before each row.
 */
#include "conversations/grouplist.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>

using GroupCall = std::function<void(ChatClient&)>;
using GroupCheck = std::function<bool(const QJsonObject&)>;
// Data columns pass their values through Qt's meta-type system, so the two function types must be
// declared before addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(GroupCall)
Q_DECLARE_METATYPE(GroupCheck)

namespace {

// The outer shape of the reply is wrong: "groups" or "invites" is missing or not an array.
// replyChecks() branches on this text, because a list accepted earlier then stays visible.
const QString malformed = "群列表格式错误。";
// Expected when a uid or key cannot be pinned: wrong size, not Base64, empty uid, a uid repeated
// within one group, or a key other than the one already known.
const QString conflict = "群成员公钥或身份发生冲突，请核对设备。";
// Expected when a group entry itself does not hold up: no gid, no usable epoch, no owner, or the
// own account absent from the members.
const QString incomplete = "群成员名单不完整。";

QJsonObject member(const QString& uid, const QString& key, const QString& role = "member")
{
    return QJsonObject{{"uid", uid}, {"key", key}, {"role", role}, {"username", "user " + uid}};
}

// The epoch is a QJsonValue rather than an int so that rows can send 1.5, the text "1" or nothing
// at all.
QJsonObject group(const QString& gid, const QJsonArray& members, const QJsonValue& epoch = 1)
{
    QJsonObject made{{"gid", gid}, {"name", "group " + gid}, {"members", members},
                     {"policy", QJsonObject{{"announcement", "hello"}}}};
    // Undefined means the key is left out entirely, which "epoch missing" needs.
    if (!epoch.isUndefined())
        made.insert("epoch", epoch);
    return made;
}

// Works on its own copy, so a row can derive a damaged group without touching the one passed in.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// Inserting replaces a value already there, so this both adds a field and overrides one.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

// Sizes are in decoded bytes. 31, 32 and 33 bytes all encode to 44 Base64 characters (11 blocks of
// 4), so a check on the text's length could not tell the rows with 31 and 33 bytes from a good
// key.
QString keyOfSize(int bytes, char fill)
{
    return QString::fromLatin1(QByteArray(bytes, fill).toBase64());
}

} // namespace

// Qt Test runs the private slots in the order declared, with init() and cleanup() around each data
// row. A slot ending in _data fills the table for the slot of the same name.
class GroupListTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so it is destroyed after them.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    // Read from the server's account records, so rows built with them agree with the pins; a row
    // wanting a conflict has to pass another key.
    QString aliceKey;
    QString bobKey;
    QString baseGid;  // Alice's group with Bob in it
    // The server's own answer to "groups", saved before a test replaces it.
    LocalChatServer::Handler realGroups;

    // Alice's own entry, with her true key. The default role lets a group of one pass the owner
    // check.
    QJsonObject own(const QString& role = "owner") const { return member(aliceUid, aliceKey, role); }

    // Both clients' requests land in the same server log, so they are told apart by session token.
    int groupRequestsOf(ChatClient& client)
    {
        const QString token = ChatClientProbe::token(client);
        int count = 0;
        for (const auto& item : bed->server().receivedFor("groups"))
            count += item.request.value("token").toString() == token ? 1 : 0;
        return count;
    }

    // Quiets a client's own polls, so that only the test's requests go out.
    bool quiet(ChatClient& client)
    {
        // This stops further polls but does not recall requests already sent, hence the wait for
        // both kinds to finish. init() turns polling on again.
        ChatClientProbe::setPolling(client, false);
        return QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(client) && !ChatClientProbe::groupsInFlight(client);
        }, 15000);
    }

private slots:
    // The order matters: accounts must exist before their keys can be read, and the real handler
    // is saved while it is still in place.
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        aliceKey = bed->server().account(aliceUid)->identityKey;
        bobKey = bed->server().account(bobUid)->identityKey;
        realGroups = bed->server().handler("groups");
        baseGid = buildGroup(*alice, "Base", {bob.get()});
        QVERIFY(!baseGid.isEmpty());
    }

    void cleanupTestCase()
    {
        // The clients go while the server they talk to still exists.
        alice.reset();
        bob.reset();
    }

    // Every case starts from the server's own list, accepted.
    void init()
    {
        // Restored before the poll, or the poll would take in the previous row's canned reply. The
        // poll is needed because a refused list may have emptied what Alice shows.
        bed->server().setHandler("groups", realGroups);
        ChatClientProbe::setPolling(*alice, true);
        ChatClientProbe::setPolling(*bob, true);
        QVERIFY(pollGroupsOnce(*alice));
        QVERIFY(!groupIn(alice->groups(), baseGid).isEmpty());
    }

    // Runs after a failed row too, so a replaced handler does not outlive its row.
    void cleanup() { bed->server().setHandler("groups", realGroups); }

    void sharedGroupShowsOwnerAndPinsMembers()
    {
        // Bob learns of the group by polling; for Alice init() has already checked it.
        QVERIFY(groupsUntil(*bob, [&] { return !groupIn(bob->groups(), baseGid).isEmpty(); }));
        for (ChatClient* client : {alice.get(), bob.get()}) {
            const QJsonObject shown = groupIn(client->groups(), baseGid);
            QCOMPARE(shown.value("owner").toString(), aliceUid);
            QCOMPARE(memberIn(shown, aliceUid).value("role").toString(), QString("owner"));
            QCOMPARE(memberIn(shown, bobUid).value("role").toString(), QString("member"));
            const QJsonObject pins = ChatClientProbe::store(*client).value("pins").toObject();
            QCOMPARE(pins.value(aliceUid).toString(), aliceKey);
            QCOMPARE(pins.value(bobUid).toString(), bobKey);
        }
    }

    // Each row is a complete reply. The owners run parallel to the groups: the first entry belongs
    // to the first group, and so on.
    void replyChecks_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QStringList>("owners");  // of the stored groups when accepted
        QTest::addColumn<QString>("message");     // empty: accepted

        const QJsonArray noInvites;
        // Wraps the groups with a valid, empty invites array, so that the groups alone decide the
        // outcome.
        const auto rows = [&](const char* name, const QJsonArray& groups, const QStringList& owners,
                              const QString& message) {
            QTest::newRow(name) << QJsonObject{{"groups", groups}, {"invites", noInvites}} << owners << message;
        };
        const QString newKey = keyOf('n');

        rows("one group", {group("ga", {own(), member("9001", newKey)})}, {aliceUid}, {});
        // The elements of invites are not examined: a bare 42 and an object with just a gid are
        // stored as sent.
        QTest::newRow("no groups, invites kept unchecked")
            << QJsonObject{{"groups", QJsonArray{}}, {"invites", QJsonArray{42, QJsonObject{{"gid", "x"}}}}}
            << QStringList{} << QString();
        // A uid may recur across groups as long as its key is the same; within one group a second
        // entry is a conflict even with the same key.
        rows("same uid in two groups", {group("gb", {own(), member("9002", newKey)}),
                                        group("gc", {member("9002", newKey), own()})},
             {aliceUid, aliceUid}, {});
        // Alice's default role is owner too, so the last owner in member order, Bob, is the one
        // expected.
        rows("the later of two owners", {group("gd", {own(), member(bobUid, bobKey, "owner")})}, {bobUid}, {});
        // No member has the owner role and 9003 is not in the list, yet the field sent by the
        // server is kept as it is.
        rows("owner sent by the server stands",
             {with(group("ge", {own("admin"), member(bobUid, bobKey)}), "owner", "9003")}, {"9003"}, {});
        rows("group without policy", {without(group("gf", {own()}), "policy")}, {aliceUid}, {});

        QTest::newRow("invites missing") << QJsonObject{{"groups", QJsonArray{}}} << QStringList{} << malformed;
        QTest::newRow("groups not an array")
            << QJsonObject{{"groups", QJsonObject{}}, {"invites", noInvites}} << QStringList{} << malformed;
        QTest::newRow("invites not an array")
            << QJsonObject{{"groups", QJsonArray{}}, {"invites", "none"}} << QStringList{} << malformed;

        // One byte below and one above the accepted 32.
        rows("key of 31 bytes", {group("gg", {own(), member("9004", keyOfSize(31, 'a'))})}, {}, conflict);
        rows("key of 33 bytes", {group("gg", {own(), member("9004", keyOfSize(33, 'a'))})}, {}, conflict);
        // Swaps one character for one outside the Base64 alphabet and keeps the length.
        rows("key not Base64", {group("gg", {own(), member("9004", keyOf('a').replace(5, 1, "*"))})}, {}, conflict);
        rows("empty uid", {group("gg", {own(), member("", newKey)})}, {}, conflict);
        // Bob's true key was pinned when the base group was accepted, so another key for his uid
        // must not replace it.
        rows("key differs from the pinned one", {group("gg", {own(), member(bobUid, keyOf('z'))})}, {}, conflict);
        rows("uid twice in one group", {group("gg", {own(), member("9005", newKey), member("9005", newKey)})}, {},
             conflict);
        rows("own key differs from the account key", {group("gg", {member(aliceUid, keyOf('y'), "owner")})}, {},
             conflict);

        // From here the keys are right, so each refusal comes from the structure of the group.
        rows("no members", {group("gh", {})}, {}, incomplete);
        rows("own account missing", {group("gh", {member(bobUid, bobKey, "owner")})}, {}, incomplete);
        rows("empty gid", {group("", {own()})}, {}, incomplete);
        rows("gid missing", {without(group("gh", {own()}), "gid")}, {}, incomplete);
        // The epoch has to be a whole number of at least 1: 1.5, "1" and 0 fail, while the default
        // 1 passes.
        rows("epoch 1.5", {group("gh", {own()}, 1.5)}, {}, incomplete);
        rows("epoch as text", {group("gh", {own()}, "1")}, {}, incomplete);
        rows("epoch 0", {group("gh", {own()}, 0)}, {}, incomplete);
        rows("epoch missing", {group("gh", {own()}, QJsonValue(QJsonValue::Undefined))}, {}, incomplete);
        rows("no owner", {group("gh", {own("admin"), member(bobUid, bobKey)})}, {}, incomplete);
        // Roles are compared with regard to case, so this group counts as having no owner.
        rows("owner written with a capital", {group("gh", {own("Owner")})}, {}, incomplete);
        rows("group that is no object", {QJsonArray{5}}, {}, incomplete);
        // The first group is valid and brings the new uid 9006; the second lacks Alice. The list
        // stands or falls as a whole, so 9006 must not stay pinned.
        rows("pins of a refused list are not kept",
             {group("gi", {own(), member("9006", newKey)}), group("gj", {member(bobUid, bobKey, "owner")})}, {},
             incomplete);
    }

    // Serves the row's reply, polls once, and compares store, shown lists and messages with
    // snapshots taken just before.
    void replyChecks()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QStringList, owners);
        QFETCH(QString, message);
        reply.insert("ok", true);
        // The reply is captured by value because the handler stays installed until cleanup(),
        // after this function's locals are gone.
        bed->server().setHandler("groups", [reply](const QJsonObject&, const QString&) { return reply; });
        // Rows refused alike follow each other: each refusal is news here.
        ChatClientProbe::forgetRepeatedFailures(*alice);

        const QJsonObject before = ChatClientProbe::store(*alice);
        const QJsonArray shownBefore = alice->groups();
        QStringList messages;
        QObject scope;  // ends the connection with this row
        connect(alice.get(), &ChatClient::failed, &scope, [&](const QString& reason) { messages << reason; });
        QSignalSpy changed(alice.get(), &ChatClient::changed);
        QVERIFY(pollGroupsOnce(*alice));
        const QJsonObject after = ChatClientProbe::store(*alice);

        if (message.isEmpty()) {
            QVERIFY2(messages.isEmpty(), qPrintable(messages.join('|')));
            QVERIFY(ChatClientProbe::groupsLoaded(*alice));
            // The stored form is what was sent plus an "owner" field. Comparing whole arrays also
            // shows that nothing else, such as the avatar, is written to the store.
            QJsonArray expected;
            const QJsonArray sent = reply.value("groups").toArray();
            for (qsizetype i = 0; i < sent.size(); ++i)
                expected.append(with(sent.at(i).toObject(), "owner", owners.at(i)));
            QCOMPARE(after.value("groups").toArray(), expected);
            QCOMPARE(after.value("invites"), reply.value("invites"));
            for (const QJsonValue& value : sent) {
                for (const QJsonValue& entry : value.toObject().value("members").toArray()) {
                    const QJsonObject m = entry.toObject();
                    QCOMPARE(after.value("pins").toObject().value(m.value("uid").toString()), m.value("key"));
                }
            }
            // The windows' copies carry the cached avatar (none here) in the policy.
            const QJsonArray shown = alice->groups();
            QCOMPARE(shown.size(), sent.size());
            for (qsizetype i = 0; i < shown.size(); ++i) {
                // A group sent without a policy yields an empty object here, so its shown policy
                // is expected to hold just the empty avatar.
                QJsonObject policy = sent.at(i).toObject().value("policy").toObject();
                policy.insert("avatar", "");
                QCOMPARE(shown.at(i).toObject().value("policy").toObject(), policy);
            }
            QCOMPARE(alice->groupInvites(), reply.value("invites").toArray());
            return;
        }

        // Looks for the message among all that arrived, so another failure reported meanwhile does
        // not fail the row.
        QVERIFY2(messages.contains(message), qPrintable(messages.join('|')));
        // Whatever the reason for refusal, the store must be exactly as before.
        QCOMPARE(after.value("pins"), before.value("pins"));
        QCOMPARE(after.value("groups"), before.value("groups"));
        QCOMPARE(after.value("invites"), before.value("invites"));
        if (message == malformed) {
            // A list accepted earlier stays readable.
            QVERIFY(ChatClientProbe::groupsLoaded(*alice));
            QCOMPARE(alice->groups(), shownBefore);
        } else {
            // A conflicting or incomplete list withdraws what is shown although the store still
            // has it, and the change is signalled so that windows can follow.
            QVERIFY(!ChatClientProbe::groupsLoaded(*alice));
            QVERIFY(alice->groups().isEmpty());
            QVERIFY(alice->groupInvites().isEmpty());
            QVERIFY(!changed.isEmpty());
        }
    }

    // Two codes pass without a message; the others are reported as a fixed prefix followed by the
    // code.
    void refusedPolls_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");  // empty: silent
        QTest::newRow("invalid_input") << "invalid_input" << QString();
        QTest::newRow("unknown_operation") << "unknown_operation" << QString();
        QTest::newRow("server_busy") << "server_busy" << "服务器返回 server_busy";
        QTest::newRow("forbidden") << "forbidden" << "服务器返回 forbidden";
    }

    void refusedPolls()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        LocalChatServer::Fault refusal;
        refusal.error = code;
        refusal.uid = aliceUid;
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // A request already under way could meet the fault in place of the poll below, so it has
        // to finish first.
        QVERIFY(QTest::qWaitFor([&] { return !ChatClientProbe::groupsInFlight(*alice); }, 15000));
        bed->server().injectFault("groups", refusal);
        QVERIFY(pollGroupsOnce(*alice));
        QStringList messages;
        for (const auto& args : failed)
            messages << args.first().toString();
        // A silent row rules out this code's text, not other failures.
        if (message.isEmpty())
            QVERIFY2(!messages.contains("服务器返回 " + code), qPrintable(messages.join('|')));
        else
            QVERIFY2(messages.contains(message), qPrintable(messages.join('|')));
        // The list accepted before stays, and the next poll may run.
        QVERIFY(!groupIn(alice->groups(), baseGid).isEmpty());
        QVERIFY(pollGroupsOnce(*alice));
    }

    void firstListOfSessionAnnouncesItselfOnce_data()
    {
        QTest::addColumn<bool>("differs");  // from the list the store kept from the last session
        QTest::newRow("same list as stored") << false;
        QTest::newRow("changed list") << true;
    }

    // Signs Bob in again while the server holds back his first list, then counts the announcements
    // made when it arrives.
    void firstListOfSessionAnnouncesItselfOnce()
    {
        QFETCH(bool, differs);
        // No list of the old session under way: it would meet the hold meant for the new one.
        QVERIFY(quiet(*bob));
        bob->logout();
        LocalChatServer::Fault hold;
        hold.hold = true;
        hold.uid = bobUid;
        bed->server().injectFault("groups", hold);
        // Not the testbed's sign-in: it waits for the first poll chain, which ends on the held list.
        QSignalSpy authenticated(bob.get(), &ChatClient::authenticated);
        bob->login("bob", ClientTestbed::password);
        QTRY_COMPARE(authenticated.size(), 1);
        QTRY_COMPARE(bed->server().heldCount("groups"), 1);
        // The store still has the last session's groups after signing in, which gives the "same
        // list" row something to equal.
        const QJsonValue storedBefore = ChatClientProbe::store(*bob).value("groups");
        QVERIFY(!groupIn(storedBefore.toArray(), baseGid).isEmpty());
        const QString announcement = differs ? "news of a new session" : QString();
        if (differs) {
            // The held list is made when it is released, so it carries the change.
            alice->editGroup(baseGid, {{"announcement", announcement}});
            // The edit travels separately; releasing the list before it has arrived would send the
            // old announcement.
            QTRY_COMPARE(bed->server().group(baseGid)->policy.value("announcement").toString(), announcement);
        }

        // Emissions made while a group list is being taken in.
        int announced = 0;
        QObject scope;
        connect(bob.get(), &ChatClient::changed, &scope, [&] {
            // Both conditions hold just while an accepted list is being processed, which keeps
            // signals caused by other traffic out of the count.
            if (ChatClientProbe::groupsInFlight(*bob) && ChatClientProbe::groupsLoaded(*bob))
                ++announced;
        });
        // The stored list is not shown until the server has confirmed a list in this session.
        QVERIFY(bob->groups().isEmpty());
        QCOMPARE(bed->server().releaseHeld("groups"), 1);
        QTRY_VERIFY(ChatClientProbe::groupsLoaded(*bob) && !ChatClientProbe::groupsInFlight(*bob));
        // One announcement in both rows: an unchanged list must still announce itself, and a
        // changed one must not do so twice.
        QCOMPARE(announced, 1);
        QCOMPARE(ChatClientProbe::store(*bob).value("groups") == storedBefore, !differs);
        if (differs) {
            QCOMPARE(groupIn(bob->groups(), baseGid).value("policy").toObject().value("announcement").toString(),
                     announcement);
        }

        // The same list again is no news.
        announced = 0;
        // With polling off, the polls asked for below are the ones that can add to the count.
        QVERIFY(quiet(*bob));
        QVERIFY(pollGroupsOnce(*bob));
        QCOMPARE(announced, 0);

        // A changed list later in the session is announced once, by its save.
        alice->editGroup(baseGid, {{"announcement", "later news"}});
        QTRY_COMPARE(bed->server().group(baseGid)->policy.value("announcement").toString(), QString("later news"));
        QVERIFY(pollGroupsOnce(*bob));
        QCOMPARE(announced, 1);
        QCOMPARE(groupIn(bob->groups(), baseGid).value("policy").toObject().value("announcement").toString(),
                 QString("later news"));
    }

    // Pairs an operation on the base group with a check that the stored group shows its effect.
    void staleReplyIsDroppedAndAskedAgain_data()
    {
        QTest::addColumn<GroupCall>("operation");
        QTest::addColumn<GroupCheck>("done");  // the stored group shows the operation
        QTest::newRow("administration") << GroupCall([this](ChatClient& c) { c.muteGroupMember(baseGid, bobUid, 60); })
                                        << GroupCheck([this](const QJsonObject& g) {
                                               return g.value("mutes").toObject().contains(bobUid);
                                           });
        QTest::newRow("edit") << GroupCall([this](ChatClient& c) { c.editGroup(baseGid, {{"announcement", "late"}}); })
                              << GroupCheck([](const QJsonObject& g) {
                                     return g.value("policy").toObject().value("announcement") == "late";
                                 });
    }

    // A list request is held, an operation then raises the groups revision, and the held reply
    // must be dropped and a new list requested.
    void staleReplyIsDroppedAndAskedAgain()
    {
        QFETCH(GroupCall, operation);
        QFETCH(GroupCheck, done);
        QVERIFY(quiet(*alice));
        // The list under way carries a mark; it must never reach the store.
        auto marked = std::make_shared<bool>(false);
        bed->server().setHandler("groups", [this, marked](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = realGroups(request, uid);
            // Marks just the first reply to Alice. The repeated request gets an unmarked one, so a
            // mark in the store can come from the dropped reply alone.
            if (uid == aliceUid && !*marked) {
                *marked = true;
                QJsonArray groups;
                for (const QJsonValue& value : reply.value("groups").toArray())
                    groups.append(with(value.toObject(), "stale", true));
                reply.insert("groups", groups);
            }
            return reply;
        });
        LocalChatServer::Fault hold;
        hold.hold = true;
        hold.uid = aliceUid;
        bed->server().injectFault("groups", hold);
        alice->refreshGroups();
        QTRY_COMPARE(bed->server().heldCount("groups"), 1);

        // Checked at each change signal and kept once true, so a mark stored briefly and then
        // overwritten is still noticed.
        bool staleStored = false;
        QObject scope;
        connect(alice.get(), &ChatClient::changed, &scope, [&] {
            for (const QJsonValue& value : ChatClientProbe::store(*alice).value("groups").toArray())
                staleStored = staleStored || value.toObject().contains("stale");
        });
        const quint64 revision = ChatClientProbe::groupsRevision(*alice);
        operation(*alice);
        QTRY_COMPARE(ChatClientProbe::groupsRevision(*alice), revision + 1);
        // The held request must still be open when the revision moves, or there would be no stale
        // reply to drop.
        QVERIFY(ChatClientProbe::groupsInFlight(*alice));
        // Counted before the release, so the one further request is the repeat caused by the stale
        // reply.
        const int asked = groupRequestsOf(*alice);

        QCOMPARE(bed->server().releaseHeld("groups"), 1);
        QTRY_COMPARE(groupRequestsOf(*alice), asked + 1);
        QTRY_VERIFY(!ChatClientProbe::groupsInFlight(*alice));
        // Without this the case could pass with no marked reply ever made.
        QVERIFY(*marked);
        QVERIFY(!staleStored);
        const QJsonObject stored = groupIn(ChatClientProbe::store(*alice).value("groups").toArray(), baseGid);
        QVERIFY(!stored.contains("stale"));
        QVERIFY(done(stored));
    }

    // A refused pin returns false and leaves the map as it was; pinning the same key again
    // succeeds and changes nothing.
    void pinsAndUids()
    {
        QJsonObject pins{{"7", keyOf('a')}};
        QVERIFY(!pinIdentityKey(pins, "", keyOf('b')));
        QVERIFY(!pinIdentityKey(pins, "8", keyOfSize(31, 'b')));
        QVERIFY(!pinIdentityKey(pins, "8", "not base64!"));
        QCOMPARE(pins, QJsonObject({{"7", keyOf('a')}}));
        QVERIFY(pinIdentityKey(pins, "8", keyOf('b')));
        QVERIFY(pinIdentityKey(pins, "7", keyOf('a')));
        QVERIFY(!pinIdentityKey(pins, "7", keyOf('c')));
        QCOMPARE(pins, QJsonObject({{"7", keyOf('a')}, {"8", keyOf('b')}}));

        // A numeric uid and an entry that is no object both read as an empty string, and the
        // repeated "1" collapses, so four entries give a set of two.
        const QJsonArray entries{QJsonObject{{"uid", "1"}}, QJsonObject{{"uid", 2}}, 3, QJsonObject{{"uid", "1"}}};
        QCOMPARE(uidSet(entries), QSet<QString>({"1", ""}));
    }

    // Without a session a refresh starts no request and reports no failure.
    void signedOutListsAreEmpty()
    {
        ChatClient signedOut;
        QSignalSpy failed(&signedOut, &ChatClient::failed);
        signedOut.refreshGroups();
        QVERIFY(signedOut.groups().isEmpty());
        QVERIFY(signedOut.groupInvites().isEmpty());
        QVERIFY(!ChatClientProbe::groupsInFlight(signedOut));
        QCOMPARE(failed.size(), 0);
    }
};

// The generated .moc is included after this because the Q_OBJECT class is defined in this source
// file.
QTEST_MAIN(GroupListTest)
#include "tst_groupslist.moc"
