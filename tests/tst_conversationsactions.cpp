// Actions on one message: reactions, favourites and retraction, between Alice,
// Bob and Carol (friends of Alice, all three in one group) over TLS.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace {

// Returns the first row with this id, or an empty object when there is none. Fields of an empty
// object read as empty strings, so polling checks simply keep waiting until the row turns up.
QJsonObject rowWithId(const QJsonArray& rows, const QString& id)
{
    for (const QJsonValue& value : rows) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

// Reads the named list straight from the client's own store, not through its public views. A list
// that does not exist reads as empty, so the answer is then false.
bool outboxHolds(ChatClient& client, const char* list, const QString& id)
{
    const QJsonArray items = ChatClientProbe::store(client).value(QLatin1String(list)).toArray();
    return std::any_of(items.begin(), items.end(),
                       [&](const QJsonValue& item) { return item.toObject().value("id").toString() == id; });
}

// The client's refusal to take back anything but the user's own sent messages. It is compared as a
// whole string, so a changed wording in the client must be changed here too.
const QString onlyOwn = QStringLiteral("只能撤回自己已发送的消息。");

} // namespace

// One server, three signed-in clients and one group are built once and shared by the tests, which
// Qt Test runs in the order they are declared. That order matters: the first test expects exactly
// one visible row in the group, so no test that writes to the group may come before it. Most tests
// send a message, act on it from one client, then poll another client until the change arrives
// there.
class ConversationsActionsTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients so that it is destroyed after them.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    // The shared group, empty until initTestCase has built it.
    QString gid;

    // Alice writes to Bob; the id once Bob sees the message.
    QString privateToBob(const QString& text)
    {
        // An empty result means the send was refused or Bob did not see the message in time, so
        // callers check it first. The row is found by its text, so each caller needs a text not
        // used before; a repeated one would match the older message at once.
        if (!alice->sendText(bobUid, text))
            return {};
        if (!QTest::qWaitFor([&] { return !rowWithText(bob->messages(), text).isEmpty(); }, 15000))
            return {};
        // Bob having the message does not prove that Alice's own row is already "accepted". Tests
        // that retract it wait for that separately.
        return rowWithText(bob->messages(), text).value("id").toString();
    }

    // Sends as any of the three and returns the id only once all of them show the message and the
    // author's row is "accepted", so it can be reacted to or retracted straight away. Empty on
    // refusal or timeout. As in privateToBob, the text must be new to the group.
    QString inGroup(ChatClient& author, const QString& text)
    {
        if (!author.sendGroupText(gid, text))
            return {};
        const bool everywhere = QTest::qWaitFor([&] {
            return !rowWithText(alice->groupMessages(), text).isEmpty()
                && !rowWithText(bob->groupMessages(), text).isEmpty()
                && !rowWithText(carol->groupMessages(), text).isEmpty()
                && rowWithText(author.groupMessages(), text).value("status").toString() == QLatin1String("accepted");
        }, 20000);
        return everywhere ? rowWithText(alice->groupMessages(), text).value("id").toString() : QString();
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
        QVERIFY(bed->makeFriends(*alice, *carol));
        gid = buildGroup(*alice, "Picnic", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
        // Each client learns the member list in its own time. Bob waits to see Carol and Carol to
        // see Bob, so that no test starts with a client that still lacks the other.
        QVERIFY(groupsUntil(*bob, [&] { return !memberIn(groupIn(bob->groups(), gid), carolUid).isEmpty(); }));
        QVERIFY(groupsUntil(*carol, [&] { return !memberIn(groupIn(carol->groups(), gid), bobUid).isEmpty(); }));
        QVERIFY(groupsUntil(*alice, [&] { return !memberIn(groupIn(alice->groups(), gid), carolUid).isEmpty(); }));
    }

    // The clients go while the test bed still exists.
    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
        carol.reset();
    }

    void reactionsFoldIntoTheirTarget()
    {
        const QString id = inGroup(*alice, "picnic on sunday?");
        QVERIFY(!id.isEmpty());
        QVERIFY(bob->sendReaction(true, gid, aliceUid, id, "👍", true));
        QVERIFY(carol->sendReaction(true, gid, aliceUid, id, "👍", true));
        // JSON arrays compare in order and the holders are expected sorted by uid, whichever
        // reaction arrives first.
        QStringList both{bobUid, carolUid};
        std::sort(both.begin(), both.end());
        // Reads the row afresh on each call, which the polling below relies on. A reaction nobody
        // holds gives an empty array.
        const auto holders = [&] {
            return rowWithId(alice->groupMessages(), id).value("reactions").toObject().value("👍").toArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(holders(), QJsonArray::fromStringList(both), 20000);
        // Reactions are messages of their own, yet never rows of their own.
        QCOMPARE(alice->groupMessages().size(), 1);
        // Bob's raw store, unlike the visible list, does keep the reaction as a row that points at
        // its target.
        const QJsonObject sent = rowWithText(ChatClientProbe::store(*bob).value("groupMessages").toArray(), "👍");
        QCOMPARE(sent.value("kind").toString(), QString("reaction"));
        QCOMPARE(sent.value("targetId").toString(), id);

        // The last argument false takes Bob's reaction back and must leave Carol's in place.
        QVERIFY(bob->sendReaction(true, gid, aliceUid, id, "👍", false));
        QTRY_COMPARE_WITH_TIMEOUT(holders(), QJsonArray{carolUid}, 20000);

        const QString privateId = privateToBob("see you there");
        QVERIFY(!privateId.isEmpty());
        // In a private chat the conversation is named by the other side's uid. Alice also wrote
        // the target, so her uid is passed twice.
        QVERIFY(bob->sendReaction(false, aliceUid, aliceUid, privateId, "❤️", true));
        QTRY_COMPARE_WITH_TIMEOUT(
            rowWithId(alice->messages(), privateId).value("reactions").toObject().value("❤️").toArray(),
            QJsonArray{bobUid}, 20000);
    }

    void reactionsRefused_data()
    {
        QTest::addColumn<QString>("reaction");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("queued");
        const QString grin = QStringLiteral("😀");  // 4 bytes in UTF-8
        // The limit is counted in UTF-8 bytes, not characters: 8 × 4 = 32 bytes is accepted, and
        // one more "a" makes 33, which is refused.
        QTest::newRow("32 bytes") << grin.repeated(8) << "visible" << true;
        QTest::newRow("33 bytes") << grin.repeated(8) + "a" << "visible" << false;
        // 2 + 30 + 2 = 34 bytes. Trimmed to 30 it would fit, so a refusal shows that the blanks
        // count.
        QTest::newRow("30 bytes padded to 34") << "  " + QString(30, 'x') + "  " << "visible" << false;
        QTest::newRow("only blanks") << "   " << "visible" << false;
        // The id is that of a real private message, but it is looked for in the group.
        QTest::newRow("same author and id in another conversation") << "👍" << "group" << false;
        QTest::newRow("retracted target") << "👍" << "retracted" << false;
    }

    void reactionsRefused()
    {
        QFETCH(QString, reaction);
        QFETCH(QString, target);
        QFETCH(bool, queued);
        // Static, so the two messages are made by whichever data row runs first and reused by the
        // others.
        static QString visibleId;
        static QString retractedId;
        if (visibleId.isEmpty()) {
            visibleId = privateToBob("react to me");
            retractedId = privateToBob("take me back");
            QVERIFY(!visibleId.isEmpty() && !retractedId.isEmpty());
            // Only an accepted message can be retracted, and Bob may see it before Alice's row
            // says so.
            QTRY_VERIFY_WITH_TIMEOUT(
                rowWithId(storedRows(*alice), retractedId).value("status").toString() == QLatin1String("accepted"),
                15000);
            alice->retractMessage(retractedId);
            QTRY_COMPARE_WITH_TIMEOUT(rowWithId(bob->messages(), retractedId).value("status").toString(),
                                      QString("retracted"), 20000);
        }
        // Taken before the call, since Bob's store already holds rows from earlier tests and data
        // rows.
        const qsizetype outbox = ChatClientProbe::store(*bob).value("outbox").toArray().size();
        const qsizetype rows = storedRows(*bob).size();
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        bool result = false;
        if (target == QLatin1String("group"))
            result = bob->sendReaction(true, gid, aliceUid, visibleId, reaction, true);
        else
            result = bob->sendReaction(false, aliceUid, aliceUid,
                                       target == QLatin1String("retracted") ? retractedId : visibleId, reaction, true);
        // A refusal shows only in the return value: no row is stored and no failed signal is sent.
        QCOMPARE(result, queued);
        QCOMPARE(storedRows(*bob).size(), rows + (queued ? 1 : 0));
        QVERIFY(failed.isEmpty());
        if (queued) {
            QCOMPARE(storedRows(*bob).last().toObject().value("text").toString(), reaction);
            // Waits until the reaction has left the outbox, so the next data row starts from a
            // settled count.
            QTRY_COMPARE_WITH_TIMEOUT(ChatClientProbe::store(*bob).value("outbox").toArray().size(), outbox, 15000);
        }
    }

    void favouritesSurviveARestart()
    {
        const QString id = privateToBob("keep this one");
        QVERIFY(!id.isEmpty());
        bob->setFavorite(false, aliceUid, id, true);
        QCOMPARE(rowWithId(bob->messages(), id).value("favorite"), QJsonValue(true));
        QVERIFY(ClientTestbed::quiesce(*bob));
        // The old client is destroyed before a new one is made for the same name, so the two never
        // overlap.
        bob.reset();
        bob = bed->newClient("bob");
        QVERIFY(bed->signIn(*bob, "bob"));
        // Checked right after signing in, without polling.
        QCOMPARE(rowWithId(bob->messages(), id).value("favorite"), QJsonValue(true));
        // With no search words and the favourites flag set, just the one marked message is found.
        QCOMPARE(bob->searchMessages(QString(), 0, 0, true, QString()).size(), 1);

        bob->setFavorite(false, aliceUid, id, false);
        // The key must be there and false; a missing one would read as undefined and fail.
        QCOMPARE(rowWithId(bob->messages(), id).value("favorite"), QJsonValue(false));
        // A message nobody can see changes nothing.
        QSignalSpy changed(bob.get(), &ChatClient::changed);
        bob->setFavorite(false, aliceUid, "no-such-id", true);
        QCOMPARE(changed.size(), 0);
    }

    void retractingAnAcceptedMessage()
    {
        const QString id = privateToBob("sent by mistake");
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            rowWithId(storedRows(*alice), id).value("status").toString() == QLatin1String("accepted"), 15000);
        // Alice's row turns at the reply to "withdraw", before any recall reaches her.
        LocalChatServer::Fault hold;
        hold.hold = true;
        hold.times = -1;
        hold.uid = aliceUid;
        bed->server().injectFault("recalls", hold);
        // Earlier tests send withdrawals too. Clearing the log makes the first "withdraw" found
        // below the one from this test.
        bed->server().clearReceived();
        alice->retractMessage(id);
        QTRY_COMPARE_WITH_TIMEOUT(rowWithId(alice->messages(), id).value("status").toString(), QString("retracted"),
                                  15000);
        // first() needs a non-empty list. The wait above ensures it, as Alice's row turns only
        // after the server has answered.
        const QJsonObject withdraw = bed->server().receivedFor("withdraw").first().request;
        QCOMPARE(withdraw.value("kind").toString(), QString("private"));
        QCOMPARE(withdraw.value("id").toString(), id);
        QVERIFY(!withdraw.contains("gid"));
        QVERIFY(!outboxHolds(*alice, "outbox", id));
        // The fault is cleared before the held replies are released, so that Alice's next request
        // is not held again.
        bed->server().clearFault("recalls");
        bed->server().releaseHeld("recalls");
        QTRY_COMPARE_WITH_TIMEOUT(rowWithId(bob->messages(), id).value("status").toString(), QString("retracted"),
                                  20000);
        // Retraction also empties the text on the receiving side.
        QCOMPARE(rowWithId(bob->messages(), id).value("text").toString(), QString());

        const QString groupId = inGroup(*alice, "wrong group");
        QVERIFY(!groupId.isEmpty());
        alice->retractGroupMessage(gid, groupId);
        QTRY_COMPARE_WITH_TIMEOUT(rowWithId(alice->groupMessages(), groupId).value("status").toString(),
                                  QString("retracted"), 15000);
        QVERIFY(!outboxHolds(*alice, "groupOutbox", groupId));
        QTRY_COMPARE_WITH_TIMEOUT(rowWithId(carol->groupMessages(), groupId).value("status").toString(),
                                  QString("retracted"), 20000);
    }

    // The server takes a message back for two minutes after accepting it; a later
    // "withdraw" is refused and reported once, and the row stays as it was.
    void retractingInTime_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("taken");
        // 90 seconds is 30 short of the 120 allowed and 210 is 90 past it, so the real seconds the
        // test itself takes do not tip the result.
        QTest::newRow("private, after a minute and a half") << false << qint64(90) << true;
        QTest::newRow("private, after three and a half minutes") << false << qint64(210) << false;
        QTest::newRow("group, after a minute and a half") << true << qint64(90) << true;
        QTest::newRow("group, after three and a half minutes") << true << qint64(210) << false;
    }

    void retractingInTime()
    {
        QFETCH(bool, group);
        QFETCH(qint64, age);
        QFETCH(bool, taken);
        const QString text = QString("aged %1 seconds in %2").arg(age).arg(group ? "the group" : "private");
        const QString id = group ? inGroup(*alice, text) : privateToBob(text);
        QVERIFY(!id.isEmpty());
        const auto row = [&] { return rowWithId(group ? alice->groupMessages() : alice->messages(), id); };
        QTRY_COMPARE_WITH_TIMEOUT(row().value("status").toString(), QString("accepted"), 15000);
        // The clock moves only after acceptance, so the message is then age seconds old for the
        // server.
        bed->server().advanceClock(age);
        // A failed check returns from the function at once. The guard turns the shared server's
        // clock back even then, so later tests are not shifted.
        auto backInTime = qScopeGuard([&] { bed->server().advanceClock(-age); });
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        const qsizetype withdraws = bed->server().receivedFor("withdraw").size();
        if (group)
            alice->retractGroupMessage(gid, id);
        else
            alice->retractMessage(id);
        // Waits for the request itself, which shows that the client leaves the time limit to the
        // server.
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("withdraw").size(), withdraws + 1, 15000);
        if (taken) {
            QTRY_COMPARE_WITH_TIMEOUT(row().value("status").toString(), QString("retracted"), 15000);
            QVERIFY(failed.isEmpty());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "服务器返回 forbidden"), 15000);
        QCOMPARE(failed.size(), 1);
        // One more poll gives a late change the chance to show before the row is checked.
        QVERIFY(ClientTestbed::pollOnce(*alice));
        QCOMPARE(row().value("status").toString(), QString("accepted"));
        QCOMPARE(row().value("text").toString(), text);
    }

    void retractingWhatIsNotOwnAndAccepted()
    {
        // Received: Bob cannot take back Alice's message.
        const QString received = privateToBob("not yours");
        QVERIFY(!received.isEmpty());
        QSignalSpy bobFailed(bob.get(), &ChatClient::failed);
        // Emptied here so that the last check covers all three attempts.
        bed->server().clearReceived();
        bob->retractMessage(received);
        // No waiting: the client refuses by itself, before the call returns.
        QCOMPARE(bobFailed.size(), 1);
        QCOMPARE(bobFailed.first().first().toString(), onlyOwn);

        // Pending: the server has not taken it yet.
        bed->server().holdReplies("send");
        QVERIFY(alice->sendText(bobUid, "still pending"));
        const QString pending = rowWithText(storedRows(*alice), "still pending").value("id").toString();
        QCOMPARE(rowWithId(storedRows(*alice), pending).value("status").toString(), QString("pending"));
        QSignalSpy aliceFailed(alice.get(), &ChatClient::failed);
        alice->retractMessage(pending);
        QVERIFY(reported(aliceFailed, onlyOwn));
        // A private id is not a group message.
        alice->retractGroupMessage(gid, received);
        // Counts only this text, whatever else Alice may report: one for the pending message and
        // one for the private id.
        QCOMPARE(static_cast<int>(std::count_if(aliceFailed.begin(), aliceFailed.end(), [](const QList<QVariant>& a) {
                     return a.first().toString() == onlyOwn;
                 })),
                 2);
        bed->server().releaseReplies("send");
        QTRY_COMPARE_WITH_TIMEOUT(rowWithId(storedRows(*alice), pending).value("status").toString(),
                                  QString("accepted"), 15000);
        // Checked after the held send has gone through: none of the three attempts reached the
        // server.
        QVERIFY(bed->server().receivedFor("withdraw").isEmpty());
    }
};

// Runs on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(ConversationsActionsTest)
#include "tst_conversationsactions.moc"
