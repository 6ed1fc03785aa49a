// Friend links and voice marks: pure rules, no server.
#include "conversations/friendlinks.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Twelve digits, a dot and 32 hexadecimal characters make 45 in all, so left(44) is one short and
// an added "0" makes 46.
const QString ticket = QStringLiteral("123456789012.0123456789abcdef0123456789abcdef");

} // namespace

class FriendLinksTest : public QObject {
    Q_OBJECT

private slots:
    void parsing_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");  // the ticket, or empty for the failure
        const QString host = "chat.example.org";
        const QString base = "velmor://chat.example.org:7443/add/";
        QTest::newRow("the server's link") << host << base + ticket << ticket;
        // The host is compared without regard to case, unlike the path, which is refused in
        // capitals further down.
        QTest::newRow("host in other case") << host << "velmor://CHAT.Example.ORG:7443/add/" + ticket << ticket;
        QTest::newRow("44 characters") << host << base + ticket.left(44) << QString();
        QTest::newRow("46 characters") << host << base + ticket + "0" << QString();
        QTest::newRow("another port") << host << "velmor://chat.example.org:7444/add/" + ticket << QString();
        // A link without a port is not completed with the client's 7443; it is refused like one
        // with a wrong port.
        QTest::newRow("no port") << host << "velmor://chat.example.org/add/" + ticket << QString();
        QTest::newRow("another host") << host << "velmor://chat.example.net:7443/add/" + ticket << QString();
        QTest::newRow("a query") << host << base + ticket + "?x=1" << QString();
        // QUrl gives the same empty query text for a bare "?" as for no query at all, so a test of
        // that text alone would let this link through.
        QTest::newRow("an empty query") << host << base + ticket + "?" << QString();
        QTest::newRow("a fragment") << host << base + ticket + "#top" << QString();
        // Host and port match here, so the name before the @ must be enough to refuse the link.
        QTest::newRow("user information") << host << "velmor://eve@chat.example.org:7443/add/" + ticket << QString();
        QTest::newRow("another scheme") << host << "https://chat.example.org:7443/add/" + ticket << QString();
        QTest::newRow("path in capitals") << host << "velmor://chat.example.org:7443/ADD/" + ticket << QString();
        QTest::newRow("not a URL") << host << "velmor://chat example:7443/add/" + ticket << QString();
        // The link needs brackets around an IPv6 address, while setServer receives it bare; the
        // two forms have to compare as equal.
        QTest::newRow("IPv6 in brackets") << "::1" << "velmor://[::1]:7443/add/" + ticket << ticket;
        QTest::newRow("IPv6 of another host") << "::1" << "velmor://[::2]:7443/add/" + ticket << QString();
    }

    void parsing()
    {
        QFETCH(QString, host);
        QFETCH(QString, link);
        QFETCH(QString, expected);
        ChatClient client;
        client.setServer(host, 7443, QString());
        QSignalSpy failed(&client, &ChatClient::failed);
        QCOMPARE(parseFriendLink(client, link), expected);
        // A refused link reports exactly one failure and an accepted one reports none.
        QCOMPARE(failed.size(), expected.isEmpty() ? 1 : 0);
        if (expected.isEmpty())
            QCOMPARE(failed.first().first().toString(), QString("分享链接无效或属于另一台服务器。"));
    }

    // Checks both directions: friendLink must write exactly this text, and parseFriendLink must
    // get the ticket back from it. The IPv6 rows show that the brackets are added when writing.
    void issuedLinksParseBack_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("link");
        QTest::newRow("name") << "chat.example.org" << "velmor://chat.example.org:7443/add/" + ticket;
        QTest::newRow("IPv4") << "127.0.0.1" << "velmor://127.0.0.1:7443/add/" + ticket;
        QTest::newRow("IPv6") << "::1" << "velmor://[::1]:7443/add/" + ticket;
        QTest::newRow("full IPv6") << "2001:db8::7" << "velmor://[2001:db8::7]:7443/add/" + ticket;
    }

    void issuedLinksParseBack()
    {
        QFETCH(QString, host);
        QFETCH(QString, link);
        QCOMPARE(friendLink(host, 7443, ticket), link);
        ChatClient client;
        client.setServer(host, 7443, QString());
        QCOMPARE(parseFriendLink(client, link), ticket);
    }

    void voiceMarksAreSavedOnce()
    {
        QTemporaryDir directory;
        ChatClient client;
        ChatClientProbe::deviceSecret(client) = QByteArray(32, 's');
        ChatClientProbe::setStorePath(client, directory.filePath("store.box"));
        // A mark needs a key of 32 characters. The 31 and 33 character variants below are ignored
        // without a changed signal.
        const QString key(32, 'b');

        client.markVoiceHeard(key);  // signed out: nothing
        QVERIFY(!client.isVoiceHeard(key));

        ChatClientProbe::signIn(client, "100000001001", "token");
        QSignalSpy changed(&client, &ChatClient::changed);
        client.markVoiceHeard(key.left(31));
        client.markVoiceHeard(key + "c");
        QVERIFY(changed.isEmpty());
        client.markVoiceHeard(key);
        client.markVoiceHeard(key);
        // Two calls with the same key give one signal, as the second finds the mark already set.
        QCOMPARE(changed.size(), 1);
        QVERIFY(client.isVoiceHeard(key));
        // Comparing the whole object also shows that the call made while signed out and the two
        // keys of wrong length left nothing behind.
        QCOMPARE(client.store().value("heardVoice").toObject(), (QJsonObject{{key, true}}));
        // Clears uid and token before the client is destroyed, which happens before the directory
        // goes, as locals are destroyed in reverse order.
        ChatClientProbe::signIn(client, QString(), QString());
    }
};

QTEST_GUILESS_MAIN(FriendLinksTest)
#include "tst_friendslinks.moc"
