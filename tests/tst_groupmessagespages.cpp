// Group sync pages and send refusals: Alice and Bob in one group; Bob's pages are real
// items of the local server, changed where a case needs it.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using PageEdit = std::function<QJsonArray(QJsonArray)>;
// Lets a QVariant hold a PageEdit, which the "edit" column of pages_data() needs.
Q_DECLARE_METATYPE(PageEdit)

namespace {

// Finds the first row with this id and looks at neither author nor group. Gives an empty object if
// there is none, which the tests use as the sign of an absent row.
QJsonObject rowWithId(const QJsonArray& rows, const QString& id)
{
    for (const QJsonValue& value : rows) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

// Compares the author too, for sendResults(), where a row of Bob and a row of Alice share the id
// "r1".
QJsonObject storedRowOf(const QJsonArray& rows, const QString& from, const QString& id)
{
    for (const QJsonValue& value : rows) {
        if (value.toObject().value("from").toString() == from && value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

} // namespace

// Two real sync items are fetched once for Bob and then replayed, changed or not, straight into
// his client. Bob's store goes back to its first state before each test, but Alice's store carries
// over from test to test. Tests that change her options or add rows that would disturb others
// therefore undo that themselves, and the order of the tests matters in places.
class GroupMessagePagesTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString gid;
    QString bobCode;
    QJsonArray items;        // the two items Bob's device is served
    QJsonObject bobStore;    // Bob's store before he took them
    // The server's own handler, kept because a test replaces it and init() has to put it back.
    LocalChatServer::Handler realSync;

    // Waits up to 15 seconds for a moment without a contacts, groups or group outbox request, and
    // gives false if none comes. With polling on, the next request may follow at once, so the
    // tests turn Alice's polling off before they settle her.
    bool settle(ChatClient& client)
    {
        return QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(client) && !ChatClientProbe::groupsInFlight(client)
                && !ChatClientProbe::groupOutboxInFlight(client);
        }, 15000);
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // The code returned for Bob is needed much later, when he recovers his account on a new
        // device.
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob", nullptr, &bobCode);
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        gid = buildGroup(*alice, "Pages", {bob.get()});
        QVERIFY(!gid.isEmpty());
        // Bob must be quiet before his store is copied and before Alice sends. Then the copy holds
        // the group but neither of the two messages, and its cursor lies before both.
        ChatClientProbe::setPolling(*bob, false);
        QVERIFY(settle(*bob));
        bobStore = ChatClientProbe::store(*bob);

        // Waiting for "accepted" before the next send fixes the order: items.at(0) is "first item"
        // and items.at(1) is "second item".
        for (const char* text : {"first item", "second item"}) {
            QVERIFY(alice->sendGroupText(gid, text));
            QTRY_COMPARE_WITH_TIMEOUT(rowWithText(ChatClientProbe::store(*alice).value("groupMessages").toArray(), text)
                                          .value("status").toString(),
                                      QString("accepted"), 15000);
        }
        // The handler is called as a plain function with Bob's token and cursor. This yields the
        // reply his device would get while his client takes nothing, so bobStore stays valid as
        // the state before delivery.
        realSync = bed->server().handler("group_sync");
        const QJsonObject page = realSync(QJsonObject{{"after", bobStore.value("groupAfter").toInteger(0)},
                                                      {"token", ChatClientProbe::token(*bob)}},
                                          bobUid);
        items = page.value("messages").toArray();
        QCOMPARE(items.size(), 2);
    }

    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
    }

    // Qt Test runs this before each data row as well, so the rows of pages() don't see each
    // other's messages, pins or cursor. The handler is put back because
    // pagingFollowsMoreUntilNoProgress() leaves its own in place.
    void init()
    {
        ChatClientProbe::store(*bob) = bobStore;
        // Cases refused alike follow each other: each refusal is news here.
        ChatClientProbe::forgetRepeatedFailures(*bob);
        bed->server().setHandler("group_sync", realSync);
    }

    void pages_data()
    {
        QTest::addColumn<PageEdit>("edit");
        QTest::addColumn<QJsonObject>("staged");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QStringList>("rowStates");  // per item: "received", "retracted" or "none"

        const auto same = [](QJsonArray page) { return page; };
        // Builds an edit that sets one field of one item. It captures by copy because the edit
        // runs in pages(), after this function has returned.
        const auto setOn = [](int index, const QString& key, const QJsonValue& value) {
            return PageEdit([=](QJsonArray page) {
                QJsonObject item = page.at(index).toObject();
                item.insert(key, value);
                page.replace(index, item);
                return page;
            });
        };
        QTest::newRow("two fresh items") << PageEdit(same) << QJsonObject() << QString()
                                         << QStringList{"received", "received"};
        // The cursor is staged at the first item's seq. An item must lie above the cursor, so the
        // first one is refused, and the second goes with it although its own seq would do.
        QTest::newRow("first seq equals after")
            << PageEdit(same) << QJsonObject{{"groupAfter", items.at(0).toObject().value("seq")}}
            << "群消息序号或身份无效。" << QStringList{"none", "none"};
        // Seqs must also rise within the page: an equal one is refused just like one at the
        // cursor.
        QTest::newRow("two items of one seq") << setOn(1, "seq", items.at(0).toObject().value("seq")) << QJsonObject()
                                              << "群消息序号或身份无效。" << QStringList{"none", "none"};
        QTest::newRow("epoch zero") << setOn(0, "epoch", 0) << QJsonObject() << "群消息序号或身份无效。"
                                    << QStringList{"none", "none"};
        // The first item is in order here, but it leaves no row either: a page is taken whole or
        // not at all.
        QTest::newRow("sender key changes within the page")
            << setOn(1, "key", keyOf('k')) << QJsonObject() << "群消息发送方公钥发生变化。" << QStringList{"none", "none"};
        // The box is a real one made for Bob, but it belongs to the second message. The first item
        // is therefore marked as undecryptable, while the page goes through and the second item is
        // received.
        QTest::newRow("box of another message") << setOn(0, "box", items.at(1).toObject().value("box"))
                                                << QJsonObject() << QString()
                                                << QStringList{"undecryptable", "received"};
        // Cutting the box to 60 characters spoils this item only. Unlike a wrong seq or key, a box
        // that doesn't open doesn't refuse the page.
        QTest::newRow("box that does not open") << setOn(1, "box", items.at(1).toObject().value("box").toString().left(60))
                                                << QJsonObject() << QString()
                                                << QStringList{"received", "undecryptable"};
        QTest::newRow("withdrawn item") << setOn(0, "withdrawn", true) << QJsonObject() << QString()
                                        << QStringList{"retracted", "received"};
        // A recall is remembered under a key that is itself JSON text: the kind, the sender's uid
        // and the message id. The second item carries no withdrawn mark, so only this entry can
        // turn it into a retracted row.
        QTest::newRow("recall applied before arrival")
            << PageEdit(same)
            << QJsonObject{{"withdrawn",
                            QJsonObject{{QString(R"(["group","%1","%2"])")
                                             .arg(aliceUid, items.at(1).toObject().value("id").toString()),
                                         true}}}}
            << QString() << QStringList{"received", "retracted"};
        // Without the pin for Alice, the check at the end of pages() shows that the page itself
        // pinned her key.
        QJsonObject unpinned = bobStore.value("pins").toObject();
        unpinned.remove(aliceUid);
        QTest::newRow("sender seen for the first time") << PageEdit(same) << QJsonObject{{"pins", unpinned}}
                                                        << QString() << QStringList{"received", "received"};
        // Items of a blocked sender leave no row and raise no error, yet the cursor moves past
        // them, so they aren't asked for again.
        QTest::newRow("blocked sender") << PageEdit(same)
                                        << QJsonObject{{"blocked", QJsonArray{QJsonObject{{"uid", aliceUid}}}}}
                                        << QString() << QStringList{"none", "none"};
        // The empty array is a signal to pages(), which then sends the string "none" in place of a
        // list.
        QTest::newRow("not a list") << PageEdit([](QJsonArray) { return QJsonArray(); }) << QJsonObject()
                                    << "群消息页格式错误。" << QStringList{"none", "none"};
    }

    void pages()
    {
        QFETCH(PageEdit, edit);
        QFETCH(QJsonObject, staged);
        QFETCH(QString, refusal);
        QFETCH(QStringList, rowStates);
        // Staged values replace whole top-level entries of the store. A staged "pins", for
        // example, is the complete new pin list and isn't merged with the old one.
        QJsonObject data = bobStore;
        for (auto it = staged.begin(); it != staged.end(); ++it)
            data.insert(it.key(), it.value());
        ChatClientProbe::store(*bob) = data;
        const QJsonObject before = data;
        // Read from the staged store, so that the cursor passed with the page agrees with the one
        // the client holds.
        const qint64 after = data.value("groupAfter").toInteger(0);
        const QJsonArray page = edit(items);
        QJsonObject reply{{"ok", true}, {"more", false}};
        reply.insert("messages", page.isEmpty() ? QJsonValue("none") : QJsonValue(page));

        QSignalSpy failed(bob.get(), &ChatClient::failed);
        ChatClientProbe::groupSyncPage(*bob, reply, after);
        QVERIFY(!ChatClientProbe::groupsInFlight(*bob));
        const QJsonObject result = ChatClientProbe::store(*bob);
        // A refused page gives exactly one error and leaves the store as it was, including rows,
        // pins and cursor.
        if (!refusal.isEmpty()) {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), refusal);
            QCOMPARE(result, before);
            return;
        }
        // Each copy that does not open is reported once, and its row holds no body.
        QCOMPARE(failed.size(), rowStates.count("undecryptable"));
        for (const QList<QVariant>& arguments : std::as_const(failed))
            QCOMPARE(arguments.first().toString(), QString("一条群消息无法解密，已在会话中标出。"));
        // The cursor reaches the last item whatever became of the items, so undecryptable and
        // blocked ones count as taken.
        QCOMPARE(result.value("groupAfter").toInteger(), page.last().toObject().value("seq").toInteger());
        const QJsonArray rows = result.value("groupMessages").toArray();
        for (qsizetype i = 0; i < page.size(); ++i) {
            const QJsonObject item = page.at(i).toObject();
            const QJsonObject row = rowWithId(rows, item.value("id").toString());
            if (rowStates.at(i) == "none") {
                QVERIFY(row.isEmpty());
                continue;
            }
            if (rowStates.at(i) == "undecryptable") {
                // The whole row is compared, so a stray "text" or "to" would fail the test. The
                // arrival time depends on the clock: it is copied from the row itself and only
                // checked to be positive below.
                QCOMPARE(row, (QJsonObject{{"id", item.value("id")}, {"from", item.value("from")},
                                           {"gid", item.value("gid")}, {"created", item.value("created")},
                                           {"seq", item.value("seq")}, {"status", "received"},
                                           {"arrival", row.value("arrival")}, {"undecryptable", true}}));
                QVERIFY(row.value("arrival").toInteger() > 0);
                continue;
            }
            QCOMPARE(row.value("status").toString(), rowStates.at(i));
            QCOMPARE(row.value("to").toString(), bobUid);
            QCOMPARE(row.value("seq"), page.at(i).toObject().value("seq"));
            // Only a received row has an arrival time. A retracted one has none, and its text is
            // empty.
            QCOMPARE(row.contains("arrival"), rowStates.at(i) == "received");
            if (rowStates.at(i) == "retracted")
                QCOMPARE(row.value("text").toString(), QString());
        }
        // The sender's key is pinned from its first item on.
        if (!staged.contains("blocked"))
            QCOMPARE(result.value("pins").toObject().value(aliceUid), page.first().toObject().value("key"));
        // From a blocked sender not even the key is kept: pins, deferred entries and rows stay as
        // they were, and only the cursor differs.
        if (staged.contains("blocked")) {
            QCOMPARE(result.value("pins"), before.value("pins"));
            QCOMPARE(result.value("deferred"), before.value("deferred"));
            QCOMPARE(rows, before.value("groupMessages").toArray());
        }
    }

    void repeatedDeliveryKeepsArrivalAndRecovery()
    {
        const QString id = items.at(0).toObject().value("id").toString();
        QJsonObject data = bobStore;
        // The staged row plays a copy that came earlier from the archive. The odd arrival time 77
        // can't be mistaken for a time set during the test.
        data.insert("groupMessages", QJsonArray{QJsonObject{{"gid", gid}, {"from", aliceUid}, {"id", id},
                                                            {"text", "first item"}, {"status", "received"},
                                                            {"arrival", 77}, {"cloudRecovered", true}}});
        ChatClientProbe::store(*bob) = data;
        ChatClientProbe::groupSyncPage(*bob, QJsonObject{{"messages", QJsonArray{items.at(0), items.at(0)}}}, 0);
        // The same seq twice is refused; once it is taken, and a later delivery replaces it.
        QCOMPARE(ChatClientProbe::store(*bob), data);
        ChatClientProbe::groupSyncPage(*bob, QJsonObject{{"messages", QJsonArray{items.at(0)}}}, 0);
        QJsonObject later = items.at(0).toObject();
        // The later copy needs a seq above the cursor passed with it, which is the first item's
        // seq. With items at 1 and 2 it gets 7, and the cursor is 1.
        later.insert("seq", items.at(1).toObject().value("seq").toInteger() + 5);
        ChatClientProbe::groupSyncPage(*bob, QJsonObject{{"messages", QJsonArray{later}}},
                                       items.at(0).toObject().value("seq").toInteger());
        const QJsonArray rows = ChatClientProbe::store(*bob).value("groupMessages").toArray();
        // The deliveries join the staged row: arrival and recovery mark stay from the old row,
        // while the seq comes from the newest copy.
        QCOMPARE(rows.size(), 1);
        const QJsonObject row = rows.first().toObject();
        QCOMPARE(row.value("arrival").toInteger(), 77);
        QCOMPARE(row.value("cloudRecovered"), QJsonValue(true));
        QCOMPARE(row.value("seq"), later.value("seq"));
        QCOMPARE(row.value("status").toString(), QString("received"));
    }

    void pagingFollowsMoreUntilNoProgress()
    {
        // Only Bob's requests count: Alice keeps polling meanwhile.
        const auto bobSyncs = [&] {
            QList<QJsonObject> requests;
            for (const auto& received : bed->server().receivedFor("group_sync")) {
                if (received.request.value("token").toString() == ChatClientProbe::token(*bob))
                    requests.append(received.request);
            }
            return requests;
        };
        bed->server().setGroupSyncPageSize(1);
        // The server's list also holds Bob's earlier requests. Counting them first lets
        // mid(before) cut out those of this refresh.
        const qsizetype before = bobSyncs().size();
        bob->refreshGroups();
        QVERIFY(settle(*bob));
        bed->server().setGroupSyncPageSize(50);
        const auto requests = bobSyncs().mid(before);
        // One item a page: the second page starts after the first item and is the last.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).value("after"), items.at(0).toObject().value("seq"));
        QVERIFY(!rowWithText(bob->groupMessages(), "second item").isEmpty());

        // An empty page with "more" ends the chain and keeps the cursor.
        const qint64 cursor = ChatClientProbe::store(*bob).value("groupAfter").toInteger();
        // This reply claims more pages but brings no item, so the cursor can't advance. A client
        // that went by "more" alone would repeat the same request without end; exactly one request
        // is expected.
        bed->server().setHandler("group_sync", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"messages", QJsonArray()}, {"more", true}};
        });
        const qsizetype asked = bobSyncs().size();
        bob->refreshGroups();
        QVERIFY(settle(*bob));
        QCOMPARE(bobSyncs().size(), asked + 1);
        QCOMPARE(ChatClientProbe::store(*bob).value("groupAfter").toInteger(), cursor);
    }

    void sendRefusals_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("knownGroup");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("mentions");
        QTest::addColumn<QString>("refusal");
        const QString length = "群消息长度应为 1 至 8192 字节。";
        const QString mention = "提及对象已离群或无权提醒全体。";
        // 8190 letters and two blanks make 8192 bytes, the longest text taken. The row must hold
        // it with the blanks, as sendRefusals() compares the stored text with the untrimmed one.
        QTest::newRow("8192 bytes") << "alice" << true << QString(8190, 'a') + "  " << QStringList() << QString();
        // Without its blanks this text would have 8191 bytes and fit. It is refused because the
        // limit counts the text as typed.
        QTest::newRow("8193 bytes") << "alice" << true << QString(8191, 'a') + "  " << QStringList() << length;
        // Four blank characters are within the limit in bytes, but a text of nothing but white
        // space counts as empty.
        QTest::newRow("only blanks") << "alice" << true << " \n\t " << QStringList() << length;
        // The link is found in the middle of the text and in spite of the capital F.
        QTest::newRow("local file link") << "alice" << true << "see File:///etc/passwd" << QStringList()
                                         << "本机文件请作为附件发送。";
        QTest::newRow("unknown group") << "alice" << false << "hi" << QStringList()
                                       << "请等待成员名单更新，或确认仍在群中。";
        QTest::newRow("mention of a stranger") << "alice" << true << "hi" << QStringList{"100000009999"} << mention;
        // This holds while the group's policy keeps "*" from members.
        // memberAllLetsMembersMentionEveryone() changes that policy for good, so it has to run
        // after these rows.
        QTest::newRow("everyone by a member") << "bob" << true << "hi" << QStringList{"*"} << mention;
        // sendRefusals() swaps "BOB" for his uid. Mentioning oneself needs no special right.
        QTest::newRow("own uid by a member") << "bob" << true << "hi me" << QStringList{"BOB"} << QString();
        // The star is given twice, but the row must hold it once.
        QTest::newRow("everyone by the owner") << "alice" << true << "hi all" << QStringList{"*", "*"} << QString();
    }

    void sendRefusals()
    {
        QFETCH(QString, sender);
        QFETCH(bool, knownGroup);
        QFETCH(QString, text);
        QFETCH(QStringList, mentions);
        QFETCH(QString, refusal);
        ChatClient& client = sender == "alice" ? *alice : *bob;
        // With Alice quiet, the rows compared before and after the call can change only through
        // the call. Bob's polling has been off since initTestCase().
        ChatClientProbe::setPolling(*alice, false);
        QVERIFY(settle(*alice));
        mentions.replaceInStrings("BOB", bobUid);
        const QJsonArray rowsBefore = ChatClientProbe::store(client).value("groupMessages").toArray();
        QSignalSpy failed(&client, &ChatClient::failed);
        const bool sent = client.sendGroupText(knownGroup ? gid : "g-unknown", text, QString(), QString(), mentions);
        QCOMPARE(sent, refusal.isEmpty());
        if (!refusal.isEmpty()) {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), refusal);
            // The refusal comes before a row is made: no failed or pending message stays in the
            // history.
            QCOMPARE(ChatClientProbe::store(client).value("groupMessages").toArray(), rowsBefore);
        } else {
            const QJsonObject row = ChatClientProbe::store(client).value("groupMessages").toArray().last().toObject();
            QCOMPARE(row.value("text").toString(), text);
            QCOMPARE(row.contains("mentions"), !mentions.isEmpty());
            if (mentions.contains("*"))
                QCOMPARE(row.value("mentions").toArray(), QJsonArray{"*"});
            // Lets the queued message go out before Alice polls again and the next case begins.
            QVERIFY(settle(client));
        }
        ChatClientProbe::setPolling(*alice, true);
    }

    void memberAllLetsMembersMentionEveryone()
    {
        alice->editGroup(gid, {{"memberAll", true}});
        // Bob's client judges the mention by its own group list, so the send has to wait until the
        // new policy has reached him.
        QVERIFY(groupsUntil(*bob, [&] {
            return groupIn(bob->groups(), gid).value("policy").toObject().value("memberAll").toBool();
        }));
        QVERIFY(bob->sendGroupText(gid, "everyone!", QString(), QString(), {"*"}));
        QVERIFY(settle(*bob));
        // The star reaches the server as the flag mentionAll.
        QCOMPARE(bed->server().receivedFor("group_send").last().request.value("mentionAll"), QJsonValue(true));
    }

    void fixedIdRetryAndExpiry()
    {
        ChatClientProbe::setPolling(*alice, false);
        QVERIFY(settle(*alice));
        QVERIFY(alice->setConversationOption(true, gid, "expireSeconds", 60));
        QJsonObject& data = ChatClientProbe::store(*alice);
        QJsonArray rows = data.value("groupMessages").toArray();
        // Two rows share the id "old" and differ in status. The retry may remove only the failed
        // one, so the pending one must be left afterwards.
        for (const char* status : {"failed", "pending"})
            rows.append(QJsonObject{{"gid", gid}, {"from", aliceUid}, {"id", "old"}, {"text", "x"}, {"status", status}});
        data.insert("groupMessages", rows);

        // Taken before the send, so with the 60 seconds set above the expiry can't lie below now +
        // 60. The upper bound leaves two seconds for the call itself.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(alice->sendGroupMessage(gid, "again", QString(), QString(), {},
                                        {{"fixedId", "fixed-1"}, {"retryOf", "old"}, {"note", "kept"}}));
        const QJsonArray after = ChatClientProbe::store(*alice).value("groupMessages").toArray();
        int old = 0;
        for (const QJsonValue& value : after)
            old += value.toObject().value("id").toString() == "old" ? 1 : 0;
        QCOMPARE(old, 1);
        QCOMPARE(rowWithId(after, "old").value("status").toString(), QString("pending"));
        const QJsonObject row = rowWithId(after, "fixed-1");
        // fixedId and retryOf only steer the send: the first becomes the row's id, the second
        // names the failed row to drop. Other extra fields, such as note, are stored in the row.
        QVERIFY(!row.contains("fixedId") && !row.contains("retryOf"));
        QCOMPARE(row.value("note").toString(), QString("kept"));
        QVERIFY(row.value("disappears").toInteger() >= now + 60 && row.value("disappears").toInteger() <= now + 62);
        // The row is there as soon as the call returns, but the request leaves later, so the
        // server's list has to be polled.
        QTRY_VERIFY(!bed->server().receivedFor("group_send").isEmpty()
                    && bed->server().receivedFor("group_send").last().request.value("id") == QJsonValue("fixed-1"));
        QCOMPARE(bed->server().receivedFor("group_send").last().request.value("disappears"), row.value("disappears"));
        // Alice's store isn't reset between tests. Left on, the option would give her later
        // messages to this group an expiry too.
        QVERIFY(alice->setConversationOption(true, gid, "expireSeconds", 0));
        ChatClientProbe::setPolling(*alice, true);
    }

    // Bob restores his account on a new device while a message to the group is under way: the
    // copy from the text archive comes first, the live copy joins it as one row.
    void restoredTextMergesWithItsLiveCopy()
    {
        LocalChatServer::Fault hold;
        hold.hold = true;
        hold.times = -1;
        hold.uid = bobUid;
        // Both ways to the message are held, the archive and the live sync, so the test alone
        // decides which copy arrives first.
        bed->server().injectFault("history_sync", hold);
        bed->server().injectFault("group_sync", hold);
        auto fresh = bed->newClient();
        QSignalSpy authenticated(fresh.get(), &ChatClient::authenticated);
        fresh->recoverWithKey("bob", ClientTestbed::password, bobCode);
        QTRY_COMPARE_WITH_TIMEOUT(authenticated.size(), 1, 15000);
        const QString freshKey = fresh->devicePublicKey();
        // The message must not be sent before Alice's member list shows the new device as one of
        // Bob's. Boxes are made for each listed device, so an earlier send would leave no live
        // copy for this one.
        alice->markDeviceVerified(bobUid, freshKey);
        QVERIFY(groupsUntil(*alice, [&] {
            return memberIn(groupIn(alice->groups(), gid), bobUid).value("devices").toArray().contains(freshKey);
        }));
        QVERIFY(alice->sendGroupText(gid, "restored and live"));
        const QString id = rowWithText(ChatClientProbe::store(*alice).value("groupMessages").toArray(),
                                       "restored and live").value("id").toString();
        QTRY_COMPARE_WITH_TIMEOUT(rowWithId(ChatClientProbe::store(*alice).value("groupMessages").toArray(), id)
                                      .value("status").toString(),
                                  QString("accepted"), 15000);

        // The fault is cleared first, so that requests made after the release aren't held again.
        // group_sync stays held, so the row that appears now can only come from the archive.
        bed->server().clearFault("history_sync");
        bed->server().releaseHeld("history_sync");
        QTRY_VERIFY_WITH_TIMEOUT(
            rowWithId(ChatClientProbe::store(*fresh).value("groupMessages").toArray(), id).value("cloudRecovered").toBool(),
            20000);
        QCOMPARE(rowWithId(ChatClientProbe::store(*fresh).value("groupMessages").toArray(), id).value("gid").toString(),
                 gid);

        bed->server().clearFault("group_sync");
        bed->server().releaseHeld("group_sync");
        // A cursor above 0 shows that a live page has been taken. Counting the rows before that
        // would prove nothing about the merge.
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::store(*fresh).value("groupAfter").toInteger() > 0, 15000);
        int copies = 0;
        for (const QJsonValue& value : ChatClientProbe::store(*fresh).value("groupMessages").toArray())
            copies += value.toObject().value("id").toString() == id ? 1 : 0;
        QCOMPARE(copies, 1);
        const QJsonObject row = rowWithId(ChatClientProbe::store(*fresh).value("groupMessages").toArray(), id);
        // The row bears the marks of both copies: the recovery mark from the archive, and the
        // status and a seq after the live delivery.
        QCOMPARE(row.value("cloudRecovered"), QJsonValue(true));
        QCOMPARE(row.value("status").toString(), QString("received"));
        QCOMPARE(row.value("text").toString(), QString("restored and live"));
        QVERIFY(row.value("seq").toInteger() > 0);
        QVERIFY(!rowWithText(fresh->groupMessages(), "restored and live").isEmpty());
    }

    void newDeviceGetsGroupHistoryThroughGrants()
    {
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        // The message was sent before this device existed, so no box was made for it and the text
        // has to come by way of the archive, as the recovery mark shows.
        QTRY_VERIFY_WITH_TIMEOUT(
            rowWithText(ChatClientProbe::store(*second).value("groupMessages").toArray(), "first item")
                .value("cloudRecovered").toBool(),
            20000);
        const QJsonObject row =
            rowWithText(ChatClientProbe::store(*second).value("groupMessages").toArray(), "first item");
        QCOMPARE(row.value("gid").toString(), gid);
        // The new device belongs to the author, so the restored row has the status of a sent
        // message and not "received".
        QCOMPARE(row.value("status").toString(), QString("accepted"));
        // Alice notes for each device how far she has granted the group history. The position must
        // cover "second item", and it may be higher because other tests have sent to the group
        // since.
        QTRY_VERIFY(ChatClientProbe::store(*alice).value("grantPositions").toObject().value(
                        "group/" + second->devicePublicKey()).toInteger()
                    >= rowWithText(ChatClientProbe::store(*alice).value("groupMessages").toArray(), "second item")
                           .value("seq").toInteger());
    }

    void sendResults_data()
    {
        QTest::addColumn<QString>("rowStatus");  // the own row when the answer comes; "none" for no row
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("expected");
        // 4242 differs from the 7 that the staged row holds, so the final seq tells whether the
        // answer was applied.
        const QJsonObject accepted{{"ok", true}, {"seq", 4242}};
        const QJsonObject refused{{"ok", false}, {"error", "invalid_input"}};
        // The row is already accepted when the refusal comes, so it keeps its status and its seq
        // 7.
        QTest::newRow("late error after the echo") << "accepted" << refused << "accepted";
        // An accepted send must not bring a recalled message back.
        QTest::newRow("retracted row stays") << "retracted" << accepted << "retracted";
        QTest::newRow("failed row accepted on resend") << "failed" << accepted << "accepted";
        // An answer without a matching row of the sender only empties the queue; it creates no
        // row.
        QTest::newRow("no row at all") << "none" << accepted << "none";
    }

    void sendResults()
    {
        QFETCH(QString, rowStatus);
        QFETCH(QJsonObject, answer);
        QFETCH(QString, expected);
        ChatClientProbe::setPolling(*alice, false);
        QVERIFY(settle(*alice));
        const LocalChatServer::Handler real = bed->server().handler("group_send");
        // The fixed answer is given whatever the request holds, so the queue item below can do
        // without real boxes.
        bed->server().setHandler("group_send", [answer](const QJsonObject&, const QString&) { return answer; });
        // A reference into the client's own store: the two inserts below take effect at once,
        // without writing the object back.
        QJsonObject& data = ChatClientProbe::store(*alice);
        QJsonArray rows = data.value("groupMessages").toArray();
        // Another author's row of the same id is passed over.
        rows.append(QJsonObject{{"gid", gid}, {"from", bobUid}, {"id", "r1"}, {"text", "theirs"}, {"status", "received"}});
        if (rowStatus != "none")
            rows.append(QJsonObject{{"gid", gid}, {"from", aliceUid}, {"id", "r1"}, {"text", "mine"},
                                    {"status", rowStatus}, {"seq", 7}});
        data.insert("groupMessages", rows);
        data.insert("groupOutbox", QJsonArray{QJsonObject{{"op", "group_send"}, {"id", "r1"}, {"gid", gid},
                                                          {"epoch", 1}, {"boxes", QJsonObject()}}});
        alice->flushGroups();
        // The item leaves the queue on acceptance and on refusal alike, so an empty outbox is the
        // sign that the answer has been handled.
        QTRY_VERIFY(ChatClientProbe::store(*alice).value("groupOutbox").toArray().isEmpty());
        bed->server().setHandler("group_send", real);
        const QJsonArray after = ChatClientProbe::store(*alice).value("groupMessages").toArray();
        QCOMPARE(storedRowOf(after, bobUid, "r1").value("status").toString(), QString("received"));
        const QJsonObject mine = storedRowOf(after, aliceUid, "r1");
        QCOMPARE(mine.isEmpty() ? QString("none") : mine.value("status").toString(), expected);
        // An accepting answer puts its seq 4242 into the row; after the late error the staged 7
        // must still be there.
        if (expected == "accepted")
            QCOMPARE(mine.value("seq").toInteger(), answer.value("ok").toBool() ? 4242 : 7);
        if (!mine.isEmpty())
            QVERIFY(!mine.contains("error"));
        // Clean up for the next row.
        QJsonArray kept;
        // Drops both "r1" rows, as init() resets Bob's store only. Left in place, Alice's old row
        // would be met by the next case.
        for (const QJsonValue& value : after) {
            if (value.toObject().value("id").toString() != "r1")
                kept.append(value);
        }
        ChatClientProbe::store(*alice).insert("groupMessages", kept);
        ChatClientProbe::setPolling(*alice, true);
    }

    void groupListOfThisSessionIsNeeded()
    {
        ChatClientProbe::setPolling(*alice, false);
        QVERIFY(settle(*alice));
        // The group is still in Alice's store, only the mark that the list was loaded is taken
        // away. The send must then fail with the same words as for an unknown group, since the
        // stored members may be out of date.
        ChatClientProbe::setGroupsLoaded(*alice, false);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QVERIFY(!alice->sendGroupText(gid, "too early"));
        QCOMPARE(failed.first().first().toString(), QString("请等待成员名单更新，或确认仍在群中。"));
        ChatClientProbe::setGroupsLoaded(*alice, true);
        ChatClientProbe::setPolling(*alice, true);
    }
};

QTEST_MAIN(GroupMessagePagesTest)
#include "tst_groupmessagespages.moc"
