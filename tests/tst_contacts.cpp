/*
 * Two registered clients, Alice and Bob, talk to a test server whose state and replies the tests
 * steer directly, and the outcome is read back from the clients' own stores and lists. QTest runs
 * init() before each test and each data row, so accounts, pins and request counts start afresh.
 * Most tests make the two friends, change something on the server or hold back a reply, trigger a
 * contacts poll and wait for its chain to end before comparing. They cover key pinning, stale
 * replies, blocking, poll order, malformed replies and calls without a session.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/textarchive.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"

#include <QSignalSpy>
#include <QTest>

class ContactsTest : public QObject {
    Q_OBJECT

private:
    // Declared ahead of the clients because members are destroyed in reverse order, so both
    // clients are gone before the server they talk to.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;

    // Asks for the contacts and waits until the whole poll chain it starts has ended.
    void pollContacts(ChatClient& client)
    {
        // A chain already running would blur the count taken next, so it is drained first. A
        // failing check returns from this helper alone; the calling test goes on, though it is
        // already marked as failed.
        QTRY_VERIFY(!ChatClientProbe::pollsUnderWay(client));
        const int before = bed->server().receivedFor("contacts").size();
        client.refresh();
        QTRY_VERIFY(!ChatClientProbe::pollsUnderWay(client));
        // Exactly one new request: a second would mean the reply was dropped and the contacts were
        // asked for again.
        QCOMPARE(bed->server().receivedFor("contacts").size(), before + 1);
        QVERIFY(ChatClientProbe::contactsLoaded(client));
    }

    // Plants Bob's request on the server and carries it through to a friendship known on both
    // sides. Alice has to poll before she accepts, since that is how the request reaches her list.
    // Bob polls last to learn of her acceptance, as nothing else refreshes him here.
    void makeFriends()
    {
        bed->server().makeFriendRequest(bobUid, aliceUid);
        pollContacts(*alice);
        QVERIFY(listsUid(alice->friendRequests(), bobUid));
        alice->acceptFriend(bobUid);
        QTRY_VERIFY(listsUid(alice->friends(), bobUid));
        pollContacts(*bob);
        QVERIFY(listsUid(bob->friends(), aliceUid));
    }

private slots:
    void init()
    {
        // The new testbed is built before the assignment destroys the one left from the previous
        // test; that one's clients were already released in cleanup().
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        bob = bed->registeredClient("bob");
        QVERIFY(bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        // Only the tests poll: every request and failure counted here is one a test caused.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*bob));
    }

    void cleanup()
    {
        alice.reset();
        bob.reset();
    }

    // Pins are an object in the store that maps a uid to an identity key. Each side's pin is
    // compared with the server's account record, so both directions of the friendship are covered.
    void friendsWithPinnedKeys()
    {
        makeFriends();
        const QString bobKey = bed->server().account(bobUid)->identityKey;
        QCOMPARE(ChatClientProbe::store(*alice).value("pins").toObject().value(bobUid).toString(), bobKey);
        QCOMPARE(ChatClientProbe::store(*bob).value("pins").toObject().value(aliceUid).toString(),
                 bed->server().account(aliceUid)->identityKey);
        const QJsonObject entry = alice->friends().first().toObject();
        // The whole array is compared, so a second device in Bob's entry would fail as surely as a
        // missing one.
        QCOMPARE(entry.value("devices").toArray(), QJsonArray{bobKey});
        QCOMPARE(entry.value("recoveryKey").toString(), bed->server().account(bobUid)->recoveryKey);
        QVERIFY(alice->friendRequests().isEmpty());
    }

    void changedKeyIsRefused()
    {
        makeFriends();
        const QString bobKey = bed->server().account(bobUid)->identityKey;
        const QJsonObject before = ChatClientProbe::store(*alice);
        bed->server().replaceIdentityKey(bobUid, keyOf('z'));
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // Refused at every poll: the pinned key is never replaced by the server's word.
        for (int poll = 1; poll <= 2; ++poll) {
            alice->refresh();
            QTRY_VERIFY(!ChatClientProbe::pollsUnderWay(*alice));
            // The failure has to be reported anew at each poll: one signal after the first, two
            // after the second. Reporting it just once would fail in the second round.
            QCOMPARE(failed.size(), poll);
            QCOMPARE(failed.last().first().toString(), QString("联系人公钥无效或发生变化，请核对设备身份。"));
            QCOMPARE(ChatClientProbe::store(*alice), before);
        }
        // What Alice sends is still sealed to the key she pinned, which Bob's device opens.
        QVERIFY(alice->sendText(bobUid, "for the pinned key"));
        // An empty outbox is the sign that the message has gone out, so the last "send" request on
        // the server can then be taken as this one.
        QTRY_VERIFY(ChatClientProbe::store(*alice).value("outbox").toArray().isEmpty());
        const QJsonObject sent = bed->server().receivedFor("send").last().request;
        // Only the server's record of Bob's key was replaced; his client still holds its original
        // secret. A box sealed to the replacement key would not open with it, so reading the text
        // proves which key was used.
        const QJsonObject opened = openBox(sent.value("box").toString(), base64Field(alice->devicePublicKey()),
                                           ChatClientProbe::deviceSecret(*bob));
        QCOMPARE(opened.value("text").toString(), QString("for the pinned key"));
        QCOMPARE(ChatClientProbe::store(*alice).value("pins").toObject().value(bobUid).toString(), bobKey);
    }

    void staleReplyIsDroppedAndPolledAgain()
    {
        // The reply is worked out at once and lists no request; it arrives after the contacts changed.
        bed->server().holdReplies("contacts");
        const int before = bed->server().receivedFor("contacts").size();
        alice->refresh();
        // The server must have worked out its reply before the friend request is made. Without
        // this wait the reply could already list Bob, and the test would pass without anything
        // being dropped.
        QTRY_COMPARE(bed->server().heldCount("contacts"), 1);
        bed->server().makeFriendRequest(bobUid, aliceUid);
        alice->invalidateContacts();
        QVERIFY(!ChatClientProbe::contactsLoaded(*alice));
        bed->server().releaseReplies("contacts");
        // With the tick stopped, only the dropped reply asks again.
        QTRY_COMPARE(bed->server().receivedFor("contacts").size(), before + 2);
        QTRY_VERIFY(ChatClientProbe::contactsLoaded(*alice) && !ChatClientProbe::pollsUnderWay(*alice));
        QVERIFY(listsUid(alice->friendRequests(), bobUid));
        // Counted again once the chain has ended: the held request and one repeat make before + 2,
        // so dropping a reply must not lead to a loop of further requests.
        QCOMPARE(bed->server().receivedFor("contacts").size(), before + 2);
    }

    void replyAskedBeforeABlockIsDropped_data()
    {
        QTest::addColumn<bool>("blocking");
        QTest::newRow("block") << true;
        QTest::newRow("unblock") << false;
    }

    void replyAskedBeforeABlockIsDropped()
    {
        QFETCH(bool, blocking);
        makeFriends();
        if (!blocking) {
            // The unblock row needs Bob blocked first. The poll chain this sets off has to finish
            // before replies are held, or its request would be mixed up with the one under test.
            alice->blockUser(bobUid);
            QTRY_VERIFY(listsUid(alice->blocked(), bobUid) && ChatClientProbe::contactsLoaded(*alice)
                        && !ChatClientProbe::pollsUnderWay(*alice));
        }
        // Worked out before the change: it still shows Bob as the change is about to leave him.
        bed->server().holdReplies("contacts");
        const int before = bed->server().receivedFor("contacts").size();
        alice->refresh();
        QTRY_COMPARE(bed->server().heldCount("contacts"), 1);
        const quint64 revision = ChatClientProbe::contactsRevision(*alice);
        if (blocking)
            alice->blockUser(bobUid);
        else
            alice->unblockUser(bobUid);
        // A higher revision shows that the client has taken in the change while the older reply is
        // still held. Releasing the reply sooner would let it arrive before there was anything to
        // make it stale.
        QTRY_VERIFY(ChatClientProbe::contactsRevision(*alice) > revision);
        QCOMPARE(bed->server().account(aliceUid)->blocked.contains(bobUid), blocking);

        bed->server().releaseReplies("contacts");
        QTRY_COMPARE(bed->server().receivedFor("contacts").size(), before + 2);
        QTRY_VERIFY(ChatClientProbe::contactsLoaded(*alice) && !ChatClientProbe::pollsUnderWay(*alice));
        QCOMPARE(listsUid(alice->blocked(), bobUid), blocking);
        // Holds for both rows: blocking ends the friendship, and unblocking does not bring it
        // back.
        QVERIFY(!listsUid(alice->friends(), bobUid));
    }

    void blockAndUnblock()
    {
        makeFriends();
        // Two pending messages and a queued item for Bob; someone else's item waits for its attachment.
        QJsonObject staged = ChatClientProbe::store(*alice);
        // m1 is pending and queued, m2 is pending with no outbox item, m3 is already accepted and
        // m4 goes to someone else. After the block m1 and m2 must be failed and the other two
        // untouched, so the outcome depends on recipient and status, not on being queued.
        staged.insert("messages", QJsonArray{QJsonObject{{"id", "m1"}, {"to", bobUid}, {"status", "pending"}},
                                             QJsonObject{{"id", "m2"}, {"to", bobUid}, {"status", "pending"}},
                                             QJsonObject{{"id", "m3"}, {"to", bobUid}, {"status", "accepted"}},
                                             QJsonObject{{"id", "m4"}, {"to", "9999"}, {"status", "pending"}}});
        staged.insert("outbox", QJsonArray{QJsonObject{{"id", "m1"}, {"peer", bobUid}},
                                           QJsonObject{{"id", "m4"}, {"peer", "9999"}, {"blob", QString(32, 'a')}}});
        QVERIFY(alice->saveStore(staged));

        QSignalSpy changed(alice.get(), &ChatClient::changed);
        alice->blockUser(bobUid);
        QTRY_VERIFY(listsUid(alice->blocked(), bobUid));
        // Read once, as soon as Bob is listed as blocked, with no further waiting. The failed
        // messages and the trimmed outbox must therefore be in the store by the time the blocked
        // list shows him.
        const QJsonObject store = ChatClientProbe::store(*alice);
        const QJsonArray rows = store.value("messages").toArray();
        QCOMPARE(rows.at(0).toObject().value("status").toString(), QString("failed"));
        QCOMPARE(rows.at(0).toObject().value("error").toString(), QString("blocked"));
        QCOMPARE(rows.at(1).toObject().value("status").toString(), QString("failed"));
        QCOMPARE(rows.at(2).toObject().value("status").toString(), QString("accepted"));
        QCOMPARE(rows.at(3).toObject().value("status").toString(), QString("pending"));
        QCOMPARE(store.value("outbox").toArray(),
                 QJsonArray{QJsonObject({{"id", "m4"}, {"peer", "9999"}, {"blob", QString(32, 'a')}})});
        // Only a lower bound, because the contacts poll that follows a block may announce changes
        // of its own.
        QVERIFY(changed.size() >= 1);

        QTRY_VERIFY(ChatClientProbe::contactsLoaded(*alice));
        QVERIFY(!listsUid(alice->friends(), bobUid));
        QVERIFY(listsUid(alice->blocked(), bobUid));

        alice->unblockUser(bobUid);
        QTRY_VERIFY(!listsUid(alice->blocked(), bobUid));
    }

    void blockingAnUnknownIdentityChangesNothing()
    {
        const QJsonObject before = ChatClientProbe::store(*alice);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->blockUser("nobody-here");
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("未找到该账号"));
        QCOMPARE(ChatClientProbe::store(*alice), before);
        // The refusal comes before any block request is sent, so an unknown identity never reaches
        // that operation on the server.
        QVERIFY(bed->server().receivedFor("block").isEmpty());
    }

    void pollChainOrder()
    {
        bed->server().clearReceived();
        alice->refresh();
        // The chain ends in two branches and either may finish last, so both are awaited before
        // the order is read.
        QTRY_VERIFY(!bed->server().receivedFor("sync").isEmpty() && !bed->server().receivedFor("group_sync").isEmpty());
        QStringList ops;
        for (const auto& item : bed->server().received())
            ops << item.request.value("op").toString();
        // Anything that arrived ahead of the contacts request does not belong to the chain and is
        // cut off.
        ops = ops.mid(ops.indexOf("contacts"));
        // The group message sync follows the group list's reply, so it may overtake the private sync.
        QVERIFY2(ops.indexOf("group_sync") > ops.indexOf("groups"), qPrintable(ops.join(',')));
        // With group_sync checked separately and removed, the remainder must match exactly. For
        // example, contacts, device_list, recalls, stranger_inbox, groups, group_sync, sync
        // passes, while a repeated or extra operation fails.
        ops.removeAll("group_sync");
        QVERIFY2(ops == QStringList({"contacts", "device_list", "recalls", "stranger_inbox", "groups", "sync"}),
                 qPrintable(ops.join(',')));
    }

    void contactReplies_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("storeHasBlocked");
        QTest::addColumn<QString>("message");  // empty: accepted
        const QJsonObject good{{"uid", "500"}, {"key", keyOf('g')}};
        const QString corrupted = "联系人数据损坏。";
        const QString badKey = "联系人公钥无效或发生变化，请核对设备身份。";
        QTest::newRow("plain lists") << QJsonObject{{"friends", QJsonArray{good}}, {"requests", QJsonArray{}}} << false
                                     << QString();
        QTest::newRow("friends missing") << QJsonObject{{"requests", QJsonArray{}}} << false << corrupted;
        QTest::newRow("requests not an array") << QJsonObject{{"friends", QJsonArray{}}, {"requests", QJsonObject{}}}
                                               << false << corrupted;
        QTest::newRow("blocked missing, store has none")
            << QJsonObject{{"friends", QJsonArray{}}, {"requests", QJsonArray{}}} << false << QString();
        // The same reply as in the row above, with the opposite outcome: leaving out the blocked
        // list is accepted only while the store has no such list itself.
        QTest::newRow("blocked missing, store has it")
            << QJsonObject{{"friends", QJsonArray{}}, {"requests", QJsonArray{}}} << true << corrupted;
        // 31 bytes encode to 44 Base64 characters, just as 32 bytes do, so the wrong size shows in
        // the decoded data and not in the text length.
        QTest::newRow("key of 31 bytes")
            << QJsonObject{{"friends", QJsonArray{QJsonObject{{"uid", "500"},
                                                              {"key", QString::fromLatin1(QByteArray(31, 'a').toBase64())}}}},
                           {"requests", QJsonArray{}}}
            << false << badKey;
        // Swapping one character keeps the text length as it was, so the row fails on the
        // character alone.
        QTest::newRow("key with invalid character")
            << QJsonObject{{"friends", QJsonArray{QJsonObject{{"uid", "500"}, {"key", keyOf('g').replace(3, 1, "*")}}}},
                           {"requests", QJsonArray{}}}
            << false << badKey;
        QTest::newRow("empty key") << QJsonObject{{"friends", QJsonArray{QJsonObject{{"uid", "500"}}}},
                                                  {"requests", QJsonArray{}}}
                                   << false << badKey;
        // Each entry is well formed by itself; the conflict appears only when friends and requests
        // are compared with each other. Since uid 500 has no earlier pin, it has to be found
        // within this one reply.
        QTest::newRow("same uid, two keys across lists")
            << QJsonObject{{"friends", QJsonArray{good}},
                           {"requests", QJsonArray{QJsonObject{{"uid", "500"}, {"key", keyOf('h')}}}}}
            << false << badKey;
    }

    void contactReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, storeHasBlocked);
        QFETCH(QString, message);
        // The key is either inserted or removed, so the row decides whether the store has a
        // blocked list, whatever registration left there.
        QJsonObject staged = ChatClientProbe::store(*alice);
        if (storeHasBlocked)
            staged.insert("blocked", QJsonArray{});
        else
            staged.remove("blocked");
        QVERIFY(alice->saveStore(staged));
        // Marks the reply as successful, so that it is judged by its lists and not turned away as
        // a server error.
        reply.insert("ok", true);
        bed->server().setHandler("contacts", [reply](const QJsonObject&, const QString&) { return reply; });
        const QJsonObject before = ChatClientProbe::store(*alice);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // Clears the loaded state and starts a new poll. That makes contactsLoaded() a real
        // verdict below: it turns true only if the row's reply was accepted.
        alice->invalidateContacts();
        if (message.isEmpty()) {
            QTRY_VERIFY(ChatClientProbe::contactsLoaded(*alice));
            QCOMPARE(failed.size(), 0);
            QCOMPARE(ChatClientProbe::store(*alice).value("friends").toArray(), reply.value("friends").toArray());
        } else {
            QTRY_COMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), message);
            // A refused reply leaves the whole store as it was, so no part of it is kept, not even
            // entries that were valid.
            QCOMPARE(ChatClientProbe::store(*alice), before);
            QVERIFY(!ChatClientProbe::contactsLoaded(*alice));
        }
    }

    void firstReplyOfSessionAnnouncesItself()
    {
        QSignalSpy changed(alice.get(), &ChatClient::changed);
        pollContacts(*alice);  // the same lists again: nothing to announce
        QCOMPARE(changed.size(), 0);
        alice->invalidateContacts();  // emits changed() itself
        // The contacts count as loaded before the inbox has answered, so waiting for that alone
        // could find only two signals. The end of the chain is awaited as well.
        QTRY_VERIFY(ChatClientProbe::contactsLoaded(*alice) && !ChatClientProbe::pollsUnderWay(*alice));
        // The contacts reply and the message-request inbox, both hidden by the invalidation, announce their return.
        QCOMPARE(changed.size(), 3);
    }

    void friendActionsNeedSession()
    {
        ChatClient signedOut;
        QSignalSpy failed(&signedOut, &ChatClient::failed);
        signedOut.acceptFriend("1");
        signedOut.blockUser("1");
        signedOut.unblockUser("1");
        // Nothing waits here: each of the three calls must report its failure before it returns,
        // without the event loop running.
        QCOMPARE(failed.size(), 3);
        for (const auto& args : failed)
            QCOMPARE(args.first().toString(), QString("请先登录。"));
    }
};

// QTest finds the test slots through the class's meta-object. As the Q_OBJECT class is defined in
// a .cpp, the .moc include that follows is needed to supply that code.
QTEST_MAIN(ContactsTest)
#include "tst_contacts.moc"
