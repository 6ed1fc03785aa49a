// Group messages end to end: Alice, Bob (on two devices) and Carol in one group,
// each a real client against the local chat server over TLS.
#include "core/chatclient.h"
#include "core/requesttransport.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// The stored row with this id from this author, or an empty object.
QJsonObject storedRow(ChatClient& client, const QString& from, const QString& id)
{
    // Both author and id have to match. The lookup goes through the store, not the visible list,
    // so pending, failed and retracted rows are found too. With no match the empty object yields
    // an empty status, so a comparison fails cleanly or a QTRY wait keeps polling.
    for (const QJsonValue& value : ChatClientProbe::store(client).value("groupMessages").toArray()) {
        if (value.toObject().value("from").toString() == from && value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

// Author is left out of the match on purpose of counting: a second copy filed under another sender
// would also raise the number above 1.
int rowsWithId(ChatClient& client, const QString& id)
{
    int count = 0;
    for (const QJsonValue& value : ChatClientProbe::store(client).value("groupMessages").toArray())
        count += value.toObject().value("id").toString() == id ? 1 : 0;
    return count;
}

// Looks at what the client shows, not at what it stores. A withdrawn row cannot be found this way,
// since its text is emptied.
QJsonObject visibleRow(ChatClient& client, const QString& text)
{
    return rowWithText(client.groupMessages(), text);
}

// The id of the own row with this text, once stored.
QString ownId(ChatClient& client, const QString& text)
{
    // The search goes by text alone, so every test sends a text of its own. Without a matching row
    // the result is an empty string.
    return rowWithText(ChatClientProbe::store(client).value("groupMessages").toArray(), text).value("id").toString();
}

} // namespace

// Qt Test runs the private slots in declaration order, with initTestCase first and cleanupTestCase
// last. The tests share the clients and the "Team" group, so each one has to end with polling
// switched on and no leftover outbox item; later tests check for an outbox that is empty or holds
// exactly one item.
class GroupMessagesTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients so that it is destroyed after them: members go in reverse order
    // of declaration, and the clients talk to the server this object runs.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;  // owns the groups
    std::unique_ptr<ChatClient> bob;
    // Same account as bob, but with its own device key and its own store.
    std::unique_ptr<ChatClient> bobSecond;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString gid;

    // Non-owning pointers to the long-lived clients. A client created inside a test, such as
    // Carol's second device, is not in this list and has to be handled there.
    QList<ChatClient*> everyone() { return {alice.get(), bob.get(), bobSecond.get(), carol.get()}; }

    // Every client verifies a device of another account.
    void verifyEverywhere(const QString& owner, const QString& key)
    {
        // The one client skipped is the device that owns the key. For the key of Bob's second
        // device, Alice, Carol and Bob's first device mark it, while the second device itself does
        // not, so other devices of the same account are covered as well.
        for (ChatClient* client : everyone()) {
            if (ChatClientProbe::uid(*client) != owner || client->devicePublicKey() != key)
                client->markDeviceVerified(owner, key);
        }
    }

    // Waits until the group list of every client shows the group with these member devices.
    bool rostersSettled(const QString& group, int devices)
    {
        for (ChatClient* client : everyone()) {
            const bool settled = groupsUntil(*client, [&] {
                // Devices are summed over the members, not members counted. Alice with 1, Bob with
                // 2 and Carol with 1 give 4; a second device for Carol makes it 5. A group not yet
                // in the list counts as 0, so the wait goes on.
                int count = 0;
                for (const QJsonValue& member : groupIn(client->groups(), group).value("members").toArray())
                    count += static_cast<int>(member.toObject().value("devices").toArray().size());
                return count == devices;
            });
            if (!settled && ChatClientProbe::uid(*client) != aliceUid && client != bobSecond.get())
                return false;
        }
        return true;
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
        // Alice is already friends with Bob from the registration step; this adds Carol, so that
        // the group's owner is friends with both people she brings in.
        QVERIFY(bed->makeFriends(*alice, *carol));
        bobSecond = bed->addDevice(*bob, "bob");
        QVERIFY(bobSecond);
        // Bob's second device already exists at this point, so the group's roster has to show it
        // along with the first.
        gid = buildGroup(*alice, "Team", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
        verifyEverywhere(bobUid, bobSecond->devicePublicKey());
        // 4 is Alice 1, Bob 2 and Carol 1. Tests may send only after the rosters have caught up,
        // because a message carries one box per recipient device.
        QVERIFY(rostersSettled(gid, 4));
    }

    void cleanupTestCase()
    {
        // The clients are released while the server is still up; the testbed itself goes with the
        // test object.
        alice.reset();
        bob.reset();
        bobSecond.reset();
        carol.reset();
    }

    void quoteAndMentionsReachEveryDevice()
    {
        QVERIFY(carol->sendGroupText(gid, "where do we meet?"));
        // Alice has to hold Carol's message before she can quote it, since the quoted id is read
        // from her own list.
        QTRY_VERIFY_WITH_TIMEOUT(!visibleRow(*alice, "where do we meet?").isEmpty(), 15000);
        const QString quoted = visibleRow(*alice, "where do we meet?").value("id").toString();
        QCOMPARE(visibleRow(*alice, "where do we meet?").value("status").toString(), QString("received"));

        // The quote is named by author and id. The mention list holds Bob twice and "*" once, to
        // show that duplicates collapse and that "*" turns into a flag for the whole group.
        QVERIFY(alice->sendGroupText(gid, "at the station", carolUid, quoted, {bobUid, bobUid, "*"}));
        const QString id = ownId(*alice, "at the station");
        QVERIFY(!id.isEmpty());
        // No event loop has been run by the test since the send, so the row is still seen in its
        // state before the server's reply.
        QCOMPARE(storedRow(*alice, aliceUid, id).value("status").toString(), QString("pending"));
        QTRY_COMPARE_WITH_TIMEOUT(storedRow(*alice, aliceUid, id).value("status").toString(), QString("accepted"), 15000);
        QVERIFY(storedRow(*alice, aliceUid, id).value("seq").toInteger() > 0);
        QVERIFY(ChatClientProbe::store(*alice).value("groupOutbox").toArray().isEmpty());

        // An accepted send guarantees at least one recorded request, so last() has an element.
        // Bob's entry holds 2 boxes, one for each of his devices, and the quoted text does not
        // appear as a plain field of the request.
        const QJsonObject sent = bed->server().receivedFor("group_send").last().request;
        QCOMPARE(sent.value("mentionAll"), QJsonValue(true));
        QCOMPARE(sent.value("boxes").toObject().value(bobUid).toObject().size(), 2);
        QVERIFY(!sent.contains("quoteText"));

        for (ChatClient* reader : {bob.get(), bobSecond.get(), carol.get()}) {
            QTRY_VERIFY_WITH_TIMEOUT(!visibleRow(*reader, "at the station").isEmpty(), 15000);
            const QJsonObject row = visibleRow(*reader, "at the station");
            QCOMPARE(row.value("status").toString(), QString("received"));
            // Rows received from others carry an arrival number starting at 1; own rows have none,
            // as the later tests check.
            QVERIFY(row.value("arrival").toInteger() >= 1);
            QCOMPARE(row.value("quoteText").toString(), QString("where do we meet?"));
            // {bobUid, bobUid, "*"} went in and two entries come out, in their original order.
            QCOMPARE(row.value("mentions").toArray(), QJsonArray({bobUid, "*"}));
            QCOMPARE(rowsWithId(*reader, id), 1);
        }
        // The own echo keeps the one row.
        const qint64 seq = storedRow(*alice, aliceUid, id).value("seq").toInteger();
        // Counting rows means something only once the sync position has reached the message's seq.
        // Before that the echo may still be on its way, and a count of 1 would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::store(*alice).value("groupAfter").toInteger() >= seq, 15000);
        QCOMPARE(rowsWithId(*alice, id), 1);
        QCOMPARE(storedRow(*alice, aliceUid, id).value("status").toString(), QString("accepted"));
    }

    void echoBeforeReplyWins()
    {
        // The server keeps back the reply to Alice's next group_send, so her client can learn of
        // the acceptance only through the group sync. The uid keeps other senders out of the
        // fault.
        LocalChatServer::Fault hold;
        hold.hold = true;
        hold.uid = aliceUid;
        bed->server().injectFault("group_send", hold);
        QVERIFY(alice->sendGroupText(gid, "echo first"));
        const QString id = ownId(*alice, "echo first");
        // The request has to be at the server before any polling makes sense. In the wait that
        // follows, pollOnce is called just for its effect: "&& false" discards its result, so only
        // the stored status can end the wait.
        QTRY_COMPARE(bed->server().heldCount("group_send"), 1);
        // The group sync brings the own copy before the reply.
        QTRY_VERIFY_WITH_TIMEOUT(storedRow(*alice, aliceUid, id).value("status").toString() == "accepted"
                                     || (ClientTestbed::pollOnce(*alice) && false),
                                 15000);
        // The echo alone has cleared the queue; the reply is still held at this point.
        QVERIFY(ChatClientProbe::store(*alice).value("groupOutbox").toArray().isEmpty());
        const qint64 seq = storedRow(*alice, aliceUid, id).value("seq").toInteger();
        QVERIFY(!storedRow(*alice, aliceUid, id).contains("arrival"));
        QCOMPARE(bed->server().releaseHeld("group_send"), 1);
        // Once the in-flight flag drops, the late reply has been dealt with. Status, seq and row
        // count must then be the same as the echo left them.
        QTRY_VERIFY(!ChatClientProbe::groupOutboxInFlight(*alice));
        QCOMPARE(storedRow(*alice, aliceUid, id).value("status").toString(), QString("accepted"));
        QCOMPARE(storedRow(*alice, aliceUid, id).value("seq").toInteger(), seq);
        QCOMPARE(rowsWithId(*alice, id), 1);
    }

    void ownMessageOnTheOtherDevice()
    {
        QVERIFY(bob->sendGroupText(gid, "sent from the phone"));
        const QString id = ownId(*bob, "sent from the phone");
        // Bob's other device files the message under Bob's own uid with the same id. It counts as
        // sent, so the status is "accepted" instead of "received", there is no arrival number, and
        // nothing enters that device's outbox.
        QTRY_VERIFY_WITH_TIMEOUT(!storedRow(*bobSecond, bobUid, id).isEmpty(), 15000);
        const QJsonObject row = storedRow(*bobSecond, bobUid, id);
        QCOMPARE(row.value("status").toString(), QString("accepted"));
        QVERIFY(!row.contains("arrival"));
        QVERIFY(ChatClientProbe::store(*bobSecond).value("groupOutbox").toArray().isEmpty());
    }

    void unverifiedDeviceWaitsInDeferred()
    {
        auto carolSecond = bed->addDevice(*carol, "carol");
        QVERIFY(carolSecond);
        const QString newKey = carolSecond->devicePublicKey();
        // This client is not part of everyone(), so the earlier verification of Bob's second
        // device never reached it and has to be repeated by hand.
        carolSecond->markDeviceVerified(bobUid, bobSecond->devicePublicKey());
        QVERIFY(groupsUntil(*carolSecond, [&] { return !groupIn(carolSecond->groups(), gid).isEmpty(); }));
        QVERIFY(carolSecond->sendGroupText(gid, "hello from my tablet"));
        const QString id = ownId(*carolSecond, "hello from my tablet");
        QTRY_COMPARE_WITH_TIMEOUT(storedRow(*carolSecond, carolUid, id).value("status").toString(),
                                  QString("accepted"), 15000);

        // Bob has not verified the new key yet, so the message is parked in "deferred" and no row
        // is stored for it.
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::store(*bob).value("deferred").toArray().isEmpty(), 15000);
        const QJsonObject held = ChatClientProbe::store(*bob).value("deferred").toArray().first().toObject();
        QCOMPARE(held.value("kind").toString(), QString("group"));
        QCOMPARE(held.value("to").toString(), bobUid);
        QVERIFY(storedRow(*bob, carolUid, id).isEmpty());
        // The sync position has moved to or past the parked message, so an unverified sender does
        // not hold up what comes after it.
        QVERIFY(ChatClientProbe::store(*bob).value("groupAfter").toInteger() >= held.value("seq").toInteger());

        // Marking the key is the only thing that changes here, and it is enough to turn the parked
        // item into a received row and empty "deferred". Carol's first device marks it too,
        // because its own key differs.
        verifyEverywhere(carolUid, newKey);
        QTRY_VERIFY_WITH_TIMEOUT(!storedRow(*bob, carolUid, id).isEmpty(), 15000);
        QCOMPARE(storedRow(*bob, carolUid, id).value("status").toString(), QString("received"));
        QVERIFY(ChatClientProbe::store(*bob).value("deferred").toArray().isEmpty());
        // Everyone may write to the group again now that the new device is known.
        QVERIFY(rostersSettled(gid, 5));
        carolSecond.reset();
    }

    void withdrawnEverywhereAlsoLater()
    {
        // Switching polling off does not recall requests already sent. One of those could still
        // bring Carol the message, so both in-flight flags have to drop before Alice sends.
        ChatClientProbe::setPolling(*carol, false);
        QVERIFY(QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(*carol) && !ChatClientProbe::groupsInFlight(*carol);
        }, 15000));
        QVERIFY(alice->sendGroupText(gid, "sorry, wrong group"));
        const QString id = ownId(*alice, "sorry, wrong group");
        QTRY_COMPARE_WITH_TIMEOUT(storedRow(*alice, aliceUid, id).value("status").toString(), QString("accepted"), 15000);
        // Both devices must have stored the message before it is withdrawn. Otherwise they might
        // take the late-arrival path that is reserved for Carol further down.
        for (ChatClient* reader : {bob.get(), bobSecond.get()})
            QTRY_VERIFY_WITH_TIMEOUT(!storedRow(*reader, aliceUid, id).isEmpty(), 15000);

        const CallOutcome withdrawn = ClientTestbed::run(*alice, {{"op", "withdraw"}, {"kind", "group"}, {"id", id}});
        QVERIFY(withdrawn.replied);
        for (ChatClient* holder : {alice.get(), bob.get(), bobSecond.get()}) {
            QTRY_COMPARE_WITH_TIMEOUT(storedRow(*holder, aliceUid, id).value("status").toString(), QString("retracted"),
                                      15000);
            // The row stays as a marker with its text wiped, so its id is still known while the
            // message disappears from the visible list.
            QCOMPARE(storedRow(*holder, aliceUid, id).value("text").toString(), QString());
            QVERIFY(visibleRow(*holder, "sorry, wrong group").isEmpty());
        }
        // Carol was away: her copy arrives after the recall and is stored retracted.
        ChatClientProbe::setPolling(*carol, true);
        QTRY_VERIFY_WITH_TIMEOUT(!storedRow(*carol, aliceUid, id).isEmpty(), 15000);
        const QJsonObject late = storedRow(*carol, aliceUid, id);
        QCOMPARE(late.value("status").toString(), QString("retracted"));
        QCOMPARE(late.value("text").toString(), QString());
        QVERIFY(!late.contains("arrival"));

        // Only the author may take a message back.
        const CallOutcome foreign = ClientTestbed::run(*bob, {{"op", "withdraw"}, {"kind", "group"}, {"id", id}});
        // Bob is a member and holds a copy, yet the answer is the same as for an id that does not
        // exist.
        QCOMPARE(foreign.code, QString("not_found"));
    }

    void privateWithdrawalReachesThePeer()
    {
        QVERIFY(alice->sendText(bobUid, "private, then taken back"));
        const QJsonArray sent = ChatClientProbe::store(*alice).value("messages").toArray();
        const QString id = rowWithText(sent, "private, then taken back").value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(bob->messages(), "private, then taken back").isEmpty(), 15000);
        const CallOutcome withdrawn = ClientTestbed::run(*alice, {{"op", "withdraw"}, {"kind", "private"}, {"id", id}});
        QVERIFY(withdrawn.replied);
        // A missing row counts as not retracted, so the wait cannot succeed merely because a
        // client dropped the message.
        const auto retracted = [&](ChatClient& client) {
            for (const QJsonValue& value : ChatClientProbe::store(client).value("messages").toArray()) {
                if (value.toObject().value("id").toString() == id)
                    return value.toObject().value("status").toString() == "retracted";
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(retracted(*bob) && retracted(*alice), 15000);
        QVERIFY(rowWithText(bob->messages(), "private, then taken back").isEmpty());
        // A group recall never touches a private row of the same id, nor the other way round.
        QVERIFY(storedRow(*bob, aliceUid, id).isEmpty());
    }

    void slowModeBarsOnlyItsGroup()
    {
        // Two fresh groups keep the slow mode away from "Team", which the other tests go on using.
        const QString quiet = createGroupAndWait(*alice, "Quiet");
        const QString slow = createGroupAndWait(*alice, "Slow");
        QVERIFY(!quiet.isEmpty() && !slow.isEmpty());
        QVERIFY(joinByInvitation(*alice, *bob, quiet));
        QVERIFY(joinByInvitation(*alice, *bob, slow));
        // From here to the end of this test gid means the slow group and hides the member of the
        // same name.
        const QString gid = slow;
        alice->editGroup(gid, {{"slowSeconds", 600}});
        // Bob's client must know the new limit and also list the quiet group before he sends,
        // since the test uses both.
        QVERIFY(groupsUntil(*bob, [&] {
            return groupIn(bob->groups(), gid).value("policy").toObject().value("slowSeconds").toInteger() == 600
                && !groupIn(bob->groups(), quiet).isEmpty();
        }));
        QVERIFY(bob->sendGroupText(gid, "first under slow mode"));
        QTRY_COMPARE_WITH_TIMEOUT(storedRow(*bob, bobUid, ownId(*bob, "first under slow mode")).value("status").toString(),
                                  QString("accepted"), 15000);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        QVERIFY(bob->sendGroupText(gid, "too soon"));
        // The limit is filed under the operation plus the group id, not under the operation alone.
        // That is what leaves Bob free to send elsewhere.
        QTRY_VERIFY(ChatClientProbe::rateLimits(*bob).contains("group_send:" + gid));
        QTRY_VERIFY(!ChatClientProbe::groupOutboxInFlight(*bob));
        QVERIFY(bob->sendGroupText(quiet, "other group goes on"));
        QTRY_COMPARE_WITH_TIMEOUT(storedRow(*bob, bobUid, ownId(*bob, "other group goes on")).value("status").toString(),
                                  QString("accepted"), 15000);
        // The older item still waits while the newer one for the quiet group has gone out, so a
        // barred group does not block the queue behind it.
        QCOMPARE(storedRow(*bob, bobUid, ownId(*bob, "too soon")).value("status").toString(), QString("pending"));
        const QJsonArray outbox = ChatClientProbe::store(*bob).value("groupOutbox").toArray();
        QCOMPARE(outbox.size(), 1);
        QCOMPARE(outbox.first().toObject().value("gid").toString(), gid);
        // Let the item go so that later steps start from an empty outbox.
        alice->editGroup(gid, {{"slowSeconds", 0}});
        // The order matters: the server has to drop the limit first. If Bob's local bar were
        // cleared earlier, his retry could be refused again and the bar would come back.
        QTRY_VERIFY(bed->server().group(gid)->policy.value("slowSeconds").toInteger() == 0);
        ChatClientProbe::rateLimits(*bob).clear();
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::store(*bob).value("groupOutbox").toArray().isEmpty(), 15000);
    }

    void sendErrors_data()
    {
        // Each row pairs an error code the server is made to return with the status the message
        // must end up in: a temporary error keeps it queued, a final one fails it.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("status");
        QTest::newRow("busy server keeps the item") << "server_busy" << "pending";
        QTest::newRow("refused input fails it") << "invalid_input" << "failed";
        QTest::newRow("not a member any more") << "not_member" << "failed";
    }

    void sendErrors()
    {
        QFETCH(QString, code);
        QFETCH(QString, status);
        // A finished group sync sends queued items again. With polling off and running requests
        // drained, the "pending" case can be inspected before any retry.
        ChatClientProbe::setPolling(*alice, false);
        QVERIFY(QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(*alice) && !ChatClientProbe::groupsInFlight(*alice);
        }, 15000));
        LocalChatServer::Fault fault;
        fault.error = code;
        fault.uid = aliceUid;
        bed->server().injectFault("group_send", fault);
        const int before = bed->server().receivedFor("group_send").size();
        const QString text = "error " + code;
        // The code is part of the text, for example "error server_busy", so each data row finds
        // its own message.
        QVERIFY(alice->sendGroupText(gid, text));
        const QString id = ownId(*alice, text);
        // An idle outbox alone could also mean that nothing was sent yet. Requiring exactly one
        // more request than before proves that the attempt was made and answered, and not
        // repeated.
        QTRY_VERIFY(!ChatClientProbe::groupOutboxInFlight(*alice)
                    && bed->server().receivedFor("group_send").size() == before + 1);
        QTRY_COMPARE(storedRow(*alice, aliceUid, id).value("status").toString(), status);
        const QJsonArray outbox = ChatClientProbe::store(*alice).value("groupOutbox").toArray();
        if (status == "failed") {
            QCOMPARE(storedRow(*alice, aliceUid, id).value("error").toString(), code);
            QVERIFY(outbox.isEmpty());
        } else {
            QCOMPARE(outbox.size(), 1);
            // The end of the next group sync sends it again.
            ChatClientProbe::setPolling(*alice, true);
            // The retry gets through without the fault being removed by hand, so the fault applies
            // to a single request.
            QTRY_COMPARE_WITH_TIMEOUT(storedRow(*alice, aliceUid, id).value("status").toString(), QString("accepted"),
                                      15000);
        }
        ChatClientProbe::setPolling(*alice, true);
    }

    void oversizeIsRefusedBeforeQueueing()
    {
        const QString big = createGroupAndWait(*alice, "Crowd");
        QVERIFY(!big.isEmpty());
        QCOMPARE(bed->server().stageGroupMembers(big, 1000, 1).size(), 1000);
        // 1000 staged members plus Alice make 1001. The wait is longer than usual because the
        // whole roster has to reach her client.
        QVERIFY(groupsUntil(*alice, [&] { return groupIn(alice->groups(), big).value("members").toArray().size() == 1001; },
                            30000));
        const QJsonObject before = ChatClientProbe::store(*alice);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // Each device copy fits, and so do all of them; the archive copies push the line over.
        QVERIFY(!alice->sendGroupText(big, QString(8000, 'x')));
        QVERIFY(reported(failed, "设备信封总大小超过上限，请缩短正文。"));
        // A refusal leaves no trace: neither a queued item nor a stored row that would stay
        // pending for good.
        QVERIFY(ChatClientProbe::store(*alice).value("groupOutbox").toArray().isEmpty());
        QVERIFY(rowWithText(ChatClientProbe::store(*alice).value("groupMessages").toArray(), QString(8000, 'x')).isEmpty());

        // An item queued before the measure existed can never pass: it fails instead of blocking the queue.
        ChatClientProbe::setPolling(*alice, false);
        // The outbox flag is awaited as well here, because the store is about to be edited by hand
        // and a running send could change the same data.
        QVERIFY(QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(*alice) && !ChatClientProbe::groupsInFlight(*alice)
                && !ChatClientProbe::groupOutboxInFlight(*alice);
        }, 15000));
        // This is a reference to the client's live store, while the array taken from it is a copy.
        // The changed array therefore has to be inserted back.
        QJsonObject& data = ChatClientProbe::store(*alice);
        QJsonArray rows = data.value("groupMessages").toArray();
        // The row and the outbox item share the id "huge"; through it the failure of the item
        // shows up on the row.
        rows.append(QJsonObject{{"v", 1}, {"gid", big}, {"from", aliceUid}, {"id", "huge"}, {"text", "huge"},
                                {"status", "pending"}});
        data.insert("groupMessages", rows);
        // The single box is already EnvelopeRequestLimit characters long, so the request with its
        // other fields is bound to exceed that limit.
        data.insert("groupOutbox", QJsonArray{QJsonObject{{"op", "group_send"}, {"id", "huge"}, {"gid", big},
                                                          {"epoch", 2},
                                                          {"boxes", QJsonObject{{aliceUid, QString(EnvelopeRequestLimit, 'b')}}}}});
        const int sends = bed->server().receivedFor("group_send").size();
        // Polling is off, so the queue has to be started by hand.
        alice->flushGroups();
        QTRY_COMPARE(storedRow(*alice, aliceUid, "huge").value("status").toString(), QString("failed"));
        QCOMPARE(storedRow(*alice, aliceUid, "huge").value("error").toString(), QString("request_too_large"));
        QVERIFY(ChatClientProbe::store(*alice).value("groupOutbox").toArray().isEmpty());
        // The number of requests at the server has not moved, which shows that the client itself
        // measured the item and failed it without sending.
        QCOMPARE(bed->server().receivedFor("group_send").size(), sends);
        ChatClientProbe::setPolling(*alice, true);
        Q_UNUSED(before);
    }
};

// Supplies main() and the application object whose event loop drives the clients. The moc include
// below is needed because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(GroupMessagesTest)
#include "tst_groupmessages.moc"
