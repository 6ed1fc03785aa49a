// Friend search and friend requests end to end on a current server: Alice, Bob,
// Carol and Dave, each a real client against the local chat server over TLS.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// The first activity row of this peer and direction, or an empty object.
QJsonObject activityRow(ChatClient& client, const QString& peer, const QString& direction)
{
    for (const QJsonValue& value : client.friendActivityRows()) {
        const QJsonObject row = value.toObject();
        if (row.value("peer").toObject().value("uid").toString() == peer
            && row.value("direction").toString() == direction)
            return row;
    }
    // An empty object reads as empty strings, so callers can compare a field straight away and
    // keep polling until the row turns up.
    return {};
}

// Polls the contacts until the condition holds.
bool pollUntil(ChatClient& client, const std::function<bool()>& condition)
{
    // The condition is tested before the first poll, so a state already reached costs no request.
    // The outcome of a poll is not looked at: a failed one is simply followed by another try,
    // until 15 seconds have passed.
    return QTest::qWaitFor([&] {
        if (condition())
            return true;
        ClientTestbed::pollOnce(client);
        return false;
    }, 15000);
}

// The newest recorded request of this operation, or an empty object if there was none, so that
// last() is not called on an empty list.
QJsonObject lastRequest(LocalChatServer& server, const QString& op)
{
    const QList<LocalChatServer::Received> received = server.receivedFor(op);
    return received.isEmpty() ? QJsonObject() : received.last().request;
}

} // namespace

// One server and four accounts serve all slots, and later slots build on earlier ones.
// noteShownAndAcceptedWithRemark makes Alice and Bob friends, rejectionSendsNoRemark leaves Alice
// a row from Carol, and activityPages counts on both when it expects three rows. Moving or
// dropping a slot changes what the following ones find.
class FriendRequestsTest : public QObject {
    Q_OBJECT

private:
    // Comes before the clients so that it is destroyed after them; members go in reverse order.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    std::unique_ptr<ChatClient> dave;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString daveUid;

    // Rotating issues a new ticket and voids the owner's previous link, so a link from an earlier
    // call is dead afterwards. Gives an empty string when no link arrives within 15 seconds.
    QString shareLink(ChatClient& owner)
    {
        QSignalSpy ready(&owner, &ChatClient::shareReady);
        owner.rotateShare();
        return ready.wait(15000) ? ready.first().first().toString() : QString();
    }

private slots:
    // The clients are registered separately and not as friends, which is why the first search
    // expects the relationship "none".
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        bob = bed->registeredClient("bob");
        QVERIFY(bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        dave = bed->registeredClient("dave");
        QVERIFY(dave);
        aliceUid = alice->userId();
        bobUid = bob->userId();
        carolUid = carol->userId();
        daveUid = dave->userId();
    }

    void findByNameAndByLink()
    {
        QSignalSpy found(alice.get(), &ChatClient::friendFound);
        bed->server().clearReceived();
        alice->findFriend("bob");
        QVERIFY(found.wait(15000));
        // takeFirst empties the spy again, so after the next wait the first entry is the card of
        // the second search and not this one.
        QJsonObject card = found.takeFirst().first().toJsonObject();
        QCOMPARE(card.value("uid").toString(), bobUid);
        QCOMPARE(card.value("relationship").toString(), QString("none"));
        QCOMPARE(card.value("avatar").toString(), QString());
        QCOMPARE(lastRequest(bed->server(), "friend_find").value("identity").toString(), QString("bob"));
        // On this server a typed name goes out as friend_find with an identity; the older lookup
        // must stay unused.
        QVERIFY(bed->server().receivedFor("lookup").isEmpty());

        const QString link = shareLink(*bob);
        QVERIFY(link.startsWith(QString("velmor://127.0.0.1:%1/add/").arg(bed->server().port())));
        // What follows the last slash is the bare ticket the server holds for Bob.
        QCOMPARE(link.mid(link.lastIndexOf('/') + 1), bed->server().shareTicket(bobUid));
        alice->findFriend(link);
        QVERIFY(found.wait(15000));
        card = found.takeFirst().first().toJsonObject();
        QCOMPARE(card.value("uid").toString(), bobUid);
        const QJsonObject byTicket = lastRequest(bed->server(), "friend_find");
        QCOMPARE(byTicket.value("ticket").toString(), bed->server().shareTicket(bobUid));
        // For a link the request carries the ticket in place of an identity, never both.
        QVERIFY(!byTicket.contains("identity"));

        QSignalSpy preview(alice.get(), &ChatClient::friendLinkPreview);
        // A preview reports through its own signal, with Bob's uid and name as the second and
        // third arguments.
        alice->previewFriendLink(link);
        QVERIFY(preview.wait(15000));
        QCOMPARE(preview.first().at(1).toString(), bobUid);
        QCOMPARE(preview.first().at(2).toString(), QString("bob"));
    }

    // The limit counts UTF-8 bytes, not characters. U+597D takes three bytes: 170 of them and "ab"
    // make 512 and pass, while 171 make 513 and are refused, although 171 characters look far from
    // the limit.
    void noteLimits_data()
    {
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("sent");
        QTest::newRow("512 bytes") << QString(512, 'n') << true;
        QTest::newRow("513 bytes") << QString(513, 'n') << false;
        QTest::newRow("170 three-byte characters and two bytes") << (QString(170, QChar(0x597D)) + "ab") << true;
        QTest::newRow("171 three-byte characters") << QString(171, QChar(0x597D)) << false;
        QTest::newRow("no note") << QString() << true;
    }

    void noteLimits()
    {
        QFETCH(QString, note);
        QFETCH(bool, sent);
        bed->server().clearReceived();
        QSignalSpy failed(dave.get(), &ChatClient::failed);
        QSignalSpy result(dave.get(), &ChatClient::friendRequestResult);
        // The context is passed on purpose with a source that takes none; the request checked
        // below must not contain it.
        dave->submitFriendRequest("carol", note, "search", "ignored context");
        if (!sent) {
            // Checked without waiting: a note that is too long is refused inside the call, before
            // even the lookup of the account goes out.
            QVERIFY(reported(failed, "申请附言最多 512 个 UTF-8 字节。"));
            QVERIFY(bed->server().receivedFor("lookup").isEmpty());
            return;
        }
        QVERIFY(result.wait(15000));
        QCOMPARE(result.first().at(0).toString(), QString("sent"));
        // "carol" was typed as a name; the result names the account it was resolved to.
        QCOMPARE(result.first().at(1).toString(), carolUid);
        const QJsonObject request = lastRequest(bed->server(), "request");
        QCOMPARE(request.value("source").toString(), QString("search"));
        QVERIFY(!request.contains("context"));
        QCOMPARE(request.value("activity"), QJsonValue(true));
        // A message id and an encrypted box accompany the request exactly when there is a note.
        // Without one, neither key may be there.
        QCOMPARE(request.contains("id"), !note.isEmpty());
        QCOMPARE(request.contains("box") || request.contains("boxes"), !note.isEmpty());
        // The note never travels in the clear.
        QVERIFY(note.isEmpty() || !bed->server().receivedFor("request").last().request.contains("text"));
        // Reads the note back on Carol's side, where it must equal what Dave typed. For an empty
        // note the row must have no "note" key, rather than an empty one.
        QVERIFY(pollUntil(*carol, [&] {
            return activityRow(*carol, daveUid, "in").value("note").toString() == note
                && (!note.isEmpty() || !activityRow(*carol, daveUid, "in").contains("note"));
        }));
    }

    void noteShownAndAcceptedWithRemark()
    {
        // 128 characters of three bytes each, well below the limit of 512 bytes.
        const QString note = QString(128, QChar(0x4F60));  // 384 bytes
        QSignalSpy result(alice.get(), &ChatClient::friendRequestResult);
        alice->submitFriendRequest("bob", note, "search", QString());
        QVERIFY(result.wait(15000));
        QVERIFY(pollUntil(*bob, [&] { return !activityRow(*bob, aliceUid, "in").isEmpty(); }));
        const QJsonObject row = activityRow(*bob, aliceUid, "in");
        QCOMPARE(row.value("note").toString(), note);
        QCOMPARE(row.value("status").toString(), QString("pending"));
        QCOMPARE(row.value("source").toString(), QString("search"));
        // The row carries the readable note alone; the form it travelled in must not reach the
        // interface.
        QVERIFY(!row.contains("noteWire"));
        QCOMPARE(row.value("peer").toObject().value("avatar").toString(), QString());
        QVERIFY(!row.value("peer").toObject().contains("avatarHash"));
        // The same note has to appear in friendRequests as well, which is a list apart from the
        // activity rows, and again without its wire form.
        QVERIFY(pollUntil(*bob, [&] {
            for (const QJsonValue& request : bob->friendRequests()) {
                if (request.toObject().value("uid").toString() == aliceUid)
                    return request.toObject().value("note").toString() == note
                        && !request.toObject().contains("noteWire");
            }
            return false;
        }));

        QSignalSpy decided(bob.get(), &ChatClient::friendRequestResult);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        // An unknown id fails at once, without a reply to wait for. It must not give a result
        // either: the first entry in decided below is already the real acceptance.
        bob->decideFriendRequest("no such id", true, QString());
        QVERIFY(reported(failed, "好友申请已变更，请刷新后重试。"));
        bob->decideFriendRequest(row.value("id").toString(), true, QStringLiteral("同事 Alice"));
        QVERIFY(decided.wait(15000));
        QCOMPARE(decided.first().at(0).toString(), QString("accepted"));
        QCOMPARE(decided.first().at(1).toString(), aliceUid);
        const QJsonObject accept = lastRequest(bed->server(), "accept");
        // The row's id goes back to the server as requestId, and the remark travels in the same
        // accept request.
        QCOMPARE(accept.value("requestId").toString(), row.value("id").toString());
        QCOMPARE(accept.value("remark").toString(), QStringLiteral("同事 Alice"));
        QVERIFY(pollUntil(*bob, [&] {
            for (const QJsonValue& entry : bob->friends()) {
                if (entry.toObject().value("uid").toString() == aliceUid)
                    return entry.toObject().value("remark").toString() == QStringLiteral("同事 Alice");
            }
            return false;
        }));
        // Accepting does not remove the row: it stays in the activity, and its status moves from
        // pending to accepted.
        QVERIFY(pollUntil(*bob, [&] {
            return activityRow(*bob, aliceUid, "in").value("status").toString() == QLatin1String("accepted");
        }));
    }

    void rejectionSendsNoRemark()
    {
        QSignalSpy result(carol.get(), &ChatClient::friendRequestResult);
        carol->submitFriendRequest("alice", QString(), "search", QString());
        QVERIFY(result.wait(15000));
        // Waits for the row before deciding, as its id is read from it; without the row the id
        // would be an empty string.
        QVERIFY(pollUntil(*alice, [&] {
            return activityRow(*alice, carolUid, "in").value("status").toString() == QLatin1String("pending");
        }));
        QSignalSpy decided(alice.get(), &ChatClient::friendRequestResult);
        // A remark is handed over together with the refusal to show that it is left out of the
        // reject request.
        alice->decideFriendRequest(activityRow(*alice, carolUid, "in").value("id").toString(), false, "no remark");
        QVERIFY(decided.wait(15000));
        // The client reports a refusal as "ignored", although the operation sent is "reject".
        QCOMPARE(decided.first().at(0).toString(), QString("ignored"));
        const QJsonObject reject = lastRequest(bed->server(), "reject");
        QVERIFY(!reject.contains("remark"));
        QVERIFY(reject.contains("requestId"));
        QVERIFY(!bed->server().account(aliceUid)->friends.contains(carolUid));
    }

    void sourcesAndContext()
    {
        // A link's ticket is the context of "share"; a new ticket voids the old link.
        const QString first = shareLink(*carol);
        const QString second = shareLink(*carol);
        QVERIFY(!first.isEmpty() && first != second);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        QSignalSpy result(bob.get(), &ChatClient::friendRequestResult);
        // The voided link is used to find the account here, so the search itself fails.
        bob->submitFriendRequest(first, QString(), "share", QString());
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "未找到该账号"), 15000);
        // Now Carol is found by name and the voided link is just the stated source. The account
        // exists, so the error is about the source instead.
        bob->submitFriendRequest("carol", QString(), "share", first);
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "申请来源已失效，请重新查找该账号。"), 15000);
        bob->submitFriendRequest(second, "via link", "share", QString());
        QVERIFY(result.wait(15000));
        // No context was passed: the client took the ticket out of the link that named the account
        // and sent that.
        QCOMPARE(lastRequest(bed->server(), "request").value("context").toString(),
                 bed->server().shareTicket(carolUid));

        // "group" sends its context unchanged; the server wants a group both are in.
        failed.clear();
        bob->submitFriendRequest("dave", QString(), "group", "g-none");
        // The spy was cleared first because the same message is already in it from the share case;
        // otherwise this would pass before the server had answered.
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "申请来源已失效，请重新查找该账号。"), 15000);
        QCOMPARE(lastRequest(bed->server(), "request").value("context").toString(), QString("g-none"));

        failed.clear();
        bed->server().clearReceived();
        bob->submitFriendRequest("velmor://elsewhere:1/add/" + QString(45, '1'), QString(), "search", QString());
        // Reported inside the call: a link of another server is refused without sending anything
        // at all.
        QVERIFY(reported(failed, "分享链接无效或属于另一台服务器。"));
        QVERIFY(bed->server().received().isEmpty());
    }

    void removeAndRemark()
    {
        // Dave becomes Carol's sole friend, as Alice refused her and Bob's request is still open.
        // That is why the first entry of her list can be read as Dave below.
        QVERIFY(bed->makeFriends(*carol, *dave));
        carol->setRemark(daveUid, "D");
        QVERIFY(pollUntil(*carol, [&] {
            // The list is checked for being empty first, since first() must not be called on an
            // empty array.
            return !carol->friends().isEmpty() && carol->friends().first().toObject().value("remark") == "D";
        }));
        carol->deleteFriend(daveUid);
        QVERIFY(pollUntil(*carol, [&] { return !listsUid(carol->friends(), daveUid); }));
        // Carol removed Dave, but this looks at Dave's account: the friendship has to end on both
        // sides.
        QVERIFY(!bed->server().account(daveUid)->friends.contains(carolUid));
    }

    void activityPages()
    {
        // With one row to a page, the client has to follow the pages to the end to collect all of
        // Alice's rows.
        bed->server().setActivityPageSize(1);
        const qsizetype before = bed->server().receivedFor("friend_activity").size();
        QSignalSpy result(dave.get(), &ChatClient::friendRequestResult);
        dave->submitFriendRequest("alice", "page three", "search", QString());
        QVERIFY(result.wait(15000));
        QVERIFY(pollUntil(*alice, [&] { return activityRow(*alice, daveUid, "in").value("note") == "page three"; }));
        // Alice has three rows now (Bob out, Carol in, Dave in), one per page.
        QVERIFY(bed->server().receivedFor("friend_activity").size() - before >= 3);
        // The rows of the separate pages must be joined, not replaced by the last page.
        QCOMPARE(alice->friendActivityRows().size(), 3);
        bed->server().setActivityPageSize(50);
    }

    void staleActivityIsNotStored()
    {
        // Every page answers with another revision than the one announced.
        const LocalChatServer::Handler original = bed->server().handler("friend_activity");
        bed->server().setHandler("friend_activity", [original](const QJsonObject& r, const QString& uid) {
            QJsonObject reply = original(r, uid);
            // Adding 1000 keeps the revision of a page away from the one the contacts announce,
            // however often Bob asks.
            reply.insert("revision", reply.value("revision").toInteger() + 1000);
            return reply;
        });
        const QJsonValue stored = ChatClientProbe::store(*bob).value("friendActivity");
        // Other clients load their activity through the same handler, so Bob's requests are told
        // apart by his token. Each match adds one to the count.
        const auto bobsLoads = [&] {
            qsizetype count = 0;
            for (const LocalChatServer::Received& received : bed->server().receivedFor("friend_activity"))
                count += received.request.value("token").toString() == ChatClientProbe::token(*bob);
            return count;
        };
        const qsizetype before = bobsLoads();
        QSignalSpy result(dave.get(), &ChatClient::friendRequestResult);
        dave->submitFriendRequest("bob", QString(), "search", QString());
        QVERIFY(result.wait(15000));
        // Bob has heard of the new revision and asked for its rows at least twice.
        QVERIFY(pollUntil(*bob, [&] {
            // Bob knows the server's current revision although its rows were refused. "More than
            // before + 1" means at least two new loads, so he asked again after the first
            // mismatch.
            return ChatClientProbe::friendRevision(*bob) == bed->server().account(bobUid)->friendRevision
                && bobsLoads() > before + 1;
        }));
        // The refused pages must leave the saved activity exactly as it was.
        QCOMPARE(ChatClientProbe::store(*bob).value("friendActivity"), stored);
        // Rows of an older revision are not shown.
        QVERIFY(bob->friendActivityRows().isEmpty());
        bed->server().setHandler("friend_activity", original);
        // Once page and announcement agree again, ordinary polling brings Dave's row: the refusals
        // did not make the client give up.
        QVERIFY(pollUntil(*bob, [&] { return !activityRow(*bob, daveUid, "in").isEmpty(); }));
    }
};

QTEST_GUILESS_MAIN(FriendRequestsTest)
#include "tst_friendsrequests.moc"
