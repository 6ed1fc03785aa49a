/*
 * Drives the clients' moderation calls against a local test server and checks the answers, the
 * requests sent and the failures shown to the user. The server bed and four registered clients are
 * built once and shared, while the server's list of received requests is emptied before each test
 * function and row. Most calls go through one helper that sends, waits for the answer and lets the
 * client settle; answers due before the call returns are collected directly. The last test takes
 * one report through decision, appeal and review, each step building on the server state left by
 * the step before.
 */
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// Every answer one moderation call gave, in order.
struct Answers {
    QList<QJsonObject> list;
    // The returned function points back at this object, so it is usable only while the object
    // lives. It appends instead of overwriting, which makes a second answer to one call visible as
    // a list of two.
    std::function<void(const QJsonObject&)> collector()
    {
        return [this](const QJsonObject& answer) { list << answer; };
    }
};

const QJsonObject unauthorized{{"ok", false}, {"error", "unauthorized"}};

} // namespace

// The one path of the moderation windows to the server, and the server's case work behind it.
class ModerationGateTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients because members are destroyed in reverse order: the clients go
    // first and the bed with its server last.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;     // reports
    std::unique_ptr<ChatClient> bob;       // reported
    std::unique_ptr<ChatClient> operatorClient;
    std::unique_ptr<ChatClient> reviewer;

    // Usable only once initTestCase() has made the bed.
    LocalChatServer& server() { return bed->server(); }
    // Runs one moderation call and waits for its answer.
    QJsonObject moderate(ChatClient& client, const QString& op, const QJsonObject& request)
    {
        Answers answers;
        client.moderationCall(op, request, answers.collector());
        // Runs the event loop for up to 15 seconds. A timeout yields an empty object, which has
        // neither "ok" nor "error".
        if (!QTest::qWaitFor([&] { return !answers.list.isEmpty(); }, 15000))
            return {};
        // QVERIFY leaves its function with a plain return, which a function returning a
        // QJsonObject does not allow, so it sits in a lambda of its own. A failure here is
        // recorded, but the helper still goes on to return.
        [&] { QVERIFY(ClientTestbed::quiesce(client)); }();
        // Counted only after the client has settled, so a second answer arriving by then is
        // noticed. Two answers give the same empty object as a timeout.
        return answers.list.size() == 1 ? answers.list.first() : QJsonObject();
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
        operatorClient = bed->registeredClient("operator");
        QVERIFY(operatorClient);
        reviewer = bed->registeredClient("reviewer");
        QVERIFY(reviewer);
        // The grants need user ids, so they follow registration. Alice gets no role, which the
        // "plain account" rows below rely on.
        server().grantModerator(operatorClient->userId(), "operator");
        server().grantModerator(reviewer->userId(), "reviewer");
        // Requests still under way here could otherwise reach the server after init() has emptied
        // its list and be counted in the first test.
        for (ChatClient* client : {alice.get(), bob.get(), operatorClient.get(), reviewer.get()})
            QVERIFY(ClientTestbed::quiesce(*client));
    }

    // Qt Test calls this before each test function and each data row, so received() holds just the
    // requests of the current one.
    void init() { server().clearReceived(); }

    void namesOutsideTheSet_data()
    {
        QTest::addColumn<QString>("op");
        // Each row misses an accepted name in a different way, so folding case, trimming blanks or
        // checking just the "mod_" prefix would let one of them through.
        QTest::newRow("other letter case") << "MOD_CASE";
        QTest::newRow("trailing blank") << "mod_case ";
        QTest::newRow("unknown moderation name") << "mod_delete";
        QTest::newRow("ordinary operation") << "report";
        QTest::newRow("empty") << "";
    }

    // Answered at once, before the call returns; nothing is sent and nothing shown.
    void namesOutsideTheSet()
    {
        QFETCH(QString, op);
        QSignalSpy failed(operatorClient.get(), &ChatClient::failed);
        Answers answers;
        operatorClient->moderationCall(op, {{"receipt", "R-1"}}, answers.collector());
        // No event loop runs between the call and this comparison, so the answer must have been
        // given inside the call.
        QCOMPARE(answers.list, QList<QJsonObject>{unauthorized});
        QCOMPARE(ChatClientProbe::callsUnderWay(*operatorClient), 0);
        QVERIFY(ClientTestbed::quiesce(*operatorClient));
        // An empty list proves something only after the client has settled; checked earlier, a
        // request still on its way would be missed.
        QVERIFY(server().received().isEmpty());
        QCOMPARE(failed.size(), 0);
    }

    void signedOutAnsweredSynchronously()
    {
        // This client is not registered, so it has no session. Signed-in clients get mod_status
        // and mod_case answered elsewhere in this class, so here the refusal comes from the
        // missing session and not from the name.
        auto fresh = bed->newClient();
        QSignalSpy failed(fresh.get(), &ChatClient::failed);
        for (const QString op : {"mod_status", "mod_case", "mod_chunk"}) {
            Answers answers;
            fresh->moderationCall(op, {}, answers.collector());
            QCOMPARE(answers.list, QList<QJsonObject>{unauthorized});
        }
        QCOMPARE(ChatClientProbe::callsUnderWay(*fresh), 0);
        QCOMPARE(failed.size(), 0);
    }

    // The caller's "op", "token" and "v" never reach the server.
    void protocolFieldsComeFromTheSession()
    {
        // Three fields clash with what the session supplies and one does not. The kept "note"
        // shows that the clashing values are replaced while the rest of the request passes
        // through.
        const QJsonObject answer = moderate(*operatorClient, "mod_status",
                                            {{"op", "account_delete"}, {"token", "forged-token"}, {"v", 7},
                                             {"note", "kept"}});
        QCOMPARE(answer.value("ok").toBool(), true);
        QCOMPARE(answer.value("role").toString(), QString("operator"));
        const QList<LocalChatServer::Received> sent = server().received();
        // Checked before first() is used, which must not be called on an empty list.
        QCOMPARE(sent.size(), 1);
        const QJsonObject request = sent.first().request;
        QCOMPARE(request.value("op").toString(), QString("mod_status"));
        QCOMPARE(request.value("token").toString(), ChatClientProbe::token(*operatorClient));
        QCOMPARE(request.value("v").toInt(), 1);
        QCOMPARE(request.value("note").toString(), QString("kept"));
    }

    void refusalsReachTheCallerOnce_data()
    {
        QTest::addColumn<int>("who");  // 0 alice, 1 operator
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("planted");  // an error the server gives instead; "closed": no reply
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // Alice and the operator both ask for the receipt "R-nothing": she gets "forbidden" and
        // the operator "not_found", so the role is checked before the receipt is looked up.
        QTest::newRow("plain account reads a case") << 0 << "mod_case" << "" << "forbidden" << "服务器返回 forbidden";
        QTest::newRow("plain account decides") << 0 << "mod_decide" << "" << "forbidden" << "服务器返回 forbidden";
        // Having a role is not enough: the appeals list is refused to an operator, while
        // caseRoundTrip() reads it as reviewer.
        QTest::newRow("operator lists appeals") << 1 << "mod_appeals" << "" << "forbidden" << "服务器返回 forbidden";
        QTest::newRow("unknown receipt") << 1 << "mod_case" << "" << "not_found" << "服务器返回 not_found";
        QTest::newRow("unknown operation is shown") << 1 << "mod_cases" << "unknown_operation" << "unknown_operation"
                                                    << "服务器返回 unknown_operation";
        QTest::newRow("invalid input is shown") << 1 << "mod_status" << "invalid_input" << "invalid_input"
                                                << "服务器返回 invalid_input";
        // Without a reply there is no error code, so the caller gets an empty one. The empty
        // message column skips the text comparison, but one failure signal is still expected.
        QTest::newRow("connection closed") << 1 << "mod_status" << "closed" << "" << "";
    }

    void refusalsReachTheCallerOnce()
    {
        QFETCH(int, who);
        QFETCH(QString, op);
        QFETCH(QString, planted);
        QFETCH(QString, code);
        QFETCH(QString, message);
        ChatClient& client = who == 0 ? *alice : *operatorClient;
        if (!planted.isEmpty()) {
            LocalChatServer::Fault fault;
            // A row with "invalid_input" gives that error and keeps the connection; the word
            // "closed" gives no error text and closes it instead.
            fault.error = planted == "closed" ? QString() : planted;
            fault.close = planted == "closed";
            server().injectFault(op, fault);
        }
        // A spy records only what is emitted after it is made, so it must exist before the call.
        QSignalSpy failed(&client, &ChatClient::failed);
        const QJsonObject answer = moderate(client, op, {{"receipt", "R-nothing"}});
        // The whole object is compared, so an additional field in the answer would fail as well.
        QCOMPARE(answer, (QJsonObject{{"ok", false}, {"error", code}}));
        // The generic failure path still tells the user, once.
        QCOMPARE(failed.size(), 1);
        if (!message.isEmpty())
            QCOMPARE(failed.first().first().toString(), message);
        // Faults are set by operation name on the shared server, and one left behind could reach a
        // later call such as mod_status in caseRoundTrip().
        server().clearFault(op);
    }

    // A report becomes a case; the operator decides it, the subject appeals, a reviewer answers.
    void caseRoundTrip()
    {
        QSignalSpy submitted(alice.get(), &ChatClient::reportSubmitted);
        alice->submitReport({{"reporter", alice->userId()}, {"kind", "user"}, {"target", bob->userId()},
                             {"reason", "spam"}, {"evidence", QJsonArray{}}},
                            "5b0c7a1e-0000-4000-8000-000000000001");
        QTRY_COMPARE(submitted.size(), 1);
        // The receipt is the first argument of the signal and identifies the case in the later
        // steps.
        const QString receipt = submitted.first().first().toString();

        const QJsonArray open = moderate(*operatorClient, "mod_cases", {}).value("cases").toArray();
        QVERIFY(std::any_of(open.begin(), open.end(), [&](const QJsonValue& entry) {
            return entry.toObject().value("receipt").toString() == receipt;
        }));
        const QJsonObject theCase = moderate(*operatorClient, "mod_case", {{"receipt", receipt}});
        const QJsonObject submission = theCase.value("case").toObject().value("submission").toObject();
        QCOMPARE(submission.value("target").toString(), bob->userId());
        QCOMPARE(submission.value("reason").toString(), QString("spam"));
        QCOMPARE(moderate(*operatorClient, "mod_decide",
                          {{"receipt", receipt}, {"action", "mute"}, {"policy", "spam"}, {"seconds", 3600}})
                     .value("ok")
                     .toBool(),
                 true);

        // The answer depends on who asks: Bob, the reported user, finds the decision under his own
        // status without naming a receipt.
        const QJsonArray decisions = moderate(*bob, "mod_status", {}).value("decisions").toArray();
        QCOMPARE(decisions.size(), 1);
        QCOMPARE(decisions.first().toObject().value("action").toString(), QString("mute"));
        QCOMPARE(moderate(*bob, "mod_appeal", {{"receipt", receipt}, {"text", "it was a joke"}}).value("ok").toBool(),
                 true);

        const QJsonArray appeals = moderate(*reviewer, "mod_appeals", {}).value("appeals").toArray();
        QCOMPARE(appeals.size(), 1);
        // After the appeal the same operation also carries Bob's text, as "statement".
        QCOMPARE(moderate(*reviewer, "mod_case", {{"receipt", receipt}}).value("statement").toString(),
                 QString("it was a joke"));
        QCOMPARE(moderate(*reviewer, "mod_review",
                          {{"receipt", receipt}, {"outcome", "lift"}, {"finding", "insufficient_evidence"}})
                     .value("ok")
                     .toBool(),
                 true);
        // The review adds an outcome to the decision instead of removing it, so Bob still finds it
        // in his list.
        const QJsonObject reviewed = moderate(*bob, "mod_status", {}).value("decisions").toArray().first().toObject();
        QCOMPARE(reviewed.value("outcome").toString(), QString("lift"));
        // The reporter is not the subject of the decision, so her own list stays empty.
        QCOMPARE(moderate(*alice, "mod_status", {}).value("decisions").toArray().size(), 0);
    }
};

// The guiless main makes a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(ModerationGateTest)
#include "tst_moderationgate.moc"
