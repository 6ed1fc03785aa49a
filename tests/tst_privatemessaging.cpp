/*
 * Runs real chat clients against a local test server and follows private messages from the
 * sender's outbox through the server into the recipient's store. Each test gets a new server and
 * two befriended accounts, and polls by hand so that every sync has a known cause. Sending first
 * stores a pending row and an outbox item, and the server's answer then turns the row into
 * accepted or failed. Tests look at both ends: the requests the server recorded and the rows each
 * client stored. Faults and replaced handlers on the server produce the replies that a
 * well-behaved server would not give.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/textarchive.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

class PrivateMessagingTest : public QObject {
    Q_OBJECT

private:
    // Owns the server the clients talk to. It is declared before them and so destroyed after them,
    // and cleanup also drops the clients first.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;

    // Polls until a row with this text shows up.
    QJsonObject waitForRow(ChatClient& client, const QString& text)
    {
        // Stays empty if nothing shows up within 15 seconds. The result of the wait is ignored, so
        // callers notice a missing row through their own comparisons.
        QJsonObject row;
        (void)QTest::qWaitFor([&] {
            ClientTestbed::pollOnce(client);
            row = rowWithText(storedRows(client), text);
            return !row.isEmpty();
        }, 15000);
        return row;
    }

private slots:
    void init()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Takes over both clients from the returned pair, already registered and friends with each
        // other.
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        // Only the tests poll, so that each sync and each failure is one a test caused.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*bob));
    }

    // Sends these texts from one client and waits until the server holds them all.
    bool sendAll(ChatClient& from, const QString& to, const QStringList& texts)
    {
        // QTest runs only slots without parameters, so this helper is not taken for a test.
        // sendText only queues; the wait below lets the event loop deliver the items, and an item
        // stays in the outbox until the server has answered it.
        for (const QString& text : texts) {
            if (!from.sendText(to, text))
                return false;
        }
        return QTest::qWaitFor([&] { return ChatClientProbe::store(from).value("outbox").toArray().isEmpty(); },
                               15000);
    }

    void cleanup()
    {
        // The clients go while their server still exists; the next init then replaces the test
        // bed.
        alice.reset();
        bob.reset();
    }

    void textAndQuotedReply()
    {
        QVERIFY(alice->sendText(bobUid, "hello bob"));
        // Read straight after sendText, before the event loop has run: the row is stored at once
        // and doesn't wait for the server.
        QJsonObject pending = rowWithText(storedRows(*alice), "hello bob");
        QVERIFY(!pending.isEmpty());
        // The answer comes through the event loop, so this check is repeated until it holds or the
        // time runs out.
        QTRY_COMPARE(rowWithText(storedRows(*alice), "hello bob").value("status").toString(), QString("accepted"));
        const QJsonObject accepted = rowWithText(storedRows(*alice), "hello bob");
        QVERIFY(accepted.value("seq").toInteger() > 0);
        // Arrival numbers count received messages only, so an own message has none even after the
        // server gave it a seq.
        QVERIFY(!accepted.contains("arrival"));
        QVERIFY(ChatClientProbe::store(*alice).value("outbox").toArray().isEmpty());
        // Both accounts are single-device: one box for Bob's device, plus archive copies for both.
        const auto sent = bed->server().receivedFor("send").last().request;
        QVERIFY(sent.contains("box"));
        QVERIFY(!sent.contains("boxes"));
        // keys() returns the names sorted, so the expected list also relies on Alice's uid sorting
        // before Bob's.
        QCOMPARE(sent.value("textArchive").toObject().keys(), (QStringList{aliceUid, bobUid}));

        const QJsonObject received = waitForRow(*bob, "hello bob");
        QCOMPARE(received.value("status").toString(), QString("received"));
        QCOMPARE(received.value("from").toString(), aliceUid);
        QCOMPARE(received.value("arrival").toInteger(), 1);
        QCOMPARE(received.value("authorRecovery").toString(), bed->server().account(aliceUid)->recoveryKey);

        // The last two arguments name the quoted message by its author and id. Both must come back
        // unchanged in the row Alice receives.
        QVERIFY(bob->sendText(aliceUid, "hi alice", aliceUid, received.value("id").toString()));
        const QJsonObject reply = waitForRow(*alice, "hi alice");
        QCOMPARE(reply.value("quoteFrom").toString(), aliceUid);
        QCOMPARE(reply.value("quoteId").toString(), received.value("id").toString());
        // Alice's arrival is 1 although her store already holds her own message, which shows again
        // that own rows are not counted.
        QCOMPARE(reply.value("arrival").toInteger(), 1);
        // Alice's own message came back through her sync without a second row.
        int copies = 0;
        // Adds 1 for each row with the text. A result of 2 would mean the copy from the sync was
        // not matched to the row stored while sending.
        for (const QJsonValue& row : storedRows(*alice))
            copies += row.toObject().value("text").toString() == QLatin1String("hello bob");
        QCOMPARE(copies, 1);
        QCOMPARE(alice->messages().size(), 2);
    }

    void ownMessageOnSecondDevice()
    {
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        QVERIFY(alice->sendText(bobUid, "from the first device"));
        QTRY_COMPARE(rowWithText(storedRows(*alice), "from the first device").value("status").toString(),
                     QString("accepted"));
        const auto sent = bed->server().receivedFor("send").last().request;
        // With a second device the request has the boxes form, keyed by account and then by device
        // key, so the sender's other device gets a box of its own.
        QVERIFY(sent.value("boxes").toObject().value(aliceUid).toObject().contains(second->devicePublicKey()));

        const QJsonObject mine = waitForRow(*second, "from the first device");
        // On the second device the message counts as sent and not as received: it is stored as
        // accepted and without an arrival number.
        QCOMPARE(mine.value("status").toString(), QString("accepted"));
        QVERIFY(!mine.contains("arrival"));
        QCOMPARE(mine.value("from").toString(), aliceUid);
        // Bob opens the device form from a device that counts as verified (Alice's identity device).
        QCOMPARE(waitForRow(*bob, "from the first device").value("status").toString(), QString("received"));
    }

    void unverifiedDeviceIsDeferredUntilVerified()
    {
        auto bobSecond = bed->addDevice(*bob, "bob");
        QVERIFY(bobSecond);
        QVERIFY(ClientTestbed::pollOnce(*bobSecond));
        const QString newKey = bobSecond->devicePublicKey();
        QVERIFY(bobSecond->sendText(aliceUid, "from bob's new device"));
        QTRY_COMPARE(rowWithText(storedRows(*bobSecond), "from bob's new device").value("status").toString(),
                     QString("accepted"));

        // The second operand is there for its side effect. While nothing is deferred it polls once
        // and yields false, so the macro tries again; as soon as an item is deferred, the first
        // operand ends the wait.
        QTRY_VERIFY(!ChatClientProbe::store(*alice).value("deferred").toArray().isEmpty()
                    || (ClientTestbed::pollOnce(*alice) && false));
        const QJsonArray deferred = ChatClientProbe::store(*alice).value("deferred").toArray();
        QCOMPARE(deferred.size(), 1);
        QCOMPARE(deferred.first().toObject().value("kind").toString(), QString("private"));
        QVERIFY(rowWithText(storedRows(*alice), "from bob's new device").isEmpty());
        // The cursor has already moved to or past the held message, so a later sync will not bring
        // it again. The deferred entry is what the release has to work from.
        QVERIFY(ChatClientProbe::store(*alice).value("after").toInteger() >= deferred.first().toObject().value("seq").toInteger());

        // The review list offers the device; a typed key in another case is refused.
        const QJsonArray review = alice->deviceReviewList();
        // Looks for a row with both the new key and Bob's uid, as the list may hold other devices.
        QVERIFY(std::any_of(review.begin(), review.end(), [&](const QJsonValue& row) {
            return row.toObject().value("key").toString() == newKey && row.toObject().value("uid").toString() == bobUid;
        }));
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // Base64 is case-sensitive, so the lower-case form is a different key. The refusal is
        // signalled during the call, which is why no wait is needed.
        alice->verifyContactDevice(bobUid, newKey.toLower());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("输入的完整公钥与待核对设备不符。"));

        alice->verifyContactDevice(bobUid, newKey);
        // Verifying leads to the release without a poll from the test; the message moves from the
        // deferred list into the stored rows.
        QTRY_VERIFY(!rowWithText(storedRows(*alice), "from bob's new device").isEmpty());
        const QJsonObject released = rowWithText(storedRows(*alice), "from bob's new device");
        QCOMPARE(released.value("status").toString(), QString("received"));
        QVERIFY(released.value("arrival").toInteger() >= 1);
        QVERIFY(ChatClientProbe::store(*alice).value("deferred").toArray().isEmpty());

        // Sending back now needs Bob's new device verified too, which it is.
        QVERIFY(alice->sendText(bobUid, "got it"));
    }

    void sendingToAnUnverifiedDeviceIsRefused()
    {
        auto bobSecond = bed->addDevice(*bob, "bob");
        QVERIFY(bobSecond);
        // This poll is how Alice learns of the new device. The refusal below depends on it.
        QVERIFY(ClientTestbed::pollOnce(*alice));
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QVERIFY(!alice->sendText(bobUid, "blocked by review"));
        // Bob as the window shows him: by his public uid.
        QCOMPARE(failed.first().first().toString(),
                 QString("请先独立核对账号 %1 新设备的完整公钥。").arg(bed->server().account(bobUid)->publicUid));
        // Makes sure the two uids differ. If they were equal, the message check above could not
        // tell which one was shown.
        QVERIFY(bed->server().account(bobUid)->publicUid != bobUid);
        QCOMPARE(ChatClientProbe::rostersAwaitingReview(*alice).size(), 1);
        // The refusal comes before anything is stored, so no row is left that would look like an
        // unsent message.
        QVERIFY(rowWithText(storedRows(*alice), "blocked by review").isEmpty());
    }

    void transientAndPermanentSendFailures()
    {
        LocalChatServer::Fault busy;
        busy.error = "server_busy";
        // The fault hits a single request: the retry after the next sync goes through.
        bed->server().injectFault("send", busy);
        QVERIFY(alice->sendText(bobUid, "try again later"));
        // Both conditions are needed. Before the request has left, nothing may be in flight
        // either, and the count shows that the server has seen it.
        QTRY_VERIFY(!ChatClientProbe::outboxInFlight(*alice) && bed->server().receivedFor("send").size() == 1);
        QCOMPARE(rowWithText(storedRows(*alice), "try again later").value("status").toString(), QString("pending"));
        // A busy server is a passing failure: the row stays pending and the item stays queued for
        // another attempt.
        QCOMPARE(ChatClientProbe::store(*alice).value("outbox").toArray().size(), 1);
        // The end of the next sync flushes it again.
        QVERIFY(ClientTestbed::pollOnce(*alice));
        QTRY_COMPARE(rowWithText(storedRows(*alice), "try again later").value("status").toString(), QString("accepted"));

        LocalChatServer::Fault refused;
        refused.error = "invalid_input";
        bed->server().injectFault("send", refused);
        QVERIFY(alice->sendText(bobUid, "never"));
        // A refusal of the input is final. The row becomes failed and keeps the server's error,
        // and the item leaves the outbox so that it isn't sent again.
        QTRY_COMPARE(rowWithText(storedRows(*alice), "never").value("status").toString(), QString("failed"));
        QCOMPARE(rowWithText(storedRows(*alice), "never").value("error").toString(), QString("invalid_input"));
        QVERIFY(ChatClientProbe::store(*alice).value("outbox").toArray().isEmpty());
    }

    void refusedSyncPages_data()
    {
        // The number selects which change the replaced sync handler makes to an otherwise genuine
        // page.
        QTest::addColumn<int>("shape");
        QTest::newRow("repeated seq") << 0;
        QTest::newRow("names neither party") << 1;
        QTest::newRow("seq equal to cursor") << 2;
        QTest::newRow("between two other users") << 3;
    }

    void refusedSyncPages()
    {
        QFETCH(int, shape);
        // Two messages are needed because the shapes alter the first or second entry of one page.
        QVERIFY(sendAll(*bob, aliceUid, {"one", "two"}));
        const QJsonObject before = ChatClientProbe::store(*alice);
        // The genuine handler is kept, both to be called from the altered one and to be put back
        // afterwards.
        const LocalChatServer::Handler real = bed->server().handler("sync");
        const qint64 cursor = before.value("after").toInteger();
        // Sealed by Bob's device for this device, well formed, but between Bob and someone else.
        const QJsonObject elsewhere{{"v", 1}, {"from", bobUid}, {"to", "424242"}, {"id", "elsewhere"}, {"text", "hi"}};
        // Sealed with the real secret of Bob's device, so the box itself opens. What remains wrong
        // in this shape is who the message is between.
        const QString elsewhereBox = sealBox(elsewhere, base64Field(alice->devicePublicKey()),
                                             ChatClientProbe::deviceSecret(*bob));
        QVERIFY(!elsewhereBox.isEmpty());
        // Captures copies. Writing bobUid = bobUid copies the member's value, so the handler does
        // not need a pointer to the test object.
        bed->server().setHandler("sync", [real, shape, cursor, elsewhereBox, bobUid = bobUid](const QJsonObject& request,
                                                                                          const QString& uid) {
            QJsonObject reply = real(request, uid);
            QJsonArray page = reply.value("messages").toArray();
            // A page with fewer than two entries is passed on as it is, since the changes below
            // need both.
            if (page.size() < 2)
                return reply;
            QJsonObject second = page.at(1).toObject();
            QJsonObject first = page.at(0).toObject();
            // With genuine numbers 1 and 2, shape 0 sends 1 and 1. Shape 2 gives the first message
            // the cursor's own number, which is no progress. The last shape keeps the second
            // entry's seq, time and key, so only the parties and the box differ.
            if (shape == 0)
                second.insert("seq", first.value("seq"));
            else if (shape == 1)
                second.insert("to", "424242");
            else if (shape == 2)
                first.insert("seq", cursor);
            else
                second = QJsonObject{{"from", bobUid}, {"to", "424242"}, {"id", "elsewhere"},
                                     {"seq", second.value("seq")}, {"created", second.value("created")},
                                     {"key", second.value("key")}, {"box", elsewhereBox}};
            // The entries were copies, so the page has to be given the altered ones, and the reply
            // the altered page.
            page.replace(0, first);
            page.replace(1, second);
            reply.insert("messages", page);
            return reply;
        });
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // The poll itself completes; the refusal shows in the failed signal and in the untouched
        // store.
        QVERIFY(ClientTestbed::pollOnce(*alice));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("消息身份或序号校验失败，已保留同步位置。"));
        // Compares the whole store. Even a valid first message next to a bad second one must not
        // be saved, and the cursor must stay where it was.
        QCOMPARE(ChatClientProbe::store(*alice), before);
        // The well-formed page that follows is taken whole.
        bed->server().setHandler("sync", real);
        // As the cursor did not move, the same two messages are fetched again, this time unaltered
        // and with no further failure.
        QVERIFY(ClientTestbed::pollOnce(*alice));
        QCOMPARE(failed.size(), 1);
        QVERIFY(!rowWithText(storedRows(*alice), "one").isEmpty());
        QVERIFY(!rowWithText(storedRows(*alice), "two").isEmpty());
    }

    void staleSyncPageIsDroppedAndPolledAgain()
    {
        QVERIFY(sendAll(*bob, aliceUid, {"sent while the page was under way"}));
        // The page is worked out at once, and arrives after the contacts changed.
        bed->server().holdReplies("sync");
        // Counted before the refresh, so the first contacts request is part of the difference
        // checked later.
        const int before = bed->server().receivedFor("contacts").size();
        alice->refresh();
        QTRY_COMPARE(bed->server().heldCount("sync"), 1);
        alice->invalidateContacts();

        // Starts as true so that the check below fails if the handler is never asked.
        bool storedWhenAskedAgain = true;
        const LocalChatServer::Handler real = bed->server().handler("contacts");
        // Installed after the refresh has made its own contacts request, so it sees the one that
        // follows the dropped page. At that moment neither the message nor a moved cursor may be
        // in the store.
        bed->server().setHandler("contacts", [&, real](const QJsonObject& request, const QString& uid) {
            storedWhenAskedAgain = !rowWithText(storedRows(*alice), "sent while the page was under way").isEmpty()
                || ChatClientProbe::store(*alice).value("after").toInteger() > 0;
            return real(request, uid);
        });
        bed->server().releaseReplies("sync");
        // With the tick stopped, only the dropped page asks again.
        QTRY_COMPARE(bed->server().receivedFor("contacts").size(), before + 2);
        QVERIFY(!storedWhenAskedAgain);
        QTRY_VERIFY(!ChatClientProbe::pollsUnderWay(*alice));
        bed->server().setHandler("contacts", real);
        // An arrival of 1 shows that the dropped page left no trace in the counter and that the
        // message was taken once.
        QCOMPARE(rowWithText(storedRows(*alice), "sent while the page was under way").value("arrival").toInteger(), 1);
    }

    void syncFollowsMorePages_data()
    {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("pages until no more") << false;
        QTest::newRow("more without progress ends the sync") << true;
    }

    void syncFollowsMorePages()
    {
        QFETCH(bool, stalled);
        const QStringList texts{"page 1", "page 2", "page 3", "page 4", "page 5"};
        QVERIFY(sendAll(*bob, aliceUid, texts));
        // Five messages at two per page need three requests: from 0 to 2, from 2 to 4 and from 4
        // to 5.
        bed->server().setSyncPageSize(2);
        if (stalled) {
            // Keeps promising more while delivering nothing. A client that followed the flag alone
            // would ask without end.
            bed->server().setHandler("sync", [](const QJsonObject&, const QString&) {
                return QJsonObject{{"ok", true}, {"messages", QJsonArray{}}, {"more", true}};
            });
        }
        // Forgets the traffic of the set-up, so the counts below belong to the one poll that
        // follows.
        bed->server().clearReceived();
        QVERIFY(ClientTestbed::pollOnce(*alice));

        // One chain under one contacts request, one page after the other from the stored cursor.
        QCOMPARE(bed->server().receivedFor("contacts").size(), 1);
        QList<qint64> cursors;
        // The default of -1 makes a request without a cursor differ from one that asks from 0.
        for (const auto& sync : bed->server().receivedFor("sync"))
            cursors << sync.request.value("after").toInteger(-1);
        if (stalled) {
            QCOMPARE(cursors, QList<qint64>{0});
            QVERIFY(storedRows(*alice).isEmpty());
            return;
        }
        QCOMPARE(cursors, (QList<qint64>{0, 2, 4}));
        QCOMPARE(ChatClientProbe::store(*alice).value("after").toInteger(), 5);
        // Arrival numbers run on across pages, so page 5 gets 5 although it stands alone on the
        // third page.
        for (qsizetype i = 0; i < texts.size(); ++i)
            QCOMPARE(rowWithText(storedRows(*alice), texts.at(i)).value("arrival").toInteger(), i + 1);
    }

    void slowModeBarsOnlyItsConversation()
    {
        auto carol = bed->registeredClient("carol");
        QVERIFY(carol);
        const QString carolUid = ChatClientProbe::uid(*carol);
        QVERIFY(bed->makeFriends(*alice, *carol));
        // init quieted the clients before this friendship was made. Both are quieted now so that
        // background polls don't mix into the counts.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*carol));

        LocalChatServer::Fault slow;
        slow.error = "slow_mode";
        // Long enough that the bar can't run out during the test, so Bob's message has to stay
        // pending.
        slow.retryAfter = 600;
        bed->server().injectFault("send", slow);
        QVERIFY(alice->sendText(bobUid, "held back"));
        QTRY_VERIFY(!ChatClientProbe::outboxInFlight(*alice) && bed->server().receivedFor("send").size() == 1);
        // The limit is stored under the conversation's own key with the time it ends. The plain
        // send key would hold back messages to everyone.
        QVERIFY(ChatClientProbe::rateLimits(*alice).value("send:" + bobUid) > QDateTime::currentSecsSinceEpoch());
        QVERIFY(!ChatClientProbe::rateLimits(*alice).contains("send"));

        // Bob's conversation waits; Carol's goes out past it.
        QVERIFY(alice->sendText(carolUid, "goes out"));
        QTRY_COMPARE(rowWithText(storedRows(*alice), "goes out").value("status").toString(), QString("accepted"));
        QCOMPARE(rowWithText(storedRows(*alice), "held back").value("status").toString(), QString("pending"));
        const QJsonArray outbox = ChatClientProbe::store(*alice).value("outbox").toArray();
        QCOMPARE(outbox.size(), 1);
        QCOMPARE(outbox.first().toObject().value("peer").toString(), bobUid);
        // One refused attempt to Bob and one send to Carol. The barred message was not tried again
        // when the outbox was worked through.
        QCOMPARE(bed->server().receivedFor("send").size(), 2);
        QCOMPARE(bed->server().receivedFor("send").last().request.value("peer").toString(), carolUid);
    }

    void outboxExtras()
    {
        // A failed row of this account is retried; rows that are not that one stay.
        QJsonObject staged = ChatClientProbe::store(*alice);
        // Two rows share the id r1 but have different authors, and r2 is own but accepted. The
        // retry may therefore match neither by id alone nor by author alone.
        staged.insert("messages",
                      QJsonArray{QJsonObject{{"id", "r1"}, {"from", aliceUid}, {"to", bobUid}, {"text", "first try"},
                                             {"status", "failed"}, {"error", "invalid_input"}},
                                 QJsonObject{{"id", "r1"}, {"from", bobUid}, {"to", aliceUid}, {"text", "same id"},
                                             {"status", "received"}},
                                 QJsonObject{{"id", "r2"}, {"from", aliceUid}, {"to", bobUid}, {"text", "went out"},
                                             {"status", "accepted"}}});
        // The conversation's option sets a lifetime of 3600 seconds for new messages, which the
        // sent message has to pick up.
        staged.insert("options", QJsonObject{{"p:" + bobUid, QJsonObject{{"expireSeconds", 3600}}}});
        QVERIFY(alice->saveStore(staged));

        const QString fixed = "0f8fad5bd9cb469fa16570867728950e";
        // The end time is fixed somewhere during the call, so it is checked against both readings
        // of the clock. For readings 1000 and 1001 it must lie between 4600 and 4601.
        const qint64 start = QDateTime::currentSecsSinceEpoch();
        QVERIFY(alice->sendMessage(bobUid, "second try", {}, {}, {{"fixedId", fixed}, {"retryOf", "r1"}}));
        const qint64 end = QDateTime::currentSecsSinceEpoch();

        QStringList ids;
        for (const QJsonValue& row : storedRows(*alice))
            ids << row.toObject().value("id").toString() + "/" + row.toObject().value("text").toString();
        // Only the own failed r1 is gone. Bob's row with the same id and the accepted one stay,
        // and the new attempt comes last under the id it was given.
        QCOMPARE(ids, (QStringList{"r1/same id", "r2/went out", fixed + "/second try"}));
        const QJsonObject pending = rowWithText(storedRows(*alice), "second try");
        const qint64 disappears = pending.value("disappears").toInteger();
        QVERIFY(disappears >= start + 3600 && disappears <= end + 3600);
        // Both extras are instructions to the sending client. They must appear neither in its
        // stored row nor in the request nor at the recipient.
        QVERIFY(!pending.contains("fixedId") && !pending.contains("retryOf"));

        QTRY_COMPARE(rowWithText(storedRows(*alice), "second try").value("status").toString(), QString("accepted"));
        const QJsonObject sent = bed->server().receivedFor("send").last().request;
        QCOMPARE(sent.value("id").toString(), fixed);
        // The end time is the one stored while queueing, not worked out anew when sending, so both
        // sides let the message disappear at the same moment.
        QCOMPARE(sent.value("disappears").toInteger(), disappears);
        QVERIFY(!sent.contains("fixedId") && !sent.contains("retryOf"));

        const QJsonObject received = waitForRow(*bob, "second try");
        QCOMPARE(received.value("id").toString(), fixed);
        QCOMPARE(received.value("disappears").toInteger(), disappears);
        QVERIFY(!received.contains("fixedId") && !received.contains("retryOf"));
    }

    void largeSendUsesTheEnvelopeForm()
    {
        auto bobSecond = bed->addDevice(*bob, "bob");
        QVERIFY(bobSecond);
        QVERIFY(ClientTestbed::pollOnce(*bobSecond));
        // Control characters are escaped six-fold in JSON, so three copies outgrow a plain line.
        const QString text = QString(7000, QChar(1)) + QString(1192, 'x');
        // 7000 + 1192 = 8192 bytes, the longest text that is still accepted. Escaped it takes 7000
        // * 6 + 1192 = 43,192 bytes, so three copies come to 129,576 even before sealing.
        QCOMPARE(text.toUtf8().size(), 8192);
        QVERIFY(bobSecond->sendText(aliceUid, text));
        QTRY_VERIFY(ChatClientProbe::store(*bobSecond).value("outbox").toArray().isEmpty());
        const auto sent = bed->server().receivedFor("send").last();
        QVERIFY(sent.envelope);
        // Confirms that the request really was longer than this bound, so the envelope form was
        // used for its size.
        QVERIFY(sent.lineBytes > 98304);
        QCOMPARE(rowWithText(storedRows(*bobSecond), text).value("status").toString(), QString("accepted"));
    }

    void oversizedQueuedItemIsMarkedFailed()
    {
        // An item that can never pass the transport must not block the outbox.
        QJsonObject staged = ChatClientProbe::store(*alice);
        // The oversized item, 17 MiB of box, stands first, so the small one can go out only if the
        // outbox gets past it. The items are staged directly because sendText would refuse such a
        // length.
        staged.insert("outbox", QJsonArray{QJsonObject{{"id", "huge"}, {"peer", bobUid},
                                                       {"box", QString(17825792, 'a')}},
                                           QJsonObject{{"id", "small"}, {"peer", bobUid}, {"box", "abc"}}});
        // Gives the oversized item its row, as the failure is shown on the row with the same id.
        staged.insert("messages", QJsonArray{QJsonObject{{"id", "huge"}, {"from", aliceUid}, {"to", bobUid},
                                                         {"text", "x"}, {"status", "pending"}}});
        QVERIFY(alice->saveStore(staged));
        // Starts sending straight away, without a sync before it.
        alice->flush();
        QTRY_COMPARE(storedRows(*alice).first().toObject().value("status").toString(), QString("failed"));
        QCOMPARE(storedRows(*alice).first().toObject().value("error").toString(), QString("request_too_large"));
        QTRY_VERIFY(!bed->server().receivedFor("send").isEmpty());
        // The small item reached the server after the oversized one had been given up locally with
        // request_too_large.
        QCOMPARE(bed->server().receivedFor("send").last().request.value("id").toString(), QString("small"));
    }

    void queueingRefusals_data()
    {
        // An empty message column means that the text is to be queued. The rows of 8192 and 8193
        // bytes stand on either side of the length limit.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("toFriend");
        QTest::addColumn<QString>("message");
        // The mixed case and the leading word show that a file address is found anywhere in the
        // text and in any case.
        QTest::newRow("local file") << "see File://c:/x.txt" << true << "本机文件请作为附件发送。";
        QTest::newRow("blanks only") << "   \n " << true << "请输入 1 至 8192 字节的消息并确认已登录。";
        QTest::newRow("8193 bytes") << QString(8193, 'a') << true << "请输入 1 至 8192 字节的消息并确认已登录。";
        QTest::newRow("8192 bytes") << QString(8192, 'a') << true << QString();
        QTest::newRow("not a friend") << "hello" << false << "请选择已通过验证的好友。";
    }

    void queueingRefusals()
    {
        QFETCH(QString, text);
        QFETCH(bool, toFriend);
        QFETCH(QString, message);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // Where toFriend is false the recipient is a uid that belongs to none of Alice's friends.
        const bool queued = alice->sendText(toFriend ? bobUid : QString("999999"), text);
        QCOMPARE(queued, message.isEmpty());
        if (!message.isEmpty()) {
            // The refusal is signalled before sendText returns, so exactly one signal is already
            // there.
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), message);
        }
    }

    void noteToSelf()
    {
        QVERIFY(alice->sendText(aliceUid, "remember the milk"));
        const auto sent = bed->server().receivedFor("send");
        QTRY_COMPARE(rowWithText(storedRows(*alice), "remember the milk").value("status").toString(),
                     QString("accepted"));
        // Sender and recipient are the same account here, so the archive holds one copy and not
        // two.
        QCOMPARE(bed->server().receivedFor("send").last().request.value("textArchive").toObject().keys(),
                 QStringList{aliceUid});
        // The sync brings the message back to the account that sent it. It has to be matched to
        // the stored row and must not be added as a received one.
        QVERIFY(ClientTestbed::pollOnce(*alice));
        int copies = 0;
        for (const QJsonValue& row : storedRows(*alice))
            copies += row.toObject().value("text").toString() == QLatin1String("remember the milk");
        QCOMPARE(copies, 1);
    }
};

QTEST_MAIN(PrivateMessagingTest)
#include "tst_privatemessaging.moc"
