/*
 * Checks how a call of ChatClient becomes a request line, and how a reply, failure or local
 * refusal reaches the caller and the failed signal. One ClientTestbed is made in initTestCase and
 * shared, so handlers set on its server outlast a test, while the received requests are cleared
 * before each one. Typically a test takes a fresh client, injects a fault for one op, runs the
 * call and compares its CallOutcome with the signals, the log and what the server recorded. Other
 * tests call requestLine, jsonStringBytes, LocalChatServer::replyLine and isPermanentError
 * directly.
 */
#include "core/chatclient.h"
#include "core/requesttransport.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <limits>

namespace {

// Pads a request so that its finished line (with "v", the token and "\n") is exactly `bytes` long.
QJsonObject requestOfLineSize(const QString& op, const QString& token, qsizetype bytes)
{
    // Only op and pad are returned, since the client adds "v" and the token itself. The probe
    // carries them just to be measured.
    QJsonObject request{{"op", op}, {"pad", ""}};
    QJsonObject probe = request;
    probe.insert("v", 1);
    // An empty token means a signed-out client, whose line has no token member to count.
    if (!token.isEmpty())
        probe.insert("token", token);
    // The length of the line with an empty pad, plus one for the newline. Each "a" then adds
    // exactly one byte, so bytes must not be smaller than this base.
    const qsizetype base = QJsonDocument(probe).toJson(QJsonDocument::Compact).size() + 1;
    request.insert("pad", QString(bytes - base, QChar('a')));
    return request;
}

// Lets an op succeed with the smallest reply the client accepts, for tests that look at the
// request and not at the answer.
QJsonObject okReply(const QJsonObject&, const QString&)
{
    return QJsonObject{{"ok", true}};
}

} // namespace

// Qt Test runs a slot once for each row that its _data twin adds, and calls init before each of
// those runs.
class RequestTransportTest : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase and not in the constructor, so that a testbed that is not ready is
    // reported as a failed check.
    std::unique_ptr<ClientTestbed> bed;

    // Puts a freshly opened session straight into the client without a login call. Each client has
    // a session of its own, so a test that ends one does not sign out the client of another test.
    std::unique_ptr<ChatClient> signedInClient()
    {
        auto client = bed->newClient();
        ChatClientProbe::signIn(*client, "1001", bed->server().openSession("1001"));
        return client;
    }

private slots:
    // These handlers stay for the whole run. An injected fault takes the place of the handler's
    // answer for a while, after which the op succeeds again.
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        for (const char* op : {"send", "group_send", "contacts", "sync", "lookup", "report"})
            bed->server().setHandler(op, okReply);
    }

    // Lets tests compare the number of received requests with plain counts. Tests on connections
    // take the count beforehand and compare with that.
    void init() { bed->server().clearReceived(); }

    // Sizes include the closing newline. 98304 bytes is 96 KiB and the last that goes as a plain
    // line; 17825792 is 17 MiB, the largest that an envelope may carry.
    void envelopeBoundary_data()
    {
        QTest::addColumn<qsizetype>("lineBytes");
        QTest::addColumn<bool>("envelope");
        QTest::newRow("exactly the plain limit") << qsizetype(98304) << false;
        QTest::newRow("one byte over") << qsizetype(98305) << true;
        QTest::newRow("largest envelope") << qsizetype(17825792) << true;
    }

    void envelopeBoundary()
    {
        QFETCH(qsizetype, lineBytes);
        QFETCH(bool, envelope);
        auto client = signedInClient();
        const QJsonObject request = requestOfLineSize("send", ChatClientProbe::token(*client), lineBytes);
        const CallOutcome outcome = ClientTestbed::run(*client, request, 60000);
        QVERIFY(outcome.replied);
        const auto received = bed->server().receivedFor("send");
        QCOMPARE(received.size(), 1);
        // The server's own measure of the line. It also confirms the sum in requestOfLineSize: had
        // the client added other members than "v" and the token, the size would differ.
        QCOMPARE(received.first().lineBytes, lineBytes);
        QCOMPARE(received.first().envelope, envelope);
        QCOMPARE(received.first().request.value("v").toInt(), 1);
    }

    // The 98305 bytes of the last two rows are accepted by envelopeBoundary for a signed-in send.
    // Here they are refused because contacts gets no envelope, and neither does a client without a
    // session.
    void oversizedRequestsRefused_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<qsizetype>("lineBytes");
        QTest::newRow("send one byte over the envelope limit") << "send" << true << qsizetype(17825793);
        QTest::newRow("large contacts") << "contacts" << true << qsizetype(98305);
        QTest::newRow("large send while signed out") << "send" << false << qsizetype(98305);
    }

    void oversizedRequestsRefused()
    {
        QFETCH(QString, op);
        QFETCH(bool, signedIn);
        QFETCH(qsizetype, lineBytes);
        auto client = signedIn ? signedInClient() : bed->newClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        // The server is shared by all tests, so its connection count means something only relative
        // to an earlier reading.
        const int connectionsBefore = bed->server().connectionCount();
        const CallOutcome outcome = ClientTestbed::run(*client, requestOfLineSize(op, ChatClientProbe::token(*client), lineBytes));
        QVERIFY(outcome.finished);
        QVERIFY(!outcome.replied);
        // A refusal made by the client has no server code. The caller gets an empty string and the
        // text goes out through the failed signal.
        QCOMPARE(outcome.code, QString());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("请求超过协议上限。"));
        // Refused before any connection: once the unused socket is gone, none was made.
        QTRY_COMPARE(ChatClientProbe::callsUnderWay(*client), 0);
        QCOMPARE(bed->server().connectionCount(), connectionsBefore);
    }

    // A request above the plain limit sends a header first and waits for the server's word. When
    // that word is an ordinary failure, its code reaches the caller as for any other call.
    void envelopeHeaderAnsweredByFailure()
    {
        auto client = signedInClient();
        bed->server().refuseEnvelopes("server_busy");
        const CallOutcome outcome = ClientTestbed::run(*client, requestOfLineSize("send", ChatClientProbe::token(*client), 120000));
        // Taken back before the checks, because a failed check leaves the function at once and the
        // shared server would go on refusing in later tests.
        bed->server().refuseEnvelopes(QString());
        QVERIFY(!outcome.replied);
        QCOMPARE(outcome.code, QString("server_busy"));
        // The server took the refused connection as answered: no body can follow.
        QVERIFY(bed->server().receivedFor("send").isEmpty());
    }

    // Near misses of the go-ahead: "ready" must be the JSON value true. The number 1, the text
    // "true" and null do not count, nor does an object without the key.
    void envelopeHeaderAnsweredByOtherObject_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("ready false") << QByteArray("{\"ready\":false}\n");
        QTest::newRow("ready as a number") << QByteArray("{\"ready\":1}\n");
        QTest::newRow("ready as text") << QByteArray("{\"ready\":\"true\"}\n");
        QTest::newRow("ready null") << QByteArray("{\"ready\":null}\n");
        QTest::newRow("another key") << QByteArray("{\"go\":true}\n");
    }

    void envelopeHeaderAnsweredByOtherObject()
    {
        QFETCH(QByteArray, answer);
        auto client = signedInClient();
        bed->server().clearReceived();
        bed->server().answerEnvelopeHeaders(answer);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        // 120000 bytes is above 98304, so the request has to go as an envelope and meets the
        // prepared answer.
        const CallOutcome outcome = ClientTestbed::run(*client, requestOfLineSize("send", ChatClientProbe::token(*client), 120000));
        // Reset ahead of the checks, so that a failing one cannot leave this answer behind for
        // later tests.
        bed->server().answerEnvelopeHeaders(QByteArray());
        QVERIFY(outcome.finished);
        QVERIFY(!outcome.replied);
        QCOMPARE(outcome.code, QString());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("服务器响应格式错误。"));
        // The body was kept back: the server, which would have taken it, never saw it.
        QVERIFY(bed->server().receivedFor("send").isEmpty());
    }

    // Each row is a reply that is no valid success: wrong type, wrong shape, too long, or none at
    // all. The code column is empty throughout, since none of them names an error.
    void malformedReplies_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("close");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // "ok" has to be a JSON boolean; the text "true" is a format error and not a success.
        QTest::newRow("ok as a string") << QByteArray("{\"ok\":\"true\"}\n") << false << QString() << "服务器响应格式错误。";
        QTest::newRow("not json") << QByteArray("hello\n") << false << QString() << "服务器响应格式错误。";
        QTest::newRow("array") << QByteArray("[true]\n") << false << QString() << "服务器响应格式错误。";
        // Three MiB without a newline, so the limit has to act on a line that never finishes and
        // cannot wait for its end.
        QTest::newRow("over 2 MiB") << QByteArray(3 * 1024 * 1024, 'x') << false << QString() << "服务器响应过大。";
        // The message is the usual prefix followed by the code; with no code given, nothing stands
        // after the blank.
        QTest::newRow("failure without code") << QByteArray("{\"ok\":false}\n") << false << QString() << "服务器返回 ";
        QTest::newRow("closed before reply") << QByteArray() << true << QString() << "服务器在响应前断开了连接，请重试。";
    }

    void malformedReplies()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, close);
        QFETCH(QString, code);
        QFETCH(QString, message);
        auto client = signedInClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        LocalChatServer::Fault fault;
        fault.rawReply = raw;
        fault.close = close;
        // Replaces the answer to the next lookup only, unless fault.times asks for more.
        bed->server().injectFault("lookup", fault);
        const CallOutcome outcome = ClientTestbed::run(*client, {{"op", "lookup"}});
        QVERIFY(outcome.finished);
        QVERIFY(!outcome.replied);
        QCOMPARE(outcome.code, code);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
    }

    // The seconds column is the wait the client should settle on. Whole numbers below 1 become 1,
    // while a missing, textual or unrepresentable value gives 2. The fraction 2.5 also ends as 2.
    void rateLimitBars_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QJsonValue>("retryAfter");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("retryAfter 0") << "rate_limited" << QJsonValue(0) << qint64(1);
        QTest::newRow("negative retryAfter") << "rate_limited" << QJsonValue(-5) << qint64(1);
        QTest::newRow("no retryAfter") << "rate_limited" << QJsonValue(QJsonValue::Undefined) << qint64(2);
        QTest::newRow("text retryAfter") << "rate_limited" << QJsonValue("9") << qint64(2);
        QTest::newRow("retryAfter 30") << "rate_limited" << QJsonValue(30) << qint64(30);
        QTest::newRow("slow mode 7") << "slow_mode" << QJsonValue(7) << qint64(7);
        QTest::newRow("slow mode default") << "slow_mode" << QJsonValue(QJsonValue::Undefined) << qint64(2);
        QTest::newRow("fraction") << "rate_limited" << QJsonValue(2.5) << qint64(2);
        QTest::newRow("beyond 64 bits") << "rate_limited" << QJsonValue(1.1e120) << qint64(2);
    }

    // The present time added to the largest qint64 would wrap to a negative number. With
    // 9000000000000000000 the sum in seconds still fits into 64 bits.
    void hugeRetryAfterStaysInTheFuture_data()
    {
        QTest::addColumn<QJsonValue>("retryAfter");
        QTest::newRow("largest integer") << QJsonValue(std::numeric_limits<qint64>::max());
        QTest::newRow("just below it") << QJsonValue(qint64(9000000000000000000LL));
    }

    // now + retryAfter must not wrap into the past and lift the bar.
    void hugeRetryAfterStaysInTheFuture()
    {
        QFETCH(QJsonValue, retryAfter);
        auto client = signedInClient();
        LocalChatServer::Fault fault;
        fault.error = "rate_limited";
        fault.retryAfter = retryAfter;
        bed->server().injectFault("send", fault);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "send"}}).code, QString("rate_limited"));
        QVERIFY(ChatClientProbe::rateLimits(*client).value("send") > QDateTime::currentSecsSinceEpoch());
        // The first refusal came from the server, the second must come from the client: the same
        // code, but no further request received.
        const int requests = bed->server().receivedFor("send").size();
        QCOMPARE(ClientTestbed::run(*client, {{"op", "send"}}).code, QString("rate_limited"));
        QCOMPARE(bed->server().receivedFor("send").size(), requests);
    }

    // Checks three results of one failure: the code given to the caller, the seconds in the
    // message, and the end of the bar stored in the client.
    void rateLimitBars()
    {
        QFETCH(QString, code);
        QFETCH(QJsonValue, retryAfter);
        QFETCH(qint64, seconds);
        auto client = signedInClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        LocalChatServer::Fault fault;
        fault.error = code;
        fault.retryAfter = retryAfter;
        bed->server().injectFault("group_send", fault);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const CallOutcome outcome = ClientTestbed::run(*client, {{"op", "group_send"}, {"gid", "g1"}});
        QCOMPARE(outcome.code, code);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("发送受限，%1 秒后可重试。").arg(seconds));
        // rate_limited bars the whole op, so its key is the op alone. slow_mode bars one group, so
        // the gid is added, as in "group_send:g1".
        const QString key = code == "rate_limited" ? QString("group_send") : QString("group_send:g1");
        const qint64 until = ChatClientProbe::rateLimits(*client).value(key);
        // The clock may tick during the call, so the end is checked against a range. With a wait
        // of 30 and a call lasting from second 100 to 101, anything from 130 to 131 is right.
        QVERIFY(until >= before + seconds);
        QVERIFY(until <= QDateTime::currentSecsSinceEpoch() + seconds);
    }

    // While a bar lasts, the client answers by itself without a connection. The first half covers
    // the bar on one group, the second the bar on a whole op.
    void barredCallsFailAtOnce()
    {
        auto client = signedInClient();
        LocalChatServer::Fault slow;
        slow.error = "slow_mode";
        slow.retryAfter = 60;
        bed->server().injectFault("group_send", slow);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "group_send"}, {"gid", "g1"}}).code, QString("slow_mode"));

        QSignalSpy failed(client.get(), &ChatClient::failed);
        const int connections = bed->server().connectionCount();
        CallOutcome barred = ClientTestbed::run(*client, {{"op", "group_send"}, {"gid", "g1"}});
        // The client's own refusal says rate_limited even though the bar came from slow_mode.
        QCOMPARE(barred.code, QString("rate_limited"));
        QCOMPARE(failed.size(), 1);
        // Shows the time that is left, not the full wait, so 59 is right if a second has passed
        // since the server's answer.
        QVERIFY(QRegularExpression("^请在 (59|60) 秒后重试。$").match(failed.first().first().toString()).hasMatch());
        QCOMPARE(bed->server().connectionCount(), connections);

        // Slow mode bars one conversation only.
        QVERIFY(ClientTestbed::run(*client, {{"op", "group_send"}, {"gid", "g2"}}).replied);

        LocalChatServer::Fault limited;
        limited.error = "rate_limited";
        limited.retryAfter = 60;
        bed->server().injectFault("send", limited);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "send"}, {"peer", "2001"}}).code, QString("rate_limited"));
        // Another peer, but still barred: rate_limited covers the op whoever it is addressed to.
        // The server has therefore seen a single send.
        QCOMPARE(ClientTestbed::run(*client, {{"op", "send"}, {"peer", "3001"}}).code, QString("rate_limited"));
        QCOMPARE(bed->server().receivedFor("send").size(), 1);
    }

    // With no retryAfter in the reply, the wait comes from slowSeconds in the group's stored
    // policy. The 2 seconds seen in rateLimitBars apply when the client knows no such group.
    void slowModeFallsBackToGroupPolicy()
    {
        auto client = signedInClient();
        // Writes the group list straight into the client's store and marks the lists as loaded, so
        // that no contacts or groups call is needed first.
        ChatClientProbe::store(*client).insert(
            "groups", QJsonArray{QJsonObject{{"gid", "g9"}, {"policy", QJsonObject{{"slowSeconds", 45}}}}});
        ChatClientProbe::setListsLoaded(*client);
        LocalChatServer::Fault slow;
        slow.error = "slow_mode";
        bed->server().injectFault("group_send", slow);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        ClientTestbed::run(*client, {{"op", "group_send"}, {"gid", "g9"}});
        QCOMPARE(failed.first().first().toString(), QString("发送受限，45 秒后可重试。"));
    }

    // All three codes end the session. Only password_changed also announces that the saved
    // credential is revoked, as the revoked column counts.
    void sessionEndingCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("revoked");
        QTest::newRow("unauthorized") << "unauthorized" << 0;
        QTest::newRow("device_revoked") << "device_revoked" << 0;
        QTest::newRow("password_changed") << "password_changed" << 1;
    }

    void sessionEndingCodes()
    {
        QFETCH(QString, code);
        QFETCH(int, revoked);
        auto client = signedInClient();
        QSignalSpy changed(client.get(), &ChatClient::changed);
        QSignalSpy revokedSpy(client.get(), &ChatClient::savedCredentialRevoked);
        LocalChatServer::Fault fault;
        fault.error = code;
        bed->server().injectFault("lookup", fault);
        // Read before the call, because the check is on the step: exactly one more means that the
        // session was reset once and not twice.
        const quint64 generation = ChatClientProbe::generation(*client);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "lookup"}}).code, code);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(revokedSpy.size(), revoked);
        QVERIFY(ChatClientProbe::token(*client).isEmpty());
        QCOMPARE(ChatClientProbe::generation(*client), generation + 1);
    }

    // No fault is injected here. The server itself rejects a token it never issued, and the client
    // has to drop the session just as in sessionEndingCodes.
    void staleTokenIsUnauthorized()
    {
        auto client = bed->newClient();
        ChatClientProbe::signIn(*client, "1001", "no-such-token");
        QSignalSpy changed(client.get(), &ChatClient::changed);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "contacts"}}).code, QString("unauthorized"));
        QCOMPARE(changed.size(), 1);
        QVERIFY(ChatClientProbe::token(*client).isEmpty());
    }

    // A call belongs to the session it was made in. Once the session is reset, its reply must run
    // neither callback, emit no failure and write no log line.
    void replyAfterResetRunsNothing()
    {
        auto client = signedInClient();
        // Held, not delayed: however slow the machine, the reply leaves only after the reset.
        LocalChatServer::Fault hold;
        hold.hold = true;
        bed->server().injectFault("lookup", hold);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        bool ran = false;
        // Both callbacks set the same flag, since neither may run. The flag is captured by
        // reference, and the test waits for the call to end before leaving.
        client->call({{"op", "lookup"}}, [&](const QJsonObject&) { ran = true; }, [&](const QString&) { ran = true; });
        // Written before the reset; its reply comes after it and is dropped.
        QTRY_COMPARE(bed->server().heldCount("lookup"), 1);
        client->resetSession();
        // The reset does not cut the call off: it stays under way until its reply has been read.
        QCOMPARE(ChatClientProbe::callsUnderWay(*client), 1);
        QCOMPARE(bed->server().releaseHeld("lookup"), 1);
        QTRY_COMPARE(ChatClientProbe::callsUnderWay(*client), 0);
        // Proves that the server really sent an answer, so the silence checked next comes from the
        // client dropping it and not from a reply that never left.
        QVERIFY(!bed->server().releasedAnswers("lookup").last().isEmpty());
        QVERIFY(!ran);
        QCOMPARE(failed.size(), 0);
        QVERIFY(clientLogLines(*client).isEmpty());
    }

    // Signing out takes effect in the client at once, and the request to the server follows. That
    // request must carry the old token, or the server could not tell which session to end.
    void logoutIsWrittenAfterTheReset()
    {
        auto client = signedInClient();
        // Copied first, because logout clears the token in the client before it returns.
        const QString token = ChatClientProbe::token(*client);
        QSignalSpy changed(client.get(), &ChatClient::changed);
        client->logout();
        QCOMPARE(changed.size(), 1);
        QVERIFY(ChatClientProbe::token(*client).isEmpty());
        QTRY_COMPARE(bed->server().receivedFor("logout").size(), 1);
        QCOMPARE(bed->server().receivedFor("logout").first().request.value("token").toString(), token);
        QTRY_VERIFY(!bed->server().hasSession(token));
    }

    void wrongCertificateAuthority()
    {
        // A valid certificate, but not the one the server's identity rests on, so the file loads
        // and the failure comes from the TLS handshake.
        const TestCertificate other = TestCertificate::make(bed->directory(), "other");
        QVERIFY(other.isValid());
        auto client = bed->newClient();
        client->setServer("127.0.0.1", bed->server().port(), other.certificatePath);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        const CallOutcome outcome = ClientTestbed::run(*client, {{"op", "ping"}});
        QCOMPARE(outcome.code, QString());
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().first().toString().startsWith("TLS 证书验证失败："), qPrintable(failed.first().first().toString()));
        // The prefix alone is not enough; some reason from the TLS layer has to follow it.
        QVERIFY(failed.first().first().toString().size() > QString("TLS 证书验证失败：").size());
    }

    // Failures found before any connection is tried. "GARBAGE" is no path but a marker, which
    // localRefusals replaces with a file it writes itself.
    void localRefusals_data()
    {
        QTest::addColumn<QString>("caFile");
        QTest::addColumn<bool>("noServer");
        QTest::addColumn<QString>("message");
        QTest::newRow("no server set") << QString() << true << "请先设置服务器地址与端口。";
        QTest::newRow("missing CA file") << "/nonexistent/ca.pem" << false << "无法读取 CA 证书文件。";
        QTest::newRow("CA file without certificates") << "GARBAGE" << false << "CA 证书文件格式错误。";
    }

    void localRefusals()
    {
        QFETCH(QString, caFile);
        QFETCH(bool, noServer);
        QFETCH(QString, message);
        auto client = bed->newClient();
        if (caFile == "GARBAGE") {
            caFile = bed->directory() + "/garbage.pem";
            // The file object is local to this block, so the text is flushed and the file closed
            // before setServer reads it.
            QFile garbage(caFile);
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            garbage.write("not a certificate\n");
        }
        client->setServer(noServer ? QString() : QString("127.0.0.1"), noServer ? 0 : bed->server().port(), caFile);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        const CallOutcome outcome = ClientTestbed::run(*client, {{"op", "ping"}});
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.code, QString());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
    }

    // The trusted certificates are read when the server is set, not on every call.
    void certificateFileReadOnSetServer()
    {
        const QString path = bed->directory() + "/trusted-copy.pem";
        // QFile::copy does not overwrite, so a copy left from before has to go first.
        QFile::remove(path);
        QVERIFY(QFile::copy(bed->certificatePath(), path));
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray pem = original.readAll();
        original.close();
        // Counts as done only if every byte was accepted. The file closes when the lambda returns,
        // so the next setServer reads the complete contents.
        const auto rewrite = [&](const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        };

        auto client = bed->newClient();
        client->setServer("127.0.0.1", bed->server().port(), path);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QVERIFY(ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        // From here the file on disk is useless, yet both following calls succeed, because the
        // client works with the certificates it read earlier.
        QVERIFY(rewrite("not a certificate\n"));
        QVERIFY(ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        QVERIFY(ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        QCOMPARE(failed.size(), 0);

        // Setting the same server again reads the file as it is now.
        client->setServer("127.0.0.1", bed->server().port(), path);
        QVERIFY(!ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("CA 证书文件格式错误。"));
        QVERIFY(rewrite(pem));
        // Repairing the file changes nothing by itself; the failed reading is kept until setServer
        // runs again.
        QVERIFY(!ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        client->setServer("127.0.0.1", bed->server().port(), path);
        QVERIFY(ClientTestbed::run(*client, {{"op", "ping"}}).replied);

        // Another file, and back: each takes effect with its setServer.
        const TestCertificate other = TestCertificate::make(bed->directory(), "stranger");
        QVERIFY(other.isValid());
        // Empties the spy, so that the count and the first message below belong to the new
        // certificate file.
        failed.clear();
        client->setServer("127.0.0.1", bed->server().port(), other.certificatePath);
        QVERIFY(!ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().first().toString().startsWith("TLS 证书验证失败："));
        client->setServer("127.0.0.1", bed->server().port(), path);
        QVERIFY(ClientTestbed::run(*client, {{"op", "ping"}}).replied);
    }

    // A Base64 field goes into the request line as it is; the line is the same JSON.
    void requestLineCarriesBase64Text_data()
    {
        // An empty key stands for a request without a Base64 field. "the only member" tests a line
        // where no comma may stand beside the field, and "empty text" expects the member to be
        // present with an empty string.
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("base64");
        // 262160 bytes make 349548 Base64 characters: 87387 groups of three bytes, the last one
        // padded, with four characters each.
        const QByteArray chunk = documentBytes(262160, 4).toBase64();
        QTest::newRow("no field") << QJsonObject{{"op", "ping"}, {"v", 1}} << QString() << QByteArray();
        QTest::newRow("beside other members") << QJsonObject{{"op", "relay_put"}, {"index", 3}, {"v", 1}} << "data"
                                              << chunk;
        QTest::newRow("the only member") << QJsonObject() << "data" << QByteArray("QUJD");
        QTest::newRow("empty text") << QJsonObject{{"op", "relay_put"}} << "data" << QByteArray("");
    }

    void requestLineCarriesBase64Text()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, key);
        QFETCH(QByteArray, base64);
        // Kept in a variable because QLatin1StringView only refers to the bytes; they must outlive
        // the call.
        const QByteArray latin1Key = key.toLatin1();
        const QByteArray line = requestLine(request, QLatin1StringView(latin1Key), base64);
        QVERIFY(line.endsWith('\n'));
        // The newline ends a request, so one inside the line would cut it in two.
        QCOMPARE(line.count('\n'), 1);
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(line, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QJsonObject expected = request;
        // Builds the same object in the ordinary way. Equal objects after parsing mean that the
        // spliced field is correct JSON, wherever it stands in the line.
        if (!key.isEmpty())
            expected.insert(key, QString::fromLatin1(base64));
        QCOMPARE(parsed.object(), expected);
    }

    // The text of a string member read as bytes, whatever the length of its CBOR head.
    void stringBytesOfMembers_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QByteArray>("bytes");
        // The lengths sit on both sides of each change in the CBOR head: up to 23 the length is in
        // the first byte, up to 255 in one more, up to 65535 in two, and beyond that in four.
        for (const int length : {0, 23, 24, 255, 256, 65535, 65536, 349548}) {
            // Base64 is never shorter than its input, so the text always has enough characters to
            // cut to length: 23 bytes give 32 characters, of which 23 are kept.
            const QByteArray text = documentBytes(length, 2).toBase64().left(length);
            QTest::addRow("%d characters", length) << QJsonObject{{"data", QString::fromLatin1(text)}} << text;
        }
        const QByteArray chunk = documentBytes(262160, 3).toBase64();
        // The same kind of text, but in an object made by the JSON parser and not from a QString.
        QTest::newRow("parsed from a line") << QJsonDocument::fromJson("{\"data\":\"" + chunk + "\",\"op\":\"x\"}").object()
                                            << chunk;
        // The result is UTF-8: two bytes for the first character and three for the second, five in
        // all.
        QTest::newRow("outside ASCII") << QJsonObject{{"data", QString::fromUtf8("é中")}} << QString::fromUtf8("é中").toUtf8();
        // A missing member and one of another type give empty bytes, just as an empty string does,
        // so the caller cannot tell these cases apart by the result.
        QTest::newRow("absent") << QJsonObject{{"other", "QUJD"}} << QByteArray();
        QTest::newRow("number") << QJsonObject{{"data", 1000}} << QByteArray();
        QTest::newRow("array") << QJsonObject{{"data", QJsonArray{1, 2}}} << QByteArray();
        QTest::newRow("object") << QJsonObject{{"data", QJsonObject{{"a", 1}}}} << QByteArray();
    }

    void stringBytesOfMembers()
    {
        QFETCH(QJsonObject, object);
        QFETCH(QByteArray, bytes);
        QCOMPARE(jsonStringBytes(object, QLatin1StringView("data")), bytes);
    }

    // The server writes a long Base64 "data" as it is and every other reply through JSON:
    // either way the line reads back as the reply.
    void serverReplyLines_data()
    {
        // The rows fall on both sides of the choice between copying and escaping: long Base64,
        // short text, and long text that is not Base64 and must not be copied as it is.
        QTest::addColumn<QJsonObject>("reply");
        const QString chunk = QString::fromLatin1(documentBytes(262160, 5).toBase64());
        QString quoted = QString(5000, QLatin1Char('A'));
        // Swaps three characters for a quote, a backslash and a newline, so the length stays 5000.
        // Copied unescaped, they would break both the JSON and the line.
        quoted.replace(100, 3, QLatin1String("\"\\\n"));
        QTest::newRow("plain reply") << QJsonObject{{"ok", true}, {"next", 4}};
        QTest::newRow("chunk") << QJsonObject{{"ok", true}, {"index", 3}, {"data", chunk}, {"sha256", "ab"}};
        QTest::newRow("chunk alone") << QJsonObject{{"data", chunk}};
        QTest::newRow("short data") << QJsonObject{{"ok", true}, {"data", "QUJD"}};
        QTest::newRow("long text to escape") << QJsonObject{{"ok", true}, {"data", quoted}};
        QTest::newRow("long text outside ASCII") << QJsonObject{{"ok", true}, {"data", QString(5000, QChar(0x4e2d))}};
    }

    void serverReplyLines()
    {
        QFETCH(QJsonObject, reply);
        const QByteArray line = LocalChatServer::replyLine(reply);
        QVERIFY(line.endsWith('\n'));
        // The row with a newline in its text depends on this: it has to arrive as an escape,
        // leaving the closing newline as the only one.
        QCOMPARE(line.count('\n'), 1);
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(line, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(parsed.object(), reply);
    }

    // The client is signed in, so it has a token it could send. The lookup is the counterpart that
    // does carry it, which shows that the other two leave it out on purpose.
    void pingAndPolicyNeverCarryToken()
    {
        auto client = signedInClient();
        QVERIFY(ClientTestbed::run(*client, {{"op", "ping"}}).replied);
        QVERIFY(ClientTestbed::run(*client, {{"op", "service_policy"}}).replied);
        QVERIFY(ClientTestbed::run(*client, {{"op", "lookup"}}).replied);
        QVERIFY(!bed->server().receivedFor("ping").first().request.contains("token"));
        QVERIFY(!bed->server().receivedFor("service_policy").first().request.contains("token"));
        QCOMPARE(bed->server().receivedFor("lookup").first().request.value("token").toString(),
                 ChatClientProbe::token(*client));
    }

    // Whether a failure is shown, and in which words, depends on op and code together. Several
    // rows therefore repeat a code with another op, such as unknown_operation, silent for groups
    // but shown for send.
    void errorCodes_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");  // empty: silent
        QTest::newRow("groups unknown") << "groups" << "unknown_operation" << QString();
        QTest::newRow("recalls invalid") << "recalls" << "invalid_input" << QString();
        QTest::newRow("stranger_inbox unknown") << "stranger_inbox" << "unknown_operation" << QString();
        QTest::newRow("groups other") << "groups" << "server_busy" << "服务器返回 server_busy";
        QTest::newRow("send unknown") << "send" << "unknown_operation" << "服务器返回 unknown_operation";
        QTest::newRow("push") << "push_register" << "server_busy" << QString();
        QTest::newRow("relay wait") << "relay_poll" << "relay_wait" << QString();
        QTest::newRow("relay offline") << "relay_put" << "relay_offline" << QString();
        QTest::newRow("relay not found") << "relay_get" << "not_found" << QString();
        QTest::newRow("relay other") << "relay_get" << "server_busy" << "服务器返回 server_busy";
        QTest::newRow("lookup not found") << "lookup" << "not_found" << "未找到该账号";
        QTest::newRow("friend_find not found") << "friend_find" << "not_found" << "未找到该账号";
        QTest::newRow("send not found") << "send" << "not_found" << "服务器返回 not_found";
        QTest::newRow("weak password") << "account_password" << "weak_password"
                                       << "请使用与旧密码不同的 12 至 128 个字符，且不能只含空格或包含控制字符。";
        // The same code as the row before, but an account being registered has no old password, so
        // the text does not speak of one.
        QTest::newRow("weak password at registration") << "register" << "weak_password"
                                                       << "密码需包含 12 至 128 个字符，且不能只含空格或包含控制字符。";
        QTest::newRow("wrong current password") << "account_password" << "invalid_credentials" << "当前密码不正确。";
        QTest::newRow("request limit") << "request" << "request_limit" << "待处理的好友申请已满，请稍后再试。";
        QTest::newRow("invalid source") << "request" << "invalid_source" << "申请来源已失效，请重新查找该账号。";
        QTest::newRow("no request") << "accept" << "no_request" << "好友申请已变更，请刷新后重试。";
        QTest::newRow("blocked") << "send" << "blocked" << "已屏蔽联系，操作未送达。";
        QTest::newRow("transfer required") << "account_delete" << "transfer_required"
                                           << "请先转让或解散你拥有的多人群，再注销账号。";
        QTest::newRow("transfer required elsewhere") << "group_leave" << "transfer_required"
                                                     << "服务器返回 transfer_required";
    }

    void errorCodes()
    {
        QFETCH(QString, op);
        QFETCH(QString, code);
        QFETCH(QString, message);
        auto client = signedInClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        LocalChatServer::Fault fault;
        fault.error = code;
        bed->server().injectFault(op, fault);
        // The caller receives the code in every row, also in those where the user is shown
        // nothing.
        QCOMPARE(ClientTestbed::run(*client, {{"op", op}}).code, code);
        // Silent means both no failed signal and no log line; otherwise there is exactly one of
        // each, and the log names the op but not the code.
        if (message.isEmpty()) {
            QCOMPARE(failed.size(), 0);
            QVERIFY(clientLogLines(*client).isEmpty());
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), message);
            QCOMPARE(clientLogLines(*client).size(), 1);
            QVERIFY(clientLogLines(*client).first().endsWith(" " + op + " failed"));
        }
    }

    // A rejected login emits credentialRejected in addition to failed, so a listener can react to
    // the credential itself while the user still sees the message.
    void invalidCredentialsAtLogin()
    {
        auto client = bed->newClient();
        QSignalSpy rejected(client.get(), &ChatClient::credentialRejected);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        bed->server().setHandler("login", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", false}, {"error", "invalid_credentials"}};
        }, false);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "login"}}).code, QString("invalid_credentials"));
        QCOMPARE(rejected.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("服务器返回 invalid_credentials"));
    }

    // sync, contacts and send report a repeated failure once, while lookup reports it each time.
    void repeatedFailuresShownOnce_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("shown");
        QTest::newRow("sync") << "sync" << 1;
        QTest::newRow("contacts") << "contacts" << 1;
        QTest::newRow("send") << "send" << 1;
        QTest::newRow("lookup") << "lookup" << 2;
    }

    void repeatedFailuresShownOnce()
    {
        QFETCH(QString, op);
        QFETCH(int, shown);
        auto client = signedInClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        LocalChatServer::Fault fault;
        fault.error = "server_busy";
        // Keeps the fault for both calls, so the second fails in the same way as the first.
        fault.times = 2;
        bed->server().injectFault(op, fault);
        QCOMPARE(ClientTestbed::run(*client, {{"op", op}}).code, QString("server_busy"));
        QCOMPARE(ClientTestbed::run(*client, {{"op", op}}).code, QString("server_busy"));
        QCOMPARE(failed.size(), shown);
        // The log follows the signal: a failure that is not shown again is not logged again,
        // though the caller still gets its code.
        QCOMPARE(clientLogLines(*client).size(), shown);
    }

    // Covers both forms of a log line, a finished op and a transport failure, and the access
    // rights of the log file.
    void logLineForm()
    {
        auto client = signedInClient();
        QVERIFY(ClientTestbed::run(*client, {{"op", "report"}}).replied);
        QVERIFY(ClientTestbed::run(*client, {{"op", "contacts"}}).replied);  // polls are not logged

        // Listening once yields a port that was free, and closing it makes a connection there be
        // refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        client->setServer("127.0.0.1", closedPort, bed->certificatePath());
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QCOMPARE(ClientTestbed::run(*client, {{"op", "ping"}}).code, QString());
        QCOMPARE(failed.first().first().toString(), QString("服务器拒绝连接，请核对地址和端口。"));

        const QStringList lines = clientLogLines(*client);
        // One line for the report and one for the failed ping; the contacts call has left none.
        QCOMPARE(lines.size(), 2);
        const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
        QVERIFY(stamp.match(lines.at(0)).hasMatch());
        // The time stamp has 20 characters, as in "2000-01-01T00:00:00Z", and a blank follows, so
        // the text starts at index 21.
        QCOMPARE(lines.at(0).mid(21), QString("report ok"));
        QVERIFY(stamp.match(lines.at(1)).hasMatch());
        // A transport failure has no server code, so the line gives the number of the Qt socket
        // error.
        QCOMPARE(lines.at(1).mid(21), QString("ping transport failed (%1)").arg(int(QAbstractSocket::ConnectionRefusedError)));

        QFile log(ChatClientProbe::profileDirectory(*client) + "/client.log");
        // Masks out the owner's rights and expects nothing to remain: neither the group nor others
        // may read or write the log.
        QCOMPARE(log.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                      | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    void permanentErrors_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("permanent");
        // Errors that may pass, after which trying again makes sense. The empty code belongs here
        // too; it is what a call reports when the connection or the reply failed.
        for (const char* code : {"storage_error", "server_busy", "transport_timeout", "transport_closed", "upload_busy",
                                 "backup_busy", "unauthorized", "device_revoked", "rate_limited", "slow_mode", ""})
            QTest::newRow(*code ? code : "empty") << QString(code) << false;
        // Anything not known as passing counts as permanent. The comparison is exact, so
        // "Server_busy" with a capital and "server_busy " with a trailing blank are permanent too.
        for (const char* code : {"not_found", "blocked", "invalid_input", "unknown_operation", "Server_busy",
                                 "server_busy ", "too_large"})
            QTest::newRow(code) << QString(code) << true;
    }

    void permanentErrors()
    {
        QFETCH(QString, code);
        QFETCH(bool, permanent);
        QCOMPARE(isPermanentError(code), permanent);
    }
};

QTEST_MAIN(RequestTransportTest)
#include "tst_requesttransport.moc"
