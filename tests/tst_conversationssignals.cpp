// Read marks, typing, receipts and delivery status: the rules on stores staged by
// the test, and Alice and Bob, friends, over TLS against the local chat server.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

// Parses a staged JSON text with "ME" standing for the own uid and "PAST" for a second gone by.
QJsonValue staged(const QString& json, const QString& own)
{
    // Works on a copy, as replace() changes the string in place. PAST is written without quotes in
    // the staged texts, so "disappears":PAST becomes a number, ten seconds before now.
    QString text = json;
    text.replace("ME", own).replace("PAST", QString::number(QDateTime::currentSecsSinceEpoch() - 10));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad staged JSON: %s", qPrintable(json));
    // An array text gives an array and an object text an object; the caller picks the matching
    // conversion.
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// The requests of one operation that this client's session sent.
QList<QJsonObject> sentBy(LocalChatServer& server, ChatClient& client, const QString& op)
{
    // The server records the requests of all clients together, and Alice and Bob may be polling
    // while solo is tested. The session token tells them apart. The order of arrival is kept, and
    // requests from before the last clearReceived() are gone.
    QList<QJsonObject> requests;
    for (const LocalChatServer::Received& received : server.receivedFor(op)) {
        if (received.request.value("token").toString() == ChatClientProbe::token(client))
            requests << received.request;
    }
    return requests;
}

// Finds the row by its text, so each message a test follows this way needs a text of its own. The
// row comes from the store, where "seq", "delivered" and "read" are kept.
QJsonObject ownRow(ChatClient& client, const QString& text)
{
    return rowWithText(storedRows(client), text);
}

// Counts whole lines that are equal, not lines that contain the text.
int count(const QStringList& lines, const QString& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The spy keeps one argument list per emission. Only the first argument is compared, so other
// failures reported in the meantime do not disturb the count.
int countReported(const QSignalSpy& failed, const QString& reason)
{
    return static_cast<int>(std::count_if(failed.begin(), failed.end(), [&](const QList<QVariant>& args) {
        return args.first().toString() == reason;
    }));
}

} // namespace

// The tests run in the order they are declared, and those with Alice and Bob build on each other:
// options, the active conversation and a client brought to rest stay as the test before left them.
// Most of them therefore set the "typing" option again at their start.
class ConversationsSignalsTest : public QObject {
    Q_OBJECT

private:
    // Stands before the clients so that it outlives them when the members are destroyed.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> solo;  // stores staged by the tests
    QString own;
    // Copy of solo's store after sign-in and the base of each staged store.
    QJsonObject signedInStore;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;

    // Sets options and messages only; the other members come from the snapshot. The f1 and g1 of
    // the staged texts are thus known to the store from these rows and options alone.
    void stage(const QString& options, const QString& messages, const QString& groupMessages = "[]")
    {
        QJsonObject data = signedInStore;
        data.insert("options", staged(options, own));
        data.insert("messages", staged(messages, own));
        data.insert("groupMessages", staged(groupMessages, own));
        ChatClientProbe::store(*solo) = data;
    }

    // Runs the signal requests of the staged store once and waits until they have ended.
    bool runSignals(ChatClient& client)
    {
        // Both calls only start their requests. The wait lets the event loop run until none is in
        // flight, and gives false if that takes more than 15 seconds.
        client.refreshConversationSignals();
        client.refreshTyping();
        return QTest::qWaitFor([&] { return !ChatClientProbe::signalsInFlight(client); }, 15000);
    }

    // Lets the server give solo a prepared reply instead of its own, to test how the client takes
    // replies that the real server would not produce.
    void answerOnce(const QString& op, const QByteArray& reply)
    {
        LocalChatServer::Fault fault;
        // The staged replies span several lines in the source. Parsing and writing them compactly
        // removes those breaks, so the closing line feed is the only one in the reply.
        fault.rawReply = QJsonDocument::fromJson(reply).toJson(QJsonDocument::Compact) + '\n';
        // Without the uid, a poll of Alice or Bob could use up the reply.
        fault.uid = own;
        bed->server().injectFault(op, fault);
    }

    // Polls until the condition holds, each round a full contacts chain.
    bool pollUntil(ChatClient& client, const std::function<bool()>& condition)
    {
        // The condition is tested before the first poll and again after each one, so it may run
        // many times and should only read. The signal requests set off by a poll are waited for as
        // well, because conditions such as "ack" depend on their replies.
        return QTest::qWaitFor([&] {
            if (condition())
                return true;
            // The result is not needed: a poll that fails is simply followed by another until the
            // 20 seconds are over.
            ClientTestbed::pollOnce(client);
            (void)QTest::qWaitFor([&] { return !ChatClientProbe::signalsInFlight(client); }, 15000);
            return condition();
        }, 20000);
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        solo = bed->registeredClient("solo");
        QVERIFY(solo);
        // The snapshot is taken from a client at rest, so that no answer still on its way changes
        // the store afterwards.
        QVERIFY(ClientTestbed::quiesce(*solo));
        own = ChatClientProbe::uid(*solo);
        signedInStore = ChatClientProbe::store(*solo);
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
    }

    void cleanupTestCase()
    {
        // The clients end before bed, which owns the server they talk to.
        solo.reset();
        alice.reset();
        bob.reset();
    }

    void init()
    {
        ChatClientProbe::setListsLoaded(*solo);
        ChatClientProbe::setRecallsLoaded(*solo, true);
        // Closes the conversation a test left active. typing_get is asked for an active
        // conversation, so an old one would add requests to the next test.
        solo->setActiveConversation(false, QString());
        // The position outlives a store: statusWindowsWrapAround leaves it at 26, and the next
        // test would start its window there instead of at the first row.
        ChatClientProbe::statusBatchPosition(*solo) = 0;
        // These are the operations that tests inject faults into. A test that stops early leaves
        // its fault in place, and the next one would get the wrong reply.
        bed->server().clearFault("receipts");
        bed->server().clearFault("status_batch");
        bed->server().clearFault("typing_get");
    }

    void markRead_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("messages");
        QTest::addColumn<QString>("expected");  // the options of f1 after, or "" when nothing is saved

        // Seq 9 and arrival 4 equal the saved marks and the unread mark is already off, so there
        // is nothing to write.
        QTest::newRow("marks at the newest message: nothing saved")
            << R"({"p:f1":{"readThrough":9,"readArrival":4,"manualUnread":false}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":9,"arrival":4}])" << "";
        // The newest row has seq 9 and arrival 4, far below 90 and 40. A mark that followed it
        // down would make read messages unread again. The missing "manualUnread" is no reason to
        // save either.
        QTest::newRow("marks never fall")
            << R"({"p:f1":{"readThrough":90,"readArrival":40}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":9,"arrival":4}])" << "";
        // The two marks may come from different rows: readThrough 9 from the own row b,
        // readArrival 4 from row a. Row c belongs to f2, and d has passed its "disappears" time,
        // so neither 20 nor 50 counts. The "typing" option must survive the save.
        QTest::newRow("raised to the newest visible row of the conversation")
            << R"({"p:f1":{"readThrough":1,"typing":true}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":7,"arrival":4},
                   {"from":"ME","to":"f1","id":"b","text":"x","status":"accepted","seq":9},
                   {"from":"f2","to":"ME","id":"c","text":"x","status":"received","seq":20,"arrival":10},
                   {"from":"f1","to":"ME","id":"d","text":"x","status":"received","seq":50,"arrival":30,"disappears":PAST}])"
            << R"({"readThrough":9,"readArrival":4,"manualUnread":false,"typing":true})";
        // Both marks are already right, so the flag alone causes the save.
        QTest::newRow("a mark as unread alone is cleared")
            << R"({"p:f1":{"readThrough":9,"readArrival":4,"manualUnread":true}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":9,"arrival":4}])"
            << R"({"readThrough":9,"readArrival":4,"manualUnread":false})";
    }

    void markRead()
    {
        QFETCH(QString, options);
        QFETCH(QString, messages);
        QFETCH(QString, expected);
        stage(options, messages);
        // The spy must exist before the call, because the signal is counted right after it without
        // running the event loop.
        QSignalSpy changed(solo.get(), &ChatClient::changed);
        solo->markRead(false, "f1");
        if (expected.isEmpty()) {
            QCOMPARE(changed.size(), 0);
            // With nothing saved, the options must equal the staged ones exactly, with no default
            // added.
            QCOMPARE(solo->conversationOptions(false, "f1"), staged(options, own).toObject().value("p:f1").toObject());
        } else {
            QCOMPARE(changed.size(), 1);
            QCOMPARE(solo->conversationOptions(false, "f1"), staged(expected, own).toObject());
        }
    }

    void typingUsersRules()
    {
        // Typing is on for the group called f1 too, so the empty result for it below can only come
        // from the conversation not being the active one.
        stage(R"({"p:f1":{"typing":true},"g:f1":{"typing":true}})", "[]");
        QJsonObject data = ChatClientProbe::store(*solo);
        data.insert("blocked", QJsonArray{QJsonObject{{"uid", "blk"}}});
        ChatClientProbe::store(*solo) = data;
        solo->setActiveConversation(false, "f1");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Each entry holds the second at which the report ends. That second must still lie ahead:
        // b ends at this very second and is out, like c. The text of d is no time at all, and blk
        // is blocked although its report would still hold. This leaves a and e, sorted.
        ChatClientProbe::typingState(*solo) = QJsonObject{
            {"e", now + 60}, {"a", now + 60}, {"b", now}, {"c", now - 1}, {"d", "later"}, {"blk", now + 60}};
        QCOMPARE(solo->typingUsers(false, "f1"), (QStringList{"a", "e"}));
        // Only for the active conversation, group flag included.
        QVERIFY(solo->typingUsers(true, "f1").isEmpty());
        QVERIFY(solo->typingUsers(false, "f2").isEmpty());
        // Switched off: nothing, whatever the cache holds.
        QVERIFY(solo->setConversationOption(false, "f1", "typing", false));
        // The entries of a and e still have most of their minute left, so it is the option that
        // hides them.
        QVERIFY(solo->typingUsers(false, "f1").isEmpty());
    }

    void typingReportsAreThrottled()
    {
        // Typing is on for the own uid as well, so the private report to oneself is held back by
        // that rule and not by the option. f2 has no options, which counts as switched off.
        stage(QString(R"({"p:f1":{"typing":true},"p:ME":{"typing":true}})"), "[]");
        bed->server().clearReceived();
        // Of the seven calls three reach the server: the first active report, the inactive one and
        // the active one after it. The inactive report ends the two-second wait, so the next
        // active one goes at once.
        solo->sendTyping(false, "f1", true);
        solo->sendTyping(false, "f1", true);   // within 2 seconds
        solo->sendTyping(false, "f1", false);  // always goes
        solo->sendTyping(false, "f1", true);   // after an inactive report
        solo->sendTyping(false, own, true);    // never to oneself
        solo->sendTyping(true, own, true);
        solo->sendTyping(false, "f2", true);   // switched off
        // The reports are sent without waiting, so the server's record is complete only once the
        // client is at rest.
        QVERIFY(ClientTestbed::quiesce(*solo));
        QList<bool> actives;
        for (const QJsonObject& request : sentBy(bed->server(), *solo, "typing")) {
            QCOMPARE(request.value("scope").toString(), QString("f1"));
            QCOMPARE(request.value("group"), QJsonValue(false));
            actives << request.value("active").toBool();
        }
        QCOMPARE(actives, (QList<bool>{true, false, true}));
    }

    // Which rows get a receipt and which own rows are asked about.
    void signalRows_data()
    {
        // The two expected columns list the rows of one request in the order they are sent. An
        // empty text means that no request may go out at all, not even one with an empty list.
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("messages");
        QTest::addColumn<QString>("groupMessages");
        QTest::addColumn<QString>("receipts");  // expected "rows", or "" for no request
        QTest::addColumn<QString>("status");

        // Each row fails one condition: no real seq (a), recovered from the cloud (b), local media
        // (c), retracted (d), written to oneself (e), not yet accepted (f).
        QTest::newRow("rows that never signal")
            << "{}"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":0},
                   {"from":"f1","to":"ME","id":"b","text":"x","status":"received","seq":2,"cloudRecovered":true},
                   {"from":"f1","to":"ME","id":"c","text":"x","status":"received","seq":3,"localMedia":true},
                   {"from":"f1","to":"ME","id":"d","text":"","status":"retracted","seq":4},
                   {"from":"ME","to":"ME","id":"e","text":"x","status":"accepted","seq":5},
                   {"from":"ME","to":"f1","id":"f","text":"x","status":"pending"}])"
            << "[]" << "" << "";
        // Both rows lie below the read marks, but the option is missing, so the receipt of a must
        // not tell that it was read. Row b has been acknowledged, and with receipts off there is
        // nothing more to tell about it.
        QTest::newRow("read receipts off: read is false")
            << R"({"p:f1":{"readThrough":100,"readArrival":100}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":6,"arrival":1},
                   {"from":"f1","to":"ME","id":"b","text":"x","status":"received","seq":7,"arrival":2,"ack":true}])"
            << "[]" << R"([{"group":false,"seq":6,"read":false}])" << "";
        // With readArrival 5, a (5) is read and c (6) is not, although its seq 9 lies below
        // readThrough 100. Row b has no arrival and is read by seq 100. Row d was acknowledged and
        // has been read since, so it goes again; e has told that already, and f is still unread.
        // In the group, arrival 8 is beyond mark 1. The own rows g and i are asked about. Private
        // rows come before those of groups.
        QTest::newRow("read by arrival, else by seq; acknowledged rows once more when read")
            << R"({"p:f1":{"readReceipts":true,"readThrough":100,"readArrival":5},"g:g1":{"readReceipts":true,"readArrival":1}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":8,"arrival":5},
                   {"from":"f1","to":"ME","id":"b","text":"x","status":"received","seq":100},
                   {"from":"f1","to":"ME","id":"c","text":"x","status":"received","seq":9,"arrival":6},
                   {"from":"f1","to":"ME","id":"d","text":"x","status":"received","seq":10,"arrival":4,"ack":true},
                   {"from":"f1","to":"ME","id":"e","text":"x","status":"received","seq":11,"arrival":3,"ack":true,"readAck":true},
                   {"from":"f1","to":"ME","id":"f","text":"x","status":"received","seq":12,"arrival":7,"ack":true},
                   {"from":"ME","to":"f1","id":"g","text":"x","status":"accepted","seq":13}])"
            << R"([{"from":"f1","gid":"g1","id":"h","text":"x","status":"received","seq":3,"arrival":8},
                   {"from":"ME","gid":"g1","id":"i","text":"x","status":"accepted","seq":4}])"
            << R"([{"group":false,"seq":8,"read":true},{"group":false,"seq":100,"read":true},
                   {"group":false,"seq":9,"read":false},{"group":false,"seq":10,"read":true},
                   {"group":true,"seq":3,"read":false}])"
            << R"([{"group":false,"seq":13},{"group":true,"seq":4}])";
    }

    void signalRows()
    {
        QFETCH(QString, options);
        QFETCH(QString, messages);
        QFETCH(QString, groupMessages);
        QFETCH(QString, receipts);
        QFETCH(QString, status);
        stage(options, messages, groupMessages);
        // Drops the requests of earlier data rows, so that the sizes below count this run alone.
        bed->server().clearReceived();
        QVERIFY(runSignals(*solo));
        const QList<QJsonObject> sentReceipts = sentBy(bed->server(), *solo, "receipts");
        const QList<QJsonObject> sentStatus = sentBy(bed->server(), *solo, "status_batch");
        QCOMPARE(sentReceipts.size(), receipts.isEmpty() ? 0 : 1);
        QCOMPARE(sentStatus.size(), status.isEmpty() ? 0 : 1);
        // first() on an empty list is an error, so the rows are looked at only where a request is
        // expected.
        if (!receipts.isEmpty())
            QCOMPARE(sentReceipts.first().value("rows").toArray(), staged(receipts, own).toArray());
        if (!status.isEmpty())
            QCOMPARE(sentStatus.first().value("rows").toArray(), staged(status, own).toArray());
    }

    void statusWindowsWrapAround()
    {
        QJsonArray rows;
        // Seventy own accepted rows are more than two windows of 32 but fewer than three, so the
        // third window has to wrap.
        for (int seq = 1; seq <= 70; ++seq) {
            rows.append(QJsonObject{{"from", own}, {"to", "f1"}, {"id", QString::number(seq)}, {"text", "x"},
                                    {"status", "accepted"}, {"seq", seq}});
        }
        stage("{}", "[]");
        ChatClientProbe::store(*solo).insert("messages", rows);
        bed->server().clearReceived();
        // One window is asked per run, and a run must end before the next begins, since the
        // position moves on between them.
        for (int round = 0; round < 3; ++round)
            QVERIFY(runSignals(*solo));
        QList<QList<qint64>> windows;
        // Reduces each request to its seqs, so that one comparison covers the content, the order
        // and the number of windows.
        for (const QJsonObject& request : sentBy(bed->server(), *solo, "status_batch")) {
            QList<qint64> seqs;
            for (const QJsonValue& row : request.value("rows").toArray())
                seqs << row.toObject().value("seq").toInteger();
            windows << seqs;
        }
        QList<qint64> first;
        QList<qint64> second;
        QList<qint64> third;
        for (int seq = 1; seq <= 32; ++seq) {
            first << seq;
            second << seq + 32;
        }
        // The third window takes the 6 rows left at the end, 65 to 70, and fills up with 26 from
        // the start: 32 again.
        for (int seq = 65; seq <= 70; ++seq)
            third << seq;
        for (int seq = 1; seq <= 26; ++seq)
            third << seq;
        QCOMPARE(windows, (QList<QList<qint64>>{first, second, third}));
        // Three windows ask about 96 rows; 96 - 70 = 26 is where the next one would go on.
        QCOMPARE(ChatClientProbe::statusBatchPosition(*solo), qint64(26));
    }

    // Replies are matched by "seq" within their list, skipping local media and retracted rows.
    void repliesChangeTheMatchingRow()
    {
        // Rows m and a share seq 5, as does the group row g, so a reply naming 5 has to be matched
        // by more than the number. Row o already holds "read", to show what a reply without that
        // member does to it.
        stage("{}",
              R"([{"from":"f1","to":"ME","id":"m","text":"x","status":"received","seq":5,"localMedia":true},
                  {"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":5},
                  {"from":"f1","to":"ME","id":"r","text":"","status":"retracted","seq":6},
                  {"from":"ME","to":"f1","id":"o","text":"x","status":"accepted","seq":7,"read":true}])",
              R"([{"from":"f1","gid":"g1","id":"g","text":"x","status":"received","seq":5}])");
        // Of the four answers two find a row: private 5 goes to a, and group 5 to g. Seq 6 belongs
        // to a retracted row and 99 to none. The group answer has no "read", which has to be
        // stored as a readAck of false.
        answerOnce("receipts", R"({"ok":true,"rows":[{"group":false,"seq":5,"read":true},
                   {"group":false,"seq":6,"read":true},{"group":true,"seq":5},{"group":false,"seq":99,"read":true}]})");
        // Tells that the message was delivered but says nothing about reading.
        answerOnce("status_batch", R"({"ok":true,"rows":[{"group":false,"seq":7,"delivered":true}]})");
        QVERIFY(runSignals(*solo));
        const QJsonArray rows = storedRows(*solo);
        QVERIFY(!rows.at(0).toObject().contains("ack"));
        QCOMPARE(rows.at(1).toObject().value("ack"), QJsonValue(true));
        QCOMPARE(rows.at(1).toObject().value("readAck"), QJsonValue(true));
        QVERIFY(!rows.at(2).toObject().contains("ack"));
        QCOMPARE(rows.at(3).toObject().value("delivered"), QJsonValue(true));
        // The reply is the whole new state of the row: a "read" it does not mention is removed,
        // not kept from before.
        QVERIFY(!rows.at(3).toObject().contains("read"));
        const QJsonObject group = ChatClientProbe::store(*solo).value("groupMessages").toArray().at(0).toObject();
        QCOMPARE(group.value("ack"), QJsonValue(true));
        QCOMPARE(group.value("readAck"), QJsonValue(false));
    }

    // A reply answers only what was asked: more rows than a request may name (32) refuse the
    // whole reply, and a row the request did not name is not applied.
    void repliesHoldOnlyTheAskedRows_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QList<int>>("answered");  // seqs of the reply's rows
        QTest::addColumn<QList<int>>("changed");   // seqs of the rows that take the reply
        // The seqs that the request will name: the first 32 of the forty staged rows.
        QList<int> asked;
        for (int seq = 1; seq <= 32; ++seq)
            asked << seq;
        for (const QString op : {"receipts", "status_batch"}) {
            QTest::addRow("%s: the 32 asked", qPrintable(op)) << op << asked << asked;
            // The list is copied before 33 is added, because << changes the list it is used on.
            // The other 32 answers are right, yet none of them may be applied.
            QTest::addRow("%s: 33 rows", qPrintable(op)) << op << (QList<int>(asked) << 33) << QList<int>();
            // Every row was asked about, but with seq 1 twice there are 33, and the number alone
            // refuses the reply.
            QTest::addRow("%s: one asked twice too many", qPrintable(op)) << op << (QList<int>(asked) << 1)
                                                                           << QList<int>();
            // 32 rows pass the limit. Row 35 exists in the store but was not asked about, so it is
            // skipped while the 31 others are applied.
            QTest::addRow("%s: a row not asked", qPrintable(op))
                << op << (asked.mid(0, 31) << 35) << asked.mid(0, 31);
        }
    }

    void repliesHoldOnlyTheAskedRows()
    {
        QFETCH(QString, op);
        QFETCH(QList<int>, answered);
        QFETCH(QList<int>, changed);
        const bool receipts = op == QLatin1String("receipts");
        // Forty rows: the request names the first 32 of them.
        QJsonArray messages;
        // A receipt is owed for a message received from a friend, while the status is asked for an
        // own accepted one, so sender, receiver and status change with the operation.
        for (int seq = 1; seq <= 40; ++seq) {
            messages.append(QJsonObject{{"from", receipts ? "f1" : own},
                                        {"to", receipts ? own : "f1"},
                                        {"id", QString("m%1").arg(seq)},
                                        {"text", "x"},
                                        {"status", receipts ? "received" : "accepted"},
                                        {"seq", seq}});
        }
        QJsonObject data = signedInStore;
        data.insert("messages", messages);
        data.insert("groupMessages", QJsonArray());
        ChatClientProbe::store(*solo) = data;
        QJsonArray rows;
        // Each answer holds both "read" and "delivered", so the same rows serve both operations.
        for (const int seq : answered)
            rows.append(QJsonObject{{"group", false}, {"seq", seq}, {"read", true}, {"delivered", true}});
        answerOnce(op, QJsonDocument(QJsonObject{{"ok", true}, {"rows", rows}}).toJson(QJsonDocument::Compact));
        QVERIFY(runSignals(*solo));
        const QList<QJsonObject> sent = sentBy(bed->server(), *solo, op);
        QVERIFY(!sent.isEmpty());
        // The record is not cleared in this test, so the last request is the one from this run.
        // Its 32 rows confirm the limit that the data rows build on.
        QCOMPARE(sent.last().value("rows").toArray().size(), 32);

        QList<int> taken;
        for (const QJsonValue& value : storedRows(*solo)) {
            const QJsonObject row = value.toObject();
            // Each operation leaves its own trace: "ack" for a receipt, "delivered" for a status.
            // The seqs are gathered in store order, which is ascending like the expected list.
            if (row.value(receipts ? "ack" : "delivered").toBool())
                taken << int(row.value("seq").toInteger());
        }
        QCOMPARE(taken, changed);
    }

    // A server without these operations: each failure is shown and logged once until that poll succeeds.
    void repeatedPollFailureShownOnce_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("success");
        QTest::newRow("typing_get") << "typing_get" << QByteArray(R"({"ok":true,"users":{}})");
        // An empty "rows" is a success that acknowledges nothing, so the staged message still
        // needs its receipt and the next round sends a request again.
        QTest::newRow("receipts") << "receipts" << QByteArray(R"({"ok":true,"rows":[]})");
        QTest::newRow("status_batch") << "status_batch" << QByteArray(R"({"ok":true,"rows":[]})");
    }

    void repeatedPollFailureShownOnce()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, success);
        // Gives each of the three operations something to ask in every round: typing is on for f1,
        // which is made active below, a is a received row without a receipt, and b is an own
        // accepted one.
        stage(R"({"p:f1":{"typing":true}})",
              R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":3},
                  {"from":"ME","to":"f1","id":"b","text":"x","status":"accepted","seq":4}])");
        solo->setActiveConversation(false, "f1");
        LocalChatServer::Fault missing;
        missing.error = "unknown_operation";
        // Keeps the fault in force for all rounds until it is replaced or cleared; it is limited
        // to solo by the uid.
        missing.times = -1;
        missing.uid = own;
        const QString reason = QString("服务器返回 unknown_operation");
        const QString logLine = op + " failed";
        QSignalSpy failed(solo.get(), &ChatClient::failed);
        // The log is not emptied between data rows, so only the increase is compared.
        const int loggedBefore = count(clientLogMessages(*solo), logLine);

        bed->server().injectFault(op, missing);
        for (int round = 0; round < 3; ++round)
            QVERIFY(runSignals(*solo));
        // Three rounds fail in the same way, but the user is told once and the log gets one line.
        QCOMPARE(countReported(failed, reason), 1);
        QCOMPARE(count(clientLogMessages(*solo), logLine), loggedBefore + 1);

        // One success, and the same failure is news again.
        answerOnce(op, success);
        QVERIFY(runSignals(*solo));
        // The success in between has ended the silence for this operation. Two more failing rounds
        // add one report and one line, which makes two of each in all.
        bed->server().injectFault(op, missing);
        for (int round = 0; round < 2; ++round)
            QVERIFY(runSignals(*solo));
        QCOMPARE(countReported(failed, reason), 2);
        QCOMPARE(count(clientLogMessages(*solo), logLine), loggedBefore + 2);
        // The fault would not run out by itself.
        bed->server().clearFault(op);
    }

    // Bob's poll runs by hand from here on: the test decides when he syncs.
    void receiptsGoAsThirtyTwoThenEight()
    {
        QVERIFY(ClientTestbed::quiesce(*bob));
        for (int i = 0; i < 40; ++i)
            QVERIFY(alice->sendText(bobUid, QString("r%1").arg(i)));
        // The last message stands for all forty: Bob must not poll before the server has them, or
        // his first request could hold fewer than 32.
        QTRY_VERIFY_WITH_TIMEOUT(ownRow(*alice, "r39").value("status").toString() == QLatin1String("accepted"),
                                 20000);
        bed->server().clearReceived();
        // With the reply held back, the first request can be examined while no row is acknowledged
        // yet and no second request can follow.
        bed->server().holdReplies("receipts");
        QVERIFY(ClientTestbed::pollOnce(*bob));
        QTRY_COMPARE_WITH_TIMEOUT(sentBy(bed->server(), *bob, "receipts").size(), 1, 15000);
        const QJsonArray first = sentBy(bed->server(), *bob, "receipts").first().value("rows").toArray();
        QCOMPARE(first.size(), 32);
        // Bob has not switched on read receipts for Alice, so his receipts report delivery only.
        for (const QJsonValue& row : first)
            QCOMPARE(row.toObject().value("read"), QJsonValue(false));
        bed->server().releaseReplies("receipts");
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::signalsInFlight(*bob), 15000);
        // Counts the stored rows that the server has confirmed. "ack" is set by the reply and not
        // by sending.
        const auto acknowledged = [&] {
            int acked = 0;
            for (const QJsonValue& row : storedRows(*bob))
                acked += row.toObject().value("ack").toBool() ? 1 : 0;
            return acked;
        };
        // Exactly the rows of the first request are confirmed; the other 40 - 32 = 8 are left for
        // the next poll.
        QCOMPARE(acknowledged(), 32);

        QVERIFY(ClientTestbed::pollOnce(*bob));
        // The record has not been cleared since the first request, so 2 is the total.
        QTRY_COMPARE_WITH_TIMEOUT(sentBy(bed->server(), *bob, "receipts").size(), 2, 15000);
        QCOMPARE(sentBy(bed->server(), *bob, "receipts").last().value("rows").toArray().size(), 8);
        QTRY_COMPARE_WITH_TIMEOUT(acknowledged(), 40, 15000);
    }

    void deliveredThenRead()
    {
        QVERIFY(bob->setConversationOption(false, aliceUid, "readReceipts", true));
        QVERIFY(alice->sendText(bobUid, "did it arrive?"));
        // A seq shows that the server has taken the message, so Bob's next poll can fetch it.
        QTRY_VERIFY_WITH_TIMEOUT(ownRow(*alice, "did it arrive?").value("seq").toInteger() > 0, 15000);
        // Bob polls only when the test tells him to, so he cannot have fetched the message yet.
        QCOMPARE(ownRow(*alice, "did it arrive?").value("delivered").toInt(), 0);
        // Fetching is enough for the delivery report: the receipt goes out with the signal
        // requests that follow the poll. Alice learns of it by her own polling, hence the wait
        // below.
        QVERIFY(pollUntil(*bob, [&] { return !rowWithText(bob->messages(), "did it arrive?").isEmpty(); }));
        // Counts of devices: Bob has one.
        QTRY_COMPARE_WITH_TIMEOUT(ownRow(*alice, "did it arrive?").value("delivered"), QJsonValue(1), 20000);
        // A receipt has arrived, but it said unread, so the count is present and 0.
        QCOMPARE(ownRow(*alice, "did it arrive?").value("read"), QJsonValue(0));

        bob->markRead(false, aliceUid);
        // The row was acknowledged as delivered before, and the read mark makes it go out a second
        // time. "readAck" shows that the server has answered this second receipt.
        QVERIFY(pollUntil(*bob, [&] {
            return rowWithText(storedRows(*bob), "did it arrive?").value("readAck").toBool();
        }));
        QTRY_COMPARE_WITH_TIMEOUT(ownRow(*alice, "did it arrive?").value("read"), QJsonValue(1), 20000);
        QCOMPARE(ownRow(*alice, "did it arrive?").value("delivered"), QJsonValue(1));
    }

    void typingBetweenFriends()
    {
        // Short enough for the report to end within the test, long enough for Bob to see it first.
        bed->server().setTypingSeconds(2);
        // Both ends need the option: Alice's client sends nothing without it, and Bob's neither
        // asks nor shows.
        QVERIFY(alice->setConversationOption(false, bobUid, "typing", true));
        QVERIFY(bob->setConversationOption(false, aliceUid, "typing", true));
        alice->setActiveConversation(false, bobUid);
        bob->setActiveConversation(false, aliceUid);
        alice->sendTyping(false, bobUid, true);
        QVERIFY(pollUntil(*bob, [&] { return bob->typingUsers(false, aliceUid) == QStringList{aliceUid}; }));
        // Nobody asks again: the report runs out by its own second.
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Bob no longer asks, so no reply can remove Alice. The name disappears because the stored
        // end second passes.
        QTRY_VERIFY_WITH_TIMEOUT(bob->typingUsers(false, aliceUid).isEmpty(), 10000);
        // The entry is still in the state, which shows that ended reports are filtered out when
        // they are read.
        QVERIFY(ChatClientProbe::typingState(*bob).contains(aliceUid));
    }

    void typingSwitchedOffAtEitherEnd()
    {
        // The report must still hold when Bob polls below; otherwise the empty result would prove
        // nothing about the option.
        bed->server().setTypingSeconds(30);
        // Off at Bob's end: Alice reports, Bob neither asks nor shows.
        QVERIFY(bob->setConversationOption(false, aliceUid, "typing", false));
        // Leaving and coming back begins a new visit. Any inactive report this causes is sent and
        // cleared from the record before the counted call.
        alice->setActiveConversation(false, QString());
        alice->setActiveConversation(false, bobUid);
        QVERIFY(ClientTestbed::quiesce(*alice));
        bed->server().clearReceived();
        alice->sendTyping(false, bobUid, true);
        QVERIFY(ClientTestbed::quiesce(*alice));
        // Shows that there is a report on the server, so Bob's side below stays empty through his
        // own option.
        QCOMPARE(sentBy(bed->server(), *alice, "typing").size(), 1);
        QVERIFY(ClientTestbed::pollOnce(*bob));
        QVERIFY(ClientTestbed::quiesce(*bob));
        QVERIFY(sentBy(bed->server(), *bob, "typing_get").isEmpty());
        QVERIFY(bob->typingUsers(false, aliceUid).isEmpty());

        // Off at Alice's end: nothing leaves her client.
        QVERIFY(alice->setConversationOption(false, bobUid, "typing", false));
        alice->setActiveConversation(false, QString());
        alice->setActiveConversation(false, bobUid);
        alice->sendTyping(false, bobUid, true);
        // Checked without waiting, since a report would already be under way at this point. It
        // covers the leaving above too: the active report of the visit before gets no inactive one
        // once the option is off.
        QCOMPARE(ChatClientProbe::callsUnderWay(*alice), 0);
    }

    void switchingAwaySendsOneInactiveReport()
    {
        // The test before switched the option off at this end.
        QVERIFY(alice->setConversationOption(false, bobUid, "typing", true));
        QVERIFY(ClientTestbed::quiesce(*alice));
        // Starts from a new visit without a report, so the throttle of an earlier one cannot hold
        // back the call below.
        alice->setActiveConversation(false, QString());
        alice->setActiveConversation(false, bobUid);
        bed->server().clearReceived();
        alice->sendTyping(false, bobUid, true);
        alice->setActiveConversation(false, QString());
        // No active report went out for this visit: switching away sends nothing.
        alice->setActiveConversation(false, bobUid);
        alice->setActiveConversation(false, QString());
        QVERIFY(ClientTestbed::quiesce(*alice));
        QList<bool> actives;
        for (const QJsonObject& request : sentBy(bed->server(), *alice, "typing"))
            actives << request.value("active").toBool();
        // The first visit gives the active report and one inactive report on leaving. The second
        // visit gives nothing.
        QCOMPARE(actives, (QList<bool>{true, false}));
    }

    void typingReplyForAnOldConversationIsDropped()
    {
        QVERIFY(bob->setConversationOption(false, aliceUid, "typing", true));
        alice->setActiveConversation(false, bobUid);
        // Gives the server a report to answer with. Otherwise the empty state at the end could
        // come from an empty reply.
        alice->sendTyping(false, bobUid, true);
        QVERIFY(ClientTestbed::quiesce(*alice));
        bob->setActiveConversation(false, aliceUid);
        LocalChatServer::Fault hold;
        // The server keeps the reply to Bob until it is released, so the test decides what happens
        // while the request is under way.
        hold.hold = true;
        hold.uid = bobUid;
        bed->server().injectFault("typing_get", hold);
        bob->refreshTyping();
        // Bob may leave only after the request has reached the server, or there would be no late
        // reply to test.
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().heldCount("typing_get"), 1, 15000);
        bob->setActiveConversation(false, QString());
        // Exactly one reply was held. It now reaches a client whose conversation is no longer the
        // active one.
        QCOMPARE(bed->server().releaseHeld("typing_get"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::signalsInFlight(*bob), 15000);
        // The raw state is checked and not typingUsers(), which gives nothing without an active
        // conversation anyway.
        QVERIFY(ChatClientProbe::typingState(*bob).isEmpty());
        alice->setActiveConversation(false, QString());
        QVERIFY(ClientTestbed::quiesce(*alice));
    }

    // In a group: typing reaches the members only, and a member's fetch marks a message delivered.
    void typingAndDeliveryInAGroup()
    {
        // The tests before brought Alice to rest. She has to poll by herself again to learn the
        // delivery count that is waited for below.
        ChatClientProbe::setPolling(*alice, true);
        const QString gid = buildGroup(*alice, "Signals", {bob.get()});
        QVERIFY(!gid.isEmpty());
        QVERIFY(alice->setConversationOption(true, gid, "typing", true));
        QVERIFY(bob->setConversationOption(true, gid, "typing", true));
        alice->setActiveConversation(true, gid);
        bob->setActiveConversation(true, gid);
        alice->sendTyping(true, gid, true);
        QVERIFY(pollUntil(*bob, [&] { return bob->typingUsers(true, gid) == QStringList{aliceUid}; }));
        // Nobody else may report or watch there.
        const CallOutcome outsider = ClientTestbed::run(*solo, {{"op", "typing"}, {"scope", gid}, {"group", true},
                                                                {"active", true}});
        // solo has an account but is not a member of the group. The request is sent directly, past
        // the client's own checks, so the refusal comes from the server.
        QCOMPARE(outsider.code, QString("forbidden"));
        QCOMPARE(ClientTestbed::run(*solo, {{"op", "typing_get"}, {"scope", gid}, {"group", true}}).code,
                 QString("forbidden"));

        QVERIFY(alice->sendGroupText(gid, "group hello"));
        // Within this test the name hides the member that holds solo's uid. Each call reads
        // Alice's stored group row afresh, which the waiting macros need.
        const auto own = [&] {
            return rowWithText(ChatClientProbe::store(*alice).value("groupMessages").toArray(), "group hello");
        };
        QTRY_VERIFY_WITH_TIMEOUT(own().value("seq").toInteger() > 0, 15000);
        // Bob has not polled since the message was sent, so no device can have confirmed it.
        QCOMPARE(own().value("delivered").toInt(), 0);
        QVERIFY(pollUntil(*bob, [&] { return !rowWithText(bob->groupMessages(), "group hello").isEmpty(); }));
        QTRY_COMPARE_WITH_TIMEOUT(own().value("delivered"), QJsonValue(1), 20000);
        // Alice's count shows that the server took the receipt; this waits until Bob's client has
        // stored the answer to it too.
        QVERIFY(pollUntil(*bob, [&] {
            return rowWithText(ChatClientProbe::store(*bob).value("groupMessages").toArray(), "group hello")
                .value("ack").toBool();
        }));
        // Leaving the group makes Alice send the inactive report that follows her active one; the
        // next line waits until it has gone.
        alice->setActiveConversation(true, QString());
        QVERIFY(ClientTestbed::quiesce(*alice));
    }
};

// Runs the tests with a QCoreApplication: sockets and timers get an event loop, and no display is
// needed.
QTEST_GUILESS_MAIN(ConversationsSignalsTest)
#include "tst_conversationssignals.moc"
