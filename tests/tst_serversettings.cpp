/*
 * Checks how ChatClient stores a server address, when a new address ends the session, and how it
 * judges the server's answers to a connection test and a policy request. The address tests work on
 * a bare ChatClient and read its state through ChatClientProbe. The two reply tests install a
 * canned handler on the shared test bed, take a client from it, send one request and wait for
 * either the success or the failure signal. Slots ending in _data supply the rows for the slot
 * they are named after.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"

#include <QSignalSpy>
#include <QTest>

class ServerSettingsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        // A failed check in initTestCase makes Qt Test skip the remaining slots, so they can use
        // the bed without testing it again.
        QVERIFY(bed->isReady());
    }

    void hostNormalising_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("blanks and capitals") << "  Chat.Example.ORG\t" << "chat.example.org" << "chat.example.org:8443";
        // The brackets are dropped for storage and put back in the endpoint, where they keep the
        // colons of the address apart from the one before the port.
        QTest::newRow("bracketed IPv6") << "[FE80::1]" << "fe80::1" << "[fe80::1]:8443";
        QTest::newRow("bare IPv6") << "::1" << "::1" << "[::1]:8443";
        // An empty host is taken as it is, which leaves an endpoint of just the colon and the
        // port.
        QTest::newRow("empty") << "" << "" << ":8443";
    }

    void hostNormalising()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        QFETCH(QString, endpoint);
        ChatClient client;
        client.setServer(given, 8443, QString());
        QCOMPARE(ChatClientProbe::host(client), stored);
        QCOMPARE(client.endpoint(), endpoint);
        // The key hashes the normalised host, so different spellings of one server share it: the
        // first row hashes "chat.example.org", a newline and "8443".
        QCOMPARE(ChatClientProbe::serverKey(client), sha256Hex(stored + "\n8443"));
    }

    void onlyRealChangesLogOut()
    {
        ChatClient client;
        client.setServer(" Chat.Example.org ", 443, "/a.pem");
        ChatClientProbe::signIn(client, "1", "t");
        QSignalSpy changed(&client, &ChatClient::changed);
        // Differs from the first call only in blanks and capitals, so after normalising nothing
        // has changed: no signal, and the token stays.
        client.setServer("chat.example.org", 443, "/a.pem");
        QCOMPARE(changed.size(), 0);
        QCOMPARE(ChatClientProbe::token(client), QString("t"));

        // Host and port stay the same; another CA file alone is enough to drop the token, with a
        // single signal.
        client.setServer("chat.example.org", 443, "/b.pem");
        QCOMPARE(changed.size(), 1);
        QVERIFY(ChatClientProbe::token(client).isEmpty());
        QCOMPARE(ChatClientProbe::host(client), QString("chat.example.org"));
        QCOMPARE(ChatClientProbe::port(client), quint16(443));
        QCOMPARE(ChatClientProbe::caFile(client), QString("/b.pem"));
    }

    void connectionTest_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("passes");
        QTest::newRow("current server") << QJsonObject{{"ok", true}, {"v", 1}, {"auth", "device-proof-v1"}} << true;
        QTest::newRow("version 2") << QJsonObject{{"ok", true}, {"v", 2}, {"auth", "device-proof-v1"}} << false;
        // The auth name is compared with its case, and the next row shows that a missing version
        // is refused like version 2.
        QTest::newRow("auth in capitals") << QJsonObject{{"ok", true}, {"v", 1}, {"auth", "Device-Proof-V1"}} << false;
        QTest::newRow("no version") << QJsonObject{{"ok", true}, {"auth", "device-proof-v1"}} << false;
    }

    void connectionTest()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, passes);
        bed->server().setHandler("ping", [reply](const QJsonObject&, const QString&) { return reply; }, false);
        auto client = bed->newClient();
        QSignalSpy tested(client.get(), &ChatClient::connectionTested);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        client->testConnection();
        // Waiting for the sum ends the wait on either outcome; the next check then tells which one
        // it was.
        QTRY_COMPARE(tested.size() + failed.size(), 1);
        QCOMPARE(tested.size(), passes ? 1 : 0);
        if (!passes)
            QCOMPARE(failed.first().first().toString(), QString("协议版本不兼容。"));
    }

    void servicePolicy_data()
    {
        QTest::addColumn<QJsonValue>("policy");
        QTest::addColumn<QString>("text");
        const QString header = "服务器 127.0.0.1（端口 %1）\n";
        // The %4 inside the operator's name must come through unchanged. The expected text
        // survives its own arg() call too, because arg() replaces only the lowest marker, here %1.
        QTest::newRow("full") << QJsonValue(QJsonObject{{"operator", "Ops %4 Ltd"}, {"region", "EU"},
                                                        {"complaints", "mail"}, {"process", "review"},
                                                        {"historyDays", 30}, {"backupDays", 7},
                                                        {"evidenceDays", 180}})
                              << header + "运营者：Ops %4 Ltd\n运营地区：EU\n投诉渠道：mail\n处理与复核：review"
                                          "\n\n在线聊天密文保留 30 天，本服灾难恢复备份保留 7 天，举报材料保留 180 天。"
                                          "\n\n登录后可从「帮助」举报用户或群，并在账号处置页面申诉。";
        // Values of another type count as absent: the number 5 as region gives the "not published"
        // text, and the string "30" gives 0 days, not 30.
        QTest::newRow("operator only, wrong types") << QJsonValue(QJsonObject{{"operator", "Ops"}, {"region", 5},
                                                                             {"historyDays", "30"}})
                                                    << header + "运营者：Ops\n运营地区：运营者尚未公布\n投诉渠道：运营者尚未公布\n处理与复核：运营者尚未公布"
                                                                "\n\n在线聊天密文保留 0 天，本服灾难恢复备份保留 0 天，举报材料保留 0 天。"
                                                                "\n\n登录后可从「帮助」举报用户或群，并在账号处置页面申诉。";
        // An empty expected text marks the rows that must end in the failure signal.
        QTest::newRow("empty policy") << QJsonValue(QJsonObject{}) << QString();
        QTest::newRow("policy not an object") << QJsonValue("none") << QString();
    }

    void servicePolicy()
    {
        QFETCH(QJsonValue, policy);
        QFETCH(QString, text);
        bed->server().setHandler("service_policy", [policy](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"policy", policy}};
        }, false);
        auto client = bed->newClient();
        QSignalSpy received(client.get(), &ChatClient::servicePolicyReceived);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        client->requestServicePolicy();
        QTRY_COMPARE(received.size() + failed.size(), 1);
        if (text.isEmpty()) {
            QCOMPARE(failed.first().first().toString(), QString("该服务器没有提供运营说明。"));
        } else {
            QCOMPARE(received.first().first().toString(), text.arg(bed->server().port()));
        }
    }

    void logoutWhileSignedOutSendsNothing()
    {
        auto client = bed->newClient();
        bed->server().clearReceived();
        QSignalSpy changed(client.get(), &ChatClient::changed);
        client->logout();
        QCOMPARE(changed.size(), 1);
        // Checked without waiting: with no call under way, the empty list on the server cannot be
        // a request that is merely late.
        QCOMPARE(ChatClientProbe::callsUnderWay(*client), 0);
        QVERIFY(bed->server().receivedFor("logout").isEmpty());
    }
};

QTEST_MAIN(ServerSettingsTest)
#include "tst_serversettings.moc"
