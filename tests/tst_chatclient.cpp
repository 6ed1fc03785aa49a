/*
 * Checks the parts of the chat client that need no server: where the profile is kept, how a server
 * address is normalised, what a session reset clears, keeps and signals, and how a failed call is
 * reported. The tests put private state into a freshly built client through ChatClientProbe, call
 * the public method, and read the result back through the probe or through signal spies. A spy has
 * to be attached before the call it observes, since it records only later emissions.
 */
#include "core/chatclient.h"
#include "support/chatclientprobe.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

class ChatClientTest : public QObject {
    Q_OBJECT

private slots:
    void profileDirectoryFromEnvironment()
    {
        qputenv("VL_PROFILE_DIR", "/tmp/some where/profile");
        ChatClient configured;
        QCOMPARE(ChatClientProbe::profileDirectory(configured), QString("/tmp/some where/profile"));
        qunsetenv("VL_PROFILE_DIR");
        // Built after the variable is removed, so it falls back to Qt's application data location.
        ChatClient defaulted;
        QCOMPARE(ChatClientProbe::profileDirectory(defaulted),
                 QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    }

    void resetSignalsOnlyWhatItEmptied()
    {
        ChatClient client;
        QSignalSpy pending(&client, &ChatClient::pendingLoginChanged);
        QSignalSpy requests(&client, &ChatClient::loginRequestsChanged);
        QSignalSpy changed(&client, &ChatClient::changed);

        // An active device and a legacy pairing entry are not login requests.
        ChatClientProbe::ownDevices(client) = QJsonArray{
            QJsonObject{{"status", "active"}, {"key", "k"}},
            QJsonObject{{"status", "pending"}, {"pairingVersion", 1}, {"requestId", "r1"}}};
        const quint64 generation = ChatClientProbe::generation(client);
        client.resetSession();
        QCOMPARE(pending.size(), 0);
        QCOMPARE(requests.size(), 0);

        ChatClientProbe::pendingLogin(client) = QJsonObject{{"status", "pending"}};
        ChatClientProbe::ownDevices(client) =
            QJsonArray{QJsonObject{{"status", "pending"}, {"pairingVersion", 2}, {"requestId", "r2"}}};
        // Version 2 counts as a login request where version 1 above did not, so this reset empties
        // both things and sends both signals. The next one finds nothing, and the counts stay at
        // 1.
        client.resetSession();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(requests.size(), 1);

        client.resetSession();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(changed.size(), 0);
        // The generation grows by one per reset, including the first and third, which signalled
        // nothing.
        QCOMPARE(ChatClientProbe::generation(client), generation + 3);
    }

    void resetClearsSessionAndSecrets()
    {
        ChatClient client;
        ChatClientProbe::signIn(client, "1001", "token");
        ChatClientProbe::store(client).insert("friends", QJsonArray{});
        ChatClientProbe::deviceSecret(client) = QByteArray(32, '\x5a');
        ChatClientProbe::recoverySecret(client) = QByteArray(32, '\x6b');
        ChatClientProbe::pendingPassword(client) = "correct horse battery";
        ChatClientProbe::rateLimits(client).insert("send", 1);

        // A copy taken before the reset keeps its own bytes: the wipe touches only the client's storage.
        const QByteArray copy = ChatClientProbe::deviceSecret(client);
        client.resetSession();
        // QByteArray copies share one buffer until one of them is written, so wiping in place
        // without detaching would also have zeroed this copy.
        QCOMPARE(copy, QByteArray(32, '\x5a'));
        QVERIFY(ChatClientProbe::token(client).isEmpty());
        QVERIFY(ChatClientProbe::uid(client).isEmpty());
        QVERIFY(ChatClientProbe::store(client).isEmpty());
        QVERIFY(ChatClientProbe::deviceSecret(client).isEmpty());
        QVERIFY(ChatClientProbe::recoverySecret(client).isEmpty());
        QVERIFY(ChatClientProbe::pendingPassword(client).isEmpty());
        QVERIFY(ChatClientProbe::rateLimits(client).isEmpty());
        QVERIFY(!ChatClientProbe::pollTimerActive(client));
    }

    void resetKeepsServerSettings()
    {
        ChatClient client;
        client.setServer("  Chat.Example.ORG ", 8443, "/ca.pem");
        client.resetSession();
        // The host is trimmed and lower-cased before it is stored.
        QCOMPARE(ChatClientProbe::host(client), QString("chat.example.org"));
        QCOMPARE(ChatClientProbe::port(client), quint16(8443));
        QCOMPARE(ChatClientProbe::caFile(client), QString("/ca.pem"));
        QVERIFY(!ChatClientProbe::serverKey(client).isEmpty());
    }

    void failCallReportsEmptyCodeThenMessage()
    {
        ChatClient client;
        QSignalSpy failed(&client, &ChatClient::failed);
        QStringList order;
        // Connected within one thread, so the lambda runs during the emission and order shows the
        // true sequence.
        connect(&client, &ChatClient::failed, this, [&](const QString&) { order << "failed"; });
        client.failCall([&](const QString& code) { order << "error:" + code; }, "reason");
        QCOMPARE(order, QStringList({"error:", "failed"}));
        QCOMPARE(failed.first().first().toString(), QString("reason"));
        // An empty callback is skipped, but the signal is still sent.
        client.failCall({}, "again");
        QCOMPARE(failed.size(), 2);
    }
};

QTEST_MAIN(ChatClientTest)
#include "tst_chatclient.moc"
