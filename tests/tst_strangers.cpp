// Message requests end to end: Alice, Bob, Carol and Dave, none friends, each a
// real client against the local chat server over TLS.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace {

// Returns what the client currently shows from this sender. An empty object means that there is no
// such request, which the tests check with isEmpty().
QJsonObject requestFrom(ChatClient& client, const QString& uid)
{
    for (const QJsonValue& value : client.strangerRequests()) {
        if (value.toObject().value("uid").toString() == uid)
            return value.toObject();
    }
    return {};
}

// Asks the server and not a client, so a request that a client merely hides still counts. The
// answer is a snapshot, which is why the callers poll it.
bool waitsOnServer(LocalChatServer& server, const QString& from, const QString& to)
{
    const QList<QJsonObject> waiting = server.strangerRequests();
    return std::any_of(waiting.begin(), waiting.end(), [&](const QJsonObject& request) {
        return request.value("from").toString() == from && request.value("to").toString() == to;
    });
}

} // namespace

// The tests share one server and four accounts, and Qt Test runs them in the order they are
// declared. Friendships, pinned keys and waiting requests therefore carry over from one test to
// the next, and a test that leaves a request waiting has to reject it before the same pair is used
// again. A typical path goes from sendStranger() through the sender's "strangerOutbox" to the
// server, then by a poll into the recipient's "strangerInbox", and ends with acceptStranger() or
// rejectStranger(). blockedSenders() comes last because its block is not lifted.
class StrangersTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients and so destroyed after them: the server outlives its
    // connections.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    std::unique_ptr<ChatClient> dave;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString daveUid;
    LocalChatServer::Handler inbox;  // the server's own inbox, for tests that bend its reply

    // Polls until the request from `from` shows on the recipient, or the time is up.
    bool arrives(ChatClient& recipient, const QString& from)
    {
        // Looks before it polls, so a request the client fetched by itself is found at once. The
        // result of a single poll does not matter, because the next round tries again.
        return QTest::qWaitFor([&] {
            if (!requestFrom(recipient, from).isEmpty())
                return true;
            ClientTestbed::pollOnce(recipient);
            return false;
        }, 15000);
    }

    // One inbox reply stored after this call.
    bool inboxPolled(ChatClient& client)
    {
        // A reply already under way may have been asked for before the caller changed something,
        // so it is waited out first. The poll then starts a new one, and the last wait lasts until
        // that one has been dealt with.
        return QTest::qWaitFor([&] { return !ChatClientProbe::strangersInFlight(client); }, 15000)
            && ClientTestbed::pollOnce(client)
            && QTest::qWaitFor([&] { return !ChatClientProbe::strangersInFlight(client); }, 15000);
    }

private slots:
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
        // The tests write in several directions, so each of the four has to accept strangers.
        for (ChatClient* recipient : {alice.get(), bob.get(), carol.get(), dave.get()})
            QVERIFY(ClientTestbed::allowStrangers(*recipient, true));
        // Kept before any test replaces the handler. cleanup() puts it back, and the replacements
        // call it to get a genuine reply to alter.
        inbox = bed->server().handler("stranger_inbox");
    }

    // Runs after a failed test as well, so an altered inbox, the sync setting or a held answer
    // does not reach the next one. oneBadKeyDiscardsTheInbox() also calls it halfway through.
    void cleanup()
    {
        bed->server().setHandler("stranger_inbox", inbox);
        bed->server().setAcceptedRequestsSynced(false);
        bed->server().releaseReplies("stranger_accept");
    }

    void acceptedRequestMakesFriends()
    {
        // Set up before the first step, so the check at the end covers the whole exchange.
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->sendStranger("carol", QStringLiteral("你好，我们在群里见过"));
        QTRY_VERIFY_WITH_TIMEOUT(waitsOnServer(bed->server(), aliceUid, carolUid), 15000);
        // The server has the request before its answer reaches the sender, so the queue may still
        // be full for a moment and is waited for separately.
        QTRY_VERIFY(ChatClientProbe::store(*alice).value("strangerOutbox").toArray().isEmpty());
        // The recipient's key was pinned when the request was queued.
        QCOMPARE(ChatClientProbe::store(*alice).value("pins").toObject().value(carolUid).toString(),
                 bed->server().account(carolUid)->identityKey);

        QVERIFY(arrives(*carol, aliceUid));
        const QJsonObject request = requestFrom(*carol, aliceUid);
        QCOMPARE(request.value("text").toString(), QStringLiteral("你好，我们在群里见过"));
        // Says that the message could be opened and its sender verified; without it a request can
        // be rejected but not accepted.
        QVERIFY(request.value("valid").toBool());
        QCOMPARE(request.value("username").toString(), QString("alice"));
        QVERIFY(request.value("expires").toInteger() > QDateTime::currentSecsSinceEpoch());

        carol->acceptStranger(aliceUid);
        // Hidden until the next inbox reply, which no longer has it.
        QTRY_VERIFY_WITH_TIMEOUT(listsUid(carol->friends(), aliceUid), 15000);
        // Waits for a fresh inbox reply. Without it the next check would pass merely because the
        // client hides an accepted request.
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::strangersLoaded(*carol), 15000);
        QVERIFY(requestFrom(*carol, aliceUid).isEmpty());
        QVERIFY(!waitsOnServer(bed->server(), aliceUid, carolUid));
        // The comma makes every check poll first and then use the friend list as the result. The
        // inner parentheses keep the macro from taking the comma as the end of its argument.
        QTRY_VERIFY_WITH_TIMEOUT((ClientTestbed::pollOnce(*alice), listsUid(alice->friends(), carolUid)), 15000);
        QVERIFY(failed.isEmpty());
    }

    // The one message a stranger wrote stays as the first message of the new conversation,
    // once, however the server also hands it over.
    void acceptedRequestKeepsItsText_data()
    {
        // "synced" makes the server also deliver an accepted request as an ordinary message;
        // "syncedFirst" lets that message overtake the answer to the acceptance, so it makes sense
        // only together with "synced".
        QTest::addColumn<bool>("synced");
        QTest::addColumn<bool>("syncedFirst");
        QTest::newRow("kept from the request box") << false << false;
        QTest::newRow("synced after the answer") << true << false;
        QTest::newRow("synced before the answer") << true << true;
    }
    void acceptedRequestKeepsItsText()
    {
        QFETCH(bool, synced);
        QFETCH(bool, syncedFirst);
        // Accepting makes the two accounts friends for good, so each row registers its own pair.
        // The first twelve letters of the tag keep the names apart: "keptfromther", "syncedaftert"
        // and "syncedbefore".
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).remove(' ');
        auto writer = bed->registeredClient("w" + tag.left(12));
        auto reader = bed->registeredClient("r" + tag.left(12));
        QVERIFY(writer && reader);
        QVERIFY(ClientTestbed::allowStrangers(*reader, true));
        const QString writerUid = writer->userId();
        const QString readerUid = reader->userId();
        bed->server().setAcceptedRequestsSynced(synced);

        // Written an hour before it is accepted, by the server's clock.
        bed->server().advanceClock(-3600);
        writer->sendStranger(readerUid, QStringLiteral("第一句话 from a stranger"));
        // The result is checked only after the clock has been put right, as a failed check would
        // leave the function with the server an hour behind.
        const bool stored = QTest::qWaitFor([&] { return waitsOnServer(bed->server(), writerUid, readerUid); }, 15000);
        bed->server().advanceClock(3600);
        QVERIFY(stored);
        QJsonObject sent;
        // Copied before the acceptance removes the request from the server; its id and time are
        // the reference for the checks below.
        for (const QJsonObject& request : bed->server().strangerRequests()) {
            if (request.value("from").toString() == writerUid)
                sent = request;
        }
        QVERIFY(arrives(*reader, writerUid));
        // The request is about 3600 seconds old, and 600 of them are left as leeway for a slow
        // run. A message stamped on acceptance could not pass for it later on.
        QVERIFY(sent.value("created").toInteger() < QDateTime::currentSecsSinceEpoch() - 3000);

        // The server takes the answer at once, its reply is late: the sync gets there first.
        if (syncedFirst)
            bed->server().holdReplies("stranger_accept");
        reader->acceptStranger(writerUid);
        if (syncedFirst) {
            // One held answer shows that the server has already carried out the acceptance while
            // the reader does not know it yet.
            QTRY_COMPARE_WITH_TIMEOUT(bed->server().heldCount("stranger_accept"), 1, 15000);
            // The answer is still held, so a row that shows up now can have come from the sync
            // alone.
            QTRY_VERIFY_WITH_TIMEOUT((ClientTestbed::pollOnce(*reader),
                                      !rowWithText(reader->messages(), QStringLiteral("第一句话 from a stranger")).isEmpty()),
                                     15000);
            bed->server().releaseReplies("stranger_accept");
        }
        QTRY_VERIFY_WITH_TIMEOUT(listsUid(reader->friends(), writerUid), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::strangersLoaded(*reader), 15000);
        // A sync after the answer: with a server that syncs it, the message comes once more.
        QVERIFY(ClientTestbed::pollOnce(*reader));

        QJsonArray conversation;
        // Collects both directions with the writer, so a message stored twice would give two rows.
        for (const QJsonValue& value : reader->messages()) {
            const QJsonObject row = value.toObject();
            if (row.value("from").toString() == writerUid || row.value("to").toString() == writerUid)
                conversation.append(row);
        }
        QCOMPARE(conversation.size(), 1);
        const QJsonObject first = conversation.first().toObject();
        QCOMPARE(first.value("text").toString(), QStringLiteral("第一句话 from a stranger"));
        // The row keeps the id and time of the request, whichever way it arrived.
        QCOMPARE(first.value("id").toString(), sent.value("id").toString());
        QCOMPARE(first.value("from").toString(), writerUid);
        QCOMPARE(first.value("to").toString(), readerUid);
        QCOMPARE(first.value("status").toString(), QString("received"));
        QCOMPARE(first.value("created").toInteger(), sent.value("created").toInteger());
        // The number comes with the synced message; a row made from the request box alone has
        // none.
        QCOMPARE(first.contains("seq"), synced);
    }

    void rejectedRequestIsGone()
    {
        bob->sendStranger(daveUid, "hello dave");
        QVERIFY(arrives(*dave, bobUid));
        dave->rejectStranger(bobUid);
        QTRY_VERIFY_WITH_TIMEOUT(!waitsOnServer(bed->server(), bobUid, daveUid), 15000);
        // Asks for a new inbox, so the request is absent because the server no longer has it and
        // not just because the client hides it.
        QVERIFY(inboxPolled(*dave));
        QVERIFY(ChatClientProbe::strangersLoaded(*dave));
        QVERIFY(requestFrom(*dave, bobUid).isEmpty());
        QVERIFY(!listsUid(dave->friends(), bobUid));
        QSignalSpy failed(dave.get(), &ChatClient::failed);
        // The refusal is checked without waiting, so it has to be reported before the call
        // returns.
        dave->acceptStranger(bobUid);
        QVERIFY(reported(failed, "该请求已处理，请刷新。"));
    }

    // With "allowStrangers" off the server refuses the request: the sender hears it once,
    // the queue lets it go, and nothing waits for the recipient.
    void switchedOffRecipientRefuses()
    {
        QVERIFY(ClientTestbed::allowStrangers(*dave, false));
        // Restores the setting even if a check fails; later tests write to Dave and would be
        // refused otherwise.
        auto restore = qScopeGuard([this] { QVERIFY(ClientTestbed::allowStrangers(*dave, true)); });
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // Counted beforehand, because earlier tests have sent requests too. Exactly one more means
        // that a refused request is not tried again.
        const qsizetype sends = bed->server().receivedFor("stranger_send").size();
        alice->sendStranger("dave", "are you there?");
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "已屏蔽联系，操作未送达。"), 15000);
        QCOMPARE(bed->server().receivedFor("stranger_send").size(), sends + 1);
        QTRY_VERIFY(ChatClientProbe::store(*alice).value("strangerOutbox").toArray().isEmpty());
        QVERIFY(!waitsOnServer(bed->server(), aliceUid, daveUid));
        QVERIFY(inboxPolled(*dave));
        QVERIFY(requestFrom(*dave, aliceUid).isEmpty());
    }

    void refusedTexts_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason");
        // Shared by the texts that are empty or too long; the limits in the message are 1 and 8192
        // bytes.
        const QString size = "请输入 1 至 8192 字节的请求消息并登录。";
        QTest::newRow("spaces only") << "dave" << QString("  \t ") << size;
        // One byte above the limit, in characters that take one byte each.
        QTest::newRow("8193 bytes") << "dave" << QString(8193, 'x') << size;
        // Only 2732 characters, but 2731 × 3 + 1 = 8194 bytes in UTF-8, so a limit that counted
        // characters would let it pass.
        QTest::newRow("8193 bytes in three-byte characters") << "dave" << (QString(2731, QChar(0x4F60)) + "x") << size;
        // The sender in this test is Bob, so his own name is refused as a recipient.
        QTest::newRow("to oneself") << "bob" << QString("me") << QString("请求对象无效或对方设备公钥已变更。");
        QTest::newRow("unknown account") << "nobody" << QString("hi") << QString("未找到该账号");
    }

    void refusedTexts()
    {
        QFETCH(QString, identity);
        QFETCH(QString, text);
        QFETCH(QString, reason);
        // Leaves the server's list empty, so a request found below could only come from this row.
        bed->server().clearReceived();
        // Queue and pins are compared with this copy: a refused text must neither stay queued nor
        // pin the recipient's key.
        const QJsonObject before = ChatClientProbe::store(*bob);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        bob->sendStranger(identity, text);
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, reason), 15000);
        QVERIFY(bed->server().receivedFor("stranger_send").isEmpty());
        QCOMPARE(ChatClientProbe::store(*bob).value("strangerOutbox"), before.value("strangerOutbox"));
        QCOMPARE(ChatClientProbe::store(*bob).value("pins"), before.value("pins"));
    }

    void changedKeyIsRefusedAndNothingPinned()
    {
        // Dave's pin says another key than the server gives now.
        QJsonObject pins = ChatClientProbe::store(*dave).value("pins").toObject();
        // Simulates an account whose key has changed since it was pinned.
        pins.insert(carolUid, keyOf('k'));
        QJsonObject store = ChatClientProbe::store(*dave);
        store.insert("pins", pins);
        QVERIFY(dave->saveStore(store));
        QSignalSpy failed(dave.get(), &ChatClient::failed);
        dave->sendStranger("carol", "hi");
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "请求对象无效或对方设备公钥已变更。"), 15000);
        // The old pin has to survive: the client refuses to send and does not silently take over
        // the key the server gives.
        QCOMPARE(ChatClientProbe::store(*dave).value("pins").toObject().value(carolUid).toString(), keyOf('k'));
        QVERIFY(ChatClientProbe::store(*dave).value("strangerOutbox").toArray().isEmpty());
        // Puts the real key back for the tests that follow. The copy of the store dates from
        // before the attempt, which is harmless because the queue stayed empty.
        pins.insert(carolUid, bed->server().account(carolUid)->identityKey);
        store.insert("pins", pins);
        QVERIFY(dave->saveStore(store));
    }

    void secondQueuedRequestIsRefused()
    {
        // The server takes the request but its answer waits, so the first request stays in Carol's
        // queue for as long as the test needs.
        bed->server().holdReplies("stranger_send");
        QSignalSpy failed(carol.get(), &ChatClient::failed);
        carol->sendStranger("dave", "first");
        QTRY_VERIFY_WITH_TIMEOUT(bed->server().heldCount("stranger_send") == 1, 15000);
        carol->sendStranger("dave", "second");
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "已有请求消息等待发送。"), 15000);
        // The second text was refused without replacing or joining the first.
        QCOMPARE(ChatClientProbe::store(*carol).value("strangerOutbox").toArray().size(), 1);
        bed->server().releaseReplies("stranger_send");
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::store(*carol).value("strangerOutbox").toArray().isEmpty(), 15000);
        QVERIFY(arrives(*dave, carolUid));
        QCOMPARE(requestFrom(*dave, carolUid).value("text").toString(), QString("first"));
        // The server holds one per pair: a further request is refused there and leaves the queue.
        carol->sendStranger("dave", "third");
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "服务器返回 request_pending"), 15000);
        QTRY_VERIFY(ChatClientProbe::store(*carol).value("strangerOutbox").toArray().isEmpty());
        // Frees the pair again, as the next tests also write to Dave.
        dave->rejectStranger(carolUid);
        QTRY_VERIFY_WITH_TIMEOUT(!waitsOnServer(bed->server(), carolUid, daveUid), 15000);
    }

    void oneBadKeyDiscardsTheInbox_data()
    {
        QTest::addColumn<QString>("sender");  // "alice", or "bob" whose key Dave has pinned
        QTest::addColumn<QString>("key");
        // Fails by its length, whereas the key in the next row fails because it contradicts the
        // pin.
        QTest::newRow("key of 31 bytes") << "alice" << QString::fromLatin1(QByteArray(31, 'k').toBase64());
        QTest::newRow("key other than the pinned one") << "bob" << keyOf('k');
    }

    void oneBadKeyDiscardsTheInbox()
    {
        QFETCH(QString, sender);
        QFETCH(QString, key);
        const QString senderUid = sender == "alice" ? aliceUid : bobUid;
        // A genuine request comes first, so there is a stored inbox that could be lost and a pin
        // for Bob that the second row can contradict.
        bob->sendStranger("dave", "kept before");
        QVERIFY(arrives(*dave, bobUid));
        const QJsonArray kept = ChatClientProbe::store(*dave).value("strangerInbox").toArray();
        const QJsonObject pinsBefore = ChatClientProbe::store(*dave).value("pins").toObject();
        QVERIFY(pinsBefore.contains(bobUid));
        // Appends one bad entry to the genuine reply, so good and bad arrive together. The sender
        // and key are captured by value because the handler stays in place until cleanup() and may
        // be called after this function has returned early.
        bed->server().setHandler("stranger_inbox", [this, senderUid, key](const QJsonObject& r, const QString& uid) {
            QJsonObject reply = inbox(r, uid);
            QJsonArray requests = reply.value("requests").toArray();
            requests.append(QJsonObject{{"uid", senderUid},
                                        {"key", key},
                                        {"id", "x"},
                                        {"expires", QDateTime::currentSecsSinceEpoch() + 100},
                                        {"box", "AAAA"}});
            reply.insert("requests", requests);
            return reply;
        });
        QSignalSpy failed(dave.get(), &ChatClient::failed);
        QVERIFY(inboxPolled(*dave));
        QVERIFY(reported(failed, "陌生人请求公钥无效。"));
        // Nothing is shown after a refused reply, although the stored inbox checked next is
        // unchanged.
        QVERIFY(dave->strangerRequests().isEmpty());
        QCOMPARE(ChatClientProbe::store(*dave).value("strangerInbox").toArray(), kept);
        QVERIFY(!ChatClientProbe::store(*dave).value("pins").toObject().value(aliceUid).toString().startsWith(
            QString::fromLatin1(QByteArray(31, 'k').toBase64())));
        // The reply is refused as a whole, so it must not add or change a pin.
        QCOMPARE(ChatClientProbe::store(*dave).value("pins").toObject(), pinsBefore);

        // Reports success but has no list of requests. This must not be read as an empty inbox,
        // which would wipe the stored one.
        bed->server().setHandler("stranger_inbox", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}};
        });
        failed.clear();
        QVERIFY(inboxPolled(*dave));
        QVERIFY(reported(failed, "陌生人请求列表无效。"));
        QCOMPARE(ChatClientProbe::store(*dave).value("strangerInbox").toArray(), kept);

        // Brings back the genuine handler in mid-test. The server still has Bob's request, so the
        // next good reply makes it visible again.
        cleanup();
        QVERIFY(inboxPolled(*dave));
        QVERIFY(!requestFrom(*dave, bobUid).isEmpty());
        // The next row sends from Bob to Dave once more, and the server holds one request per
        // pair.
        dave->rejectStranger(bobUid);
        QTRY_VERIFY_WITH_TIMEOUT(!waitsOnServer(bed->server(), bobUid, daveUid), 15000);
    }

    void unopenableRequestCanOnlyBeRejected()
    {
        // In place before the request is sent: Dave's own poll may fetch it at any moment.
        bed->server().setHandler("stranger_inbox", [this](const QJsonObject& r, const QString& uid) {
            QJsonObject reply = inbox(r, uid);
            QJsonArray requests;
            for (const QJsonValue& value : reply.value("requests").toArray()) {
                QJsonObject request = value.toObject();
                // Replaces just the sealed content. Sender and key stay genuine, so the inbox
                // itself is accepted and only this message cannot be opened.
                request.insert("box", QString::fromLatin1(QByteArray(80, 'z').toBase64()));
                requests.append(request);
            }
            reply.insert("requests", requests);
            return reply;
        });
        bob->sendStranger("dave", "sealed for nobody");
        QTRY_VERIFY_WITH_TIMEOUT(waitsOnServer(bed->server(), bobUid, daveUid), 15000);
        QVERIFY(arrives(*dave, bobUid));
        const QJsonObject request = requestFrom(*dave, bobUid);
        // The request is still listed, with empty text, so that the recipient can get rid of it.
        QVERIFY(!request.value("valid").toBool());
        QCOMPARE(request.value("text").toString(), QString());

        QSignalSpy failed(dave.get(), &ChatClient::failed);
        // Emptied right before the attempt, so the check below proves that the acceptance never
        // left the client.
        bed->server().clearReceived();
        dave->acceptStranger(bobUid);
        QVERIFY(reported(failed, "请求消息身份校验失败，可以拒绝此请求。"));
        QVERIFY(bed->server().receivedFor("stranger_accept").isEmpty());
        // Rejecting needs no readable content, so it works where accepting was refused.
        dave->rejectStranger(bobUid);
        QTRY_VERIFY_WITH_TIMEOUT(!waitsOnServer(bed->server(), bobUid, daveUid), 15000);
        QVERIFY(!listsUid(dave->friends(), bobUid));
    }

    void expiredRequestIsPinnedNotKept()
    {
        // Sent while the server's clock stood eight days back: void by the clients' clock.
        bed->server().advanceClock(-8 * 86400);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        bob->sendStranger("carol", "too late");
        QTRY_VERIFY_WITH_TIMEOUT(waitsOnServer(bed->server(), bobUid, carolUid), 15000);
        // Removes Bob's pin first; if it is there again after the poll, that poll has set it.
        QJsonObject store = ChatClientProbe::store(*carol);
        QJsonObject pins = store.value("pins").toObject();
        pins.remove(bobUid);
        store.insert("pins", pins);
        QVERIFY(carol->saveStore(store));
        // Polled before the clock is moved on, so at this moment the request is out of date by the
        // client's clock but not by the server's.
        QVERIFY(inboxPolled(*carol));
        bed->server().advanceClock(8 * 86400);
        // The sender's key is taken over even though the request itself is dropped.
        QCOMPARE(ChatClientProbe::store(*carol).value("pins").toObject().value(bobUid).toString(),
                 bed->server().account(bobUid)->identityKey);
        QVERIFY(requestFrom(*carol, bobUid).isEmpty());
        // Looks into the store as well, since the visible list might leave out an expired entry
        // that is still kept.
        QVERIFY(!listsUid(ChatClientProbe::store(*carol).value("strangerInbox").toArray(), bobUid));
        // The sender is told nothing: for him the request was delivered.
        QVERIFY(failed.isEmpty());
    }

    void pruneDropsEntriesWithoutFutureExpiry()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QJsonObject store = ChatClientProbe::store(*dave);
        // Covers an expiry ahead, one exactly now, none at all and one in the past. Just the first
        // survives, so an entry has to expire strictly later than the present second to be kept.
        store.insert("strangerInbox", QJsonArray{QJsonObject{{"uid", "1"}, {"expires", now + 100}, {"valid", true}},
                                                 QJsonObject{{"uid", "2"}, {"expires", now}},
                                                 QJsonObject{{"uid", "3"}},
                                                 QJsonObject{{"uid", "4"}, {"expires", now - 5}}});
        QVERIFY(dave->saveStore(store));
        // Called directly on a prepared store, so the result does not depend on a reply from the
        // server.
        dave->pruneStrangerInbox();
        const QJsonArray left = ChatClientProbe::store(*dave).value("strangerInbox").toArray();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().toObject().value("uid").toString(), QString("1"));
    }

    void blockedSenders()
    {
        dave->sendStranger("carol", "from dave");
        QVERIFY(arrives(*carol, daveUid));
        // The request is still waiting when the block is set, and blocking has to take it out of
        // the visible list.
        carol->blockUser(daveUid);
        QTRY_VERIFY_WITH_TIMEOUT(listsUid(carol->blocked(), daveUid), 15000);
        QVERIFY(requestFrom(*carol, daveUid).isEmpty());
        QSignalSpy carolFailed(carol.get(), &ChatClient::failed);
        // A blocked sender's request counts as already dealt with, so an acceptance that comes too
        // late cannot make the two friends.
        carol->acceptStranger(daveUid);
        QVERIFY(reported(carolFailed, "该请求已处理，请刷新。"));

        // The blocked account's next request is refused by the server and leaves its queue.
        QSignalSpy daveFailed(dave.get(), &ChatClient::failed);
        dave->sendStranger("carol", "again");
        QTRY_VERIFY_WITH_TIMEOUT(reported(daveFailed, "已屏蔽联系，操作未送达。"), 15000);
        QTRY_VERIFY(ChatClientProbe::store(*dave).value("strangerOutbox").toArray().isEmpty());

        // The one who blocked may not write either.
        carolFailed.clear();
        carol->sendStranger("dave", "hi");
        QTRY_VERIFY_WITH_TIMEOUT(reported(carolFailed, "请先解除屏蔽。"), 15000);
    }
};

// Creates an application object without a user interface, so the tests run without a display.
QTEST_GUILESS_MAIN(StrangersTest)
#include "tst_strangers.moc"
