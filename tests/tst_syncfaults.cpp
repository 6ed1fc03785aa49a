// A message whose sealed copy does not open becomes a placeholder and never stalls
// the sync; pages out of order are still refused; failures that every poll
// repeats are shown and logged once until their operation succeeds.
#include "conversation_view/transcript.h"
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QDateTime>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

namespace {

// An upper bound in milliseconds, not a fixed delay: the waits that use it return as soon as their
// condition holds.
constexpr int slow = 30000;

// Compares the first argument of each recorded emission with the whole text, so a failure with
// other wording is not counted and the caller can demand an exact number.
int countReported(const QSignalSpy& failed, const QString& reason)
{
    return static_cast<int>(std::count_if(failed.begin(), failed.end(), [&](const QList<QVariant>& args) {
        return args.first().toString() == reason;
    }));
}

// Counts whole lines that are equal, not lines that merely contain the text.
int count(const QStringList& lines, const QString& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Sender and id must both match. Gives an empty object when no row does, which callers test with
// isEmpty().
QJsonObject rowWithId(const QJsonArray& rows, const QString& from, const QString& id)
{
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() == from && row.value("id").toString() == id)
            return row;
    }
    return {};
}

} // namespace

// The test functions share one server, two befriended clients and one group, so messages and
// cursors left by one function are still there for the next. Each function therefore first brings
// Bob to rest, prepares what the server holds, and only then lets him poll. The group flag picks
// the store keys and calls, so one body covers both the private and the group sync.
class SyncFaultsTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so it is destroyed after them and the server outlives its
    // users.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString gid;

    QString rowsKey(bool group) const { return group ? "groupMessages" : "messages"; }

    // Reads the rows from the client's store through the probe, so the checks see exactly the
    // fields that are kept, placeholders included.
    QJsonArray storedOf(ChatClient& client, bool group)
    {
        return ChatClientProbe::store(client).value(rowsKey(group)).toArray();
    }

    // Alice sends a text and waits until the server took it; its id.
    QString sendAccepted(bool group, const QString& text)
    {
        // An empty result means that the send was refused or that the server did not accept it in
        // time. The row is found by its text alone, so each text sent to a conversation must be a
        // new one; an older accepted row with the same text could end the wait early.
        const bool sent = group ? alice->sendGroupText(gid, text) : alice->sendText(bobUid, text);
        if (!sent)
            return {};
        // The store is read afresh at each try, because the row's status changes while the event
        // loop runs inside the wait.
        const bool accepted = QTest::qWaitFor([&] {
            return rowWithText(storedOf(*alice, group), text).value("status").toString() == QLatin1String("accepted");
        }, slow);
        return accepted ? rowWithText(storedOf(*alice, group), text).value("id").toString() : QString();
    }

    // Bob's requests of one operation.
    int askedBy(ChatClient& client, const QString& op)
    {
        int asked = 0;
        // Both clients talk to the same server, so requests are told apart by their token; Alice's
        // own polls would otherwise be counted as Bob's.
        for (const LocalChatServer::Received& received : bed->server().receivedFor(op))
            asked += received.request.value("token").toString() == ChatClientProbe::token(client) ? 1 : 0;
        return asked;
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        // One group serves all the group cases. Bob has to be a member before any test sends to
        // it, or no copy would be sealed for him.
        gid = createGroupAndWait(*alice, "Damaged");
        QVERIFY(!gid.isEmpty());
        QVERIFY(joinByInvitation(*alice, *bob, gid));
    }

    void cleanupTestCase()
    {
        // The clients go first, while the server they talk to is still there.
        alice.reset();
        bob.reset();
    }

    void undecryptableCopyBecomesAPlaceholder_data()
    {
        QTest::addColumn<bool>("group");
        QTest::newRow("private") << false;
        QTest::newRow("group") << true;
    }

    // Sends one message whose stored copy is then damaged and one that stays whole, and checks
    // what Bob makes of the pair in his store. It then repeats the damage with the newest message
    // to see the conversation list, the transcript and the search. The two damaged messages
    // account for the two reports expected at the end.
    void undecryptableCopyBecomesAPlaceholder()
    {
        QFETCH(bool, group);
        const QString reason = group ? "一条群消息无法解密，已在会话中标出。" : "一条消息无法解密，已在会话中标出。";
        const QString conversation = group ? gid : aliceUid;
        // Bob must be at rest before anything is sent; otherwise he could fetch the good copy
        // before it is damaged.
        QVERIFY(ClientTestbed::quiesce(*bob));
        QSignalSpy failed(bob.get(), &ChatClient::failed);

        const QString damaged = sendAccepted(group, "sealed badly");
        QVERIFY(!damaged.isEmpty());
        // Possible only once the server has accepted the message, which is why sendAccepted()
        // waits: before that there is no stored copy to damage.
        QVERIFY(bed->server().damageStoredCopy(bobUid, group, aliceUid, damaged));
        QVERIFY(!sendAccepted(group, "after it").isEmpty());
        ChatClientProbe::setPolling(*bob, true);
        // Waiting for the later, whole message is enough: it can only arrive if the sync went on
        // past the damaged one.
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(storedOf(*bob, group), "after it").isEmpty(), slow);

        // Only what the server's item says, and no body; the receipt marks are this device's own.
        QJsonObject placeholder = rowWithId(storedOf(*bob, group), aliceUid, damaged);
        placeholder.remove("ack");
        placeholder.remove("readAck");
        QStringList expected{"arrival", "created", "from", group ? "gid" : "to", "id", "seq", "status", "undecryptable"};
        // QJsonObject::keys() comes sorted, and the one field that differs falls in different
        // places: "gid" before "id", but "to" after "status". Sorting the expected list serves
        // both cases.
        expected.sort();
        QCOMPARE(placeholder.keys(), expected);
        QCOMPARE(placeholder.value("undecryptable"), QJsonValue(true));
        QCOMPARE(placeholder.value("status").toString(), QString("received"));
        QCOMPARE(placeholder.value(group ? "gid" : "to").toString(), group ? gid : bobUid);
        const qint64 afterSeq = rowWithText(storedOf(*bob, group), "after it").value("seq").toInteger();
        // The placeholder keeps the place the server gave it, ahead of the message sent after it.
        QVERIFY(placeholder.value("seq").toInteger() < afterSeq);
        // The cursor has moved past both messages, so the damaged copy does not hold the sync at
        // its place.
        QVERIFY(ChatClientProbe::store(*bob).value(group ? "groupAfter" : "after").toInteger() >= afterSeq);
        QCOMPARE(countReported(failed, reason), 1);

        // The latest message that does not open: the list shows it as the preview.
        // Bob's poll waits until the copy is damaged, or it may fetch it whole first.
        QVERIFY(ClientTestbed::quiesce(*bob));
        const QString last = sendAccepted(group, "sealed badly again");
        QVERIFY(!last.isEmpty());
        QVERIFY(bed->server().damageStoredCopy(bobUid, group, aliceUid, last));
        ChatClientProbe::setPolling(*bob, true);
        // Looked up by id, since a placeholder has no text to search for.
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithId(storedOf(*bob, group), aliceUid, last).isEmpty(), slow);
        QJsonObject entry;
        // If the conversation is not in the list, entry stays empty and the preview comparison
        // below fails.
        for (const QJsonValue& value : bob->conversationList()) {
            if (value.toObject().value("id").toString() == conversation)
                entry = value.toObject();
        }
        QCOMPARE(entry.value("preview").toString(), QString("此消息无法解密。"));

        // The transcript shows one line for each; search passes them by.
        QWidget window;
        auto* browser = new QTextBrowser(&window);
        auto* quote = new QLabel(&window);
        // Declared after the window, so it is destroyed first, while the browser and the quote
        // label it works on still exist.
        Transcript transcript(browser, quote, [](const QString&) {});
        transcript.group = group;
        QJsonArray shown;
        // The client returns rows of all its conversations of this kind; only those that belong to
        // the one under test are drawn.
        for (const QJsonValue& value : group ? bob->groupMessages() : bob->messages()) {
            if (conversationScope(group, value.toObject(), bobUid) == conversation)
                shown.append(value);
        }
        transcript.render(conversation, bobUid, shown, {});
        const QString text = browser->toPlainText();
        // One line for each damaged message, so a placeholder that was dropped or drawn twice
        // would show here.
        QCOMPARE(text.count("此消息无法解密。"), 2);
        QVERIFY(text.contains("after it"));
        // Guards the loop below: an empty search result would pass the placeholder check without
        // proving anything, so the whole message must be among the rows found.
        bool searchedAfter = false;
        for (const QJsonValue& value : bob->searchMessages("", 0, 0, false, "")) {
            const QJsonObject row = value.toObject();
            QVERIFY(!row.value("undecryptable").toBool());
            searchedAfter = searchedAfter || row.value("text").toString() == QLatin1String("after it");
        }
        QVERIFY(searchedAfter);

        // A later sync reports neither again.
        QVERIFY(!sendAccepted(group, "later").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(storedOf(*bob, group), "later").isEmpty(), slow);
        QCOMPARE(countReported(failed, reason), 2);
    }

    void nonRisingPageIsRefusedWhole_data()
    {
        QTest::addColumn<bool>("group");
        QTest::newRow("private") << false;
        QTest::newRow("group") << true;
    }

    // A page whose sequence does not rise keeps the cursor, and says so once.
    void nonRisingPageIsRefusedWhole()
    {
        // Makes the server hand Bob a page with a repeated sequence number and lets him ask for it
        // several times. The page must be refused whole, the cursor must stay and the user must be
        // told once. With the real handler back, the same cursor must then bring both messages.
        QFETCH(bool, group);
        const QString op = group ? "group_sync" : "sync";
        const QString reason = group ? "群消息序号或身份无效。" : "消息身份或序号校验失败，已保留同步位置。";
        const QString cursorKey = group ? "groupAfter" : "after";
        LocalChatServer& server = bed->server();
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Both messages are accepted while Bob is at rest, so they wait together for his next
        // request. The altered handler needs at least two items in one page.
        QVERIFY(!sendAccepted(group, "first of two").isEmpty());
        QVERIFY(!sendAccepted(group, "second of two").isEmpty());
        // Read while Bob is at rest, so this is the position that the refused pages must leave
        // untouched.
        const qint64 cursor = ChatClientProbe::store(*bob).value(cursorKey).toInteger();

        // Kept for two uses: the altered handler calls it for the real reply, and it is put back
        // afterwards.
        const LocalChatServer::Handler original = server.handler(op);
        const QString bobToken = ChatClientProbe::token(*bob);
        server.setHandler(op, [&](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = original(request, uid);
            QJsonArray page = reply.value("messages").toArray();
            // Only Bob's pages are altered, so Alice's sync goes on as usual. The second item
            // takes the sequence of the first: 7 and 8, say, become 7 and 7, which no longer
            // rises.
            if (uid == bobUid && page.size() >= 2) {
                QJsonObject second = page.at(1).toObject();
                second.insert("seq", page.at(0).toObject().value("seq"));
                page.replace(1, second);
                reply.insert("messages", page);
            }
            return reply;
        });
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        ChatClientProbe::setPolling(*bob, true);
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, reason), slow);
        const int asked = askedBy(*bob, op);
        // After the first report Bob must ask at least three more times. Each answer repeats the
        // fault, so the single report counted below is not just the result of a single request.
        QTRY_VERIFY_WITH_TIMEOUT(askedBy(*bob, op) >= asked + 3, slow);
        // Bob rests before the real handler returns; otherwise he could take a good page and move
        // the cursor before it is compared.
        QVERIFY(ClientTestbed::quiesce(*bob));
        server.setHandler(op, original);
        QCOMPARE(countReported(failed, reason), 1);
        QCOMPARE(ChatClientProbe::store(*bob).value(cursorKey).toInteger(), cursor);
        // The first item of the page was valid by itself. It must be missing too, because the page
        // is refused as a whole and not cut at the bad item.
        QVERIFY(rowWithText(storedOf(*bob, group), "first of two").isEmpty());

        ChatClientProbe::setPolling(*bob, true);
        // Nothing was lost by the refusal: the unchanged cursor fetches both messages once the
        // page is in order.
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(storedOf(*bob, group), "second of two").isEmpty(), slow);
        QVERIFY(!rowWithText(storedOf(*bob, group), "first of two").isEmpty());
    }

    void repeatedFailureShownOnce_data()
    {
        QTest::addColumn<QString>("op");
        // One row for each polled operation, so a failure names the operation it belongs to.
        for (const char* op : {"contacts", "sync", "group_sync", "groups", "recalls", "stranger_inbox", "device_list",
                               "relay_poll", "typing", "pair_status"})
            QTest::newRow(op) << QString(op);
    }

    // The same failure at every round is shown and logged once, until the operation succeeds.
    void repeatedFailureShownOnce()
    {
        // Polling is stopped and the requests are sent by hand, round by round, so the number of
        // failures is known. Three failing rounds give one report, one success ends that run, and
        // two more failing rounds give exactly one more.
        QFETCH(QString, op);
        LocalChatServer& server = bed->server();
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Switched on beforehand because the typing case expects Bob's reports to reach the
        // server.
        QVERIFY(bob->setConversationOption(false, aliceUid, "typing", true));

        // A device waiting for approval asks for its status; the server keeps it waiting.
        std::unique_ptr<ChatClient> waiting;
        // Saved for all cases, because it is put back at the end whether or not it was replaced.
        const LocalChatServer::Handler pairStatus = server.handler("pair_status");
        if (op == QLatin1String("pair_status")) {
            waiting = bed->newClient("waiting");
            // The waiting state is written straight into the client, with no real login request
            // behind it. It expires an hour from now, so it cannot lapse during the test.
            ChatClientProbe::pendingLogin(*waiting) =
                QJsonObject{{"status", "pending"}, {"uid", bobUid}, {"requestId", "r1"}, {"key", "k"},
                            {"expires", QDateTime::currentSecsSinceEpoch() + 3600}};
            server.setHandler("pair_status", [](const QJsonObject&, const QString&) {
                return QJsonObject{{"ok", true}, {"status", "pending"}};
            }, false);
        }
        // The client whose signal and log are examined: the waiting device for its status request,
        // Bob for the other operations.
        ChatClient& client = waiting ? *waiting : *bob;
        // A completed sync first: no earlier failure stands.
        QVERIFY(ClientTestbed::pollOnce(*bob));
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Triggers the operation once through the client's public call and waits until the client
        // is quiet again; false means that it did not settle. refresh() serves both "contacts" and
        // "sync", and refreshGroups() both "group_sync" and "groups", while the fault is set on
        // just one of each pair.
        const auto round = [&] {
            if (op == QLatin1String("contacts") || op == QLatin1String("sync"))
                bob->refresh();
            else if (op == QLatin1String("group_sync") || op == QLatin1String("groups"))
                bob->refreshGroups();
            else if (op == QLatin1String("recalls"))
                bob->refreshRecalls();
            else if (op == QLatin1String("stranger_inbox"))
                bob->refreshStrangers();
            else if (op == QLatin1String("device_list"))
                bob->refreshDevices();
            else if (op == QLatin1String("relay_poll"))
                bob->pollMedia();
            else if (op == QLatin1String("typing")) {
                // The end of a report lets the next active one go out at once.
                bob->sendTyping(false, aliceUid, false);
                bob->sendTyping(false, aliceUid, true);
            } else
                waiting->refreshLoginRequests();
            return ClientTestbed::quiesce(client) && ClientTestbed::quiesce(client);
        };

        LocalChatServer::Fault busy;
        busy.error = "server_busy";
        // The fault stays until clearFault() removes it, since it has to outlast several rounds.
        busy.times = -1;
        const QString reason = QString("服务器返回 server_busy");
        const QString logLine = op + " failed";
        QSignalSpy failed(&client, &ChatClient::failed);
        // The log may already hold such lines from earlier, so it is compared with this starting
        // count; the new spy starts empty.
        const int loggedBefore = count(clientLogMessages(client), logLine);

        server.injectFault(op, busy);
        for (int i = 0; i < 3; ++i) {
            const int asked = server.receivedFor(op).size();
            QVERIFY(round());
            // Each round must really reach the server. Without this check, a client that had
            // stopped asking would also give a single report.
            QVERIFY(server.receivedFor(op).size() > asked);
        }
        QCOMPARE(countReported(failed, reason), 1);
        QCOMPARE(count(clientLogMessages(client), logLine), loggedBefore + 1);

        // One success, and the same failure is news again.
        server.clearFault(op);
        // This round succeeds, which ends the run of failures; without it the next failure would
        // still count as a repeat.
        QVERIFY(round());
        server.injectFault(op, busy);
        // The first of these rounds is reported and the second is a repeat, so the totals rise
        // from one to two and not to three.
        QVERIFY(round());
        QVERIFY(round());
        // Put back ahead of the final comparisons, because a QCOMPARE that fails returns from the
        // function at once.
        server.clearFault(op);
        server.setHandler("pair_status", pairStatus, false);
        QCOMPARE(countReported(failed, reason), 2);
        QCOMPARE(count(clientLogMessages(client), logLine), loggedBefore + 2);
        ChatClientProbe::setPolling(*alice, true);
    }
};

// The transcript part builds widgets, so the test needs a full widget application.
QTEST_MAIN(SyncFaultsTest)
#include "tst_syncfaults.moc"
