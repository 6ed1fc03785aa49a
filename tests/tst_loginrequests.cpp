/*
 * Exercises how a second device joins an account, through login offers (version 2) and pairing
 * links (version 1). The flow tests run real clients against a local test server: a laptop logs in
 * and waits, Alice's client lists the request, and the laptop either gets in or its wait ends. The
 * refusal tests plant state in a lone ChatClient through ChatClientProbe and hand it links that
 * differ from a valid one in a chosen detail. A refused link must raise one failure and start no
 * call. init() and cleanup() give each test and each data row a fresh server and a fresh Alice.
 */
#include "core/chatclient.h"
#include "devices/pairinglink.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace {

// The same value goes into the links and, through the probe, into the client, so a valid link
// matches its server instance.
const QString serverId = QString(32, 'b');
// Written in lower case on purpose: the upper-case form has a refusal row of its own.
const QString nonce = QString(64, 'c');
const QString requestId = QString(64, 'd');
// A key holding "+", "/" and "=".
const QString plusKey = QString::fromLatin1(QByteArray(32, '\xfb').toBase64());

// Builds a version 1 link whose defaults fit the client set up in pairingLinkRefusals(). Each
// parameter lets a row change one value and keep the others valid.
QString pairingLink(const QString& origin, qint64 expires, const QList<QPair<QString, QString>>& extra = {},
                    const QString& key = plusKey, const QString& uid = "1001", const QString& linkNonce = nonce)
{
    // Seven items, so a single entry in extra makes the eighth that must be refused.
    QList<QPair<QString, QString>> items{{"v", "1"},       {"serverId", serverId}, {"origin", origin},
                                         {"uid", uid},     {"key", key},           {"nonce", linkNonce},
                                         {"expires", QString::number(expires)}};
    items.append(extra);
    // A plus sign left in the query becomes %2B, since a literal one may be read as a blank when
    // decoded.
    return devicePairLinkText(QString(), items).replace("+", "%2B");
}

QString offerLink(const QString& origin, qint64 expires, const QString& key, const QString& offer,
                  const QList<QPair<QString, QString>>& extra = {})
{
    // Eight items here, one more than in a pairing link, so extra brings in the ninth.
    QList<QPair<QString, QString>> items{{"v", "2"},   {"origin", origin},   {"uid", "1001"},      {"serverId", serverId},
                                         {"key", key}, {"requestId", requestId}, {"offer", offer},
                                         {"expires", QString::number(expires)}};
    items.append(extra);
    return devicePairLinkText("/offer", items).replace("+", "%2B");
}

// One expiry for a data table and the test that reads it, even across a second boundary.
const qint64 offerExpires = QDateTime::currentSecsSinceEpoch() + 3600;

// "127.0.0.1:" and a loopback port where nothing listens.
QString offerOrigin()
{
    // Chosen once, so the table and the test agree on the port. Listening on port 0 lets the
    // system pick a free one, and the probe closes it when the lambda returns. If listening fails,
    // port 9 is used.
    static const quint16 port = [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : quint16(9);
    }();
    return QString("127.0.0.1:%1").arg(port);
}

} // namespace

class LoginRequestsTest : public QObject {
    Q_OBJECT

private:
    // Declared before the client, so that at destruction, which runs in reverse order, Alice goes
    // before the server she talks to.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    QString aliceUid;

    // A second profile asks to join Alice's account and waits.
    std::unique_ptr<ChatClient> waitingLaptop(QString* key = nullptr)
    {
        auto laptop = bed->newClient();
        // The spy exists before login() is called, so the signal cannot slip by. After 15 seconds
        // without it the helper returns null.
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        laptop->login("alice", ClientTestbed::password);
        if (!QTest::qWaitFor([&] { return requested.size() == 1; }, 15000))
            return nullptr;
        // The first argument of the signal is the laptop's public key, which the approval test
        // later looks for on the server.
        if (key)
            *key = requested.first().first().toString();
        return laptop;
    }

    // Refreshes Alice's device list on each turn until a request appears, and returns the id of
    // the first one. An empty string means that none came within 15 seconds.
    QString listedRequestId()
    {
        if (!QTest::qWaitFor([&] {
                alice->refreshDevices();
                return !alice->pendingLoginRequests().isEmpty();
            }, 15000))
            return {};
        return alice->pendingLoginRequests().first().toObject().value("requestId").toString();
    }

private slots:
    void init()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        aliceUid = ChatClientProbe::uid(*alice);
    }

    // Alice goes before the next init() replaces the server under her.
    void cleanup() { alice.reset(); }

    // The full approval: Alice's offer link first proves the request to the laptop, which marks it
    // as confirmed; her approval then activates the laptop's key and lets it in.
    void offerLinkThenApproval()
    {
        QString laptopKey;
        auto laptop = waitingLaptop(&laptopKey);
        QVERIFY(laptop);
        QCOMPARE(laptop->pendingLogin().value("status").toString(), QString("pending"));
        QSignalSpy loginRequests(alice.get(), &ChatClient::loginRequestsChanged);
        const QString id = listedRequestId();
        QCOMPARE(id, laptop->pendingLogin().value("requestId").toString());
        // At least one, not exactly one, because listedRequestId() may refresh several times.
        QVERIFY(loginRequests.size() >= 1);

        QSignalSpy transfer(alice.get(), &ChatClient::pairingTransferReady);
        alice->prepareLoginOffer(id);
        QTRY_COMPARE(transfer.size(), 1);
        QCOMPARE(transfer.first().at(0).toString(), id);
        const QString link = transfer.first().at(1).toString();
        QVERIFY(link.startsWith("velmor://device-pair/offer?"));
        // Base64 keys can contain plus signs, which must leave the client percent-encoded.
        QVERIFY(!link.contains('+'));

        QSignalSpy changed(laptop.get(), &ChatClient::pendingLoginChanged);
        // Stands for scanning or pasting the link. The confirmation is awaited because it does not
        // come with the call's return.
        laptop->receiveLoginProof(link);
        QTRY_VERIFY(laptop->pendingLogin().value("confirmed").toBool());
        QVERIFY(changed.size() >= 1);

        // Set up before the approval, so an early sign-in is counted too.
        QSignalSpy authenticated(laptop.get(), &ChatClient::authenticated);
        alice->approveLoginRequest(id);
        QTRY_VERIFY(bed->server().activeKeys(aliceUid).contains(laptopKey));
        QTRY_COMPARE_WITH_TIMEOUT(authenticated.size(), 1, 10000);
        QCOMPARE(laptop->devicePublicKey(), laptopKey);
        // The laptop first logged in by name; its last login request must name the account by UID.
        QCOMPARE(bed->server().receivedFor("login").last().request.value("identity").toString(), "uid:" + aliceUid);
        // Approval must also leave the new key verified on Alice's side, under the account's
        // identity key, and not merely active on the server.
        QTRY_VERIFY(alice->isDeviceVerified(aliceUid, laptopKey, bed->server().account(aliceUid)->identityKey));
    }

    void waitEnds_data()
    {
        // The way the wait is ended, paired with the status the laptop must report. All three ways
        // then go through the same checks that nothing lingers.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("status");
        QTest::newRow("rejected") << "reject" << "rejected";
        QTest::newRow("expired on the server") << "expire" << "expired";
        QTest::newRow("cancelled") << "cancel" << "cancelled";
    }

    void waitEnds()
    {
        QFETCH(QString, how);
        QFETCH(QString, status);
        auto laptop = waitingLaptop();
        QVERIFY(laptop);
        if (how == "reject") {
            const QString id = listedRequestId();
            QVERIFY(!id.isEmpty());
            alice->rejectLoginRequest(id);
        } else if (how == "expire") {
            // Moves the server's clock alone by an hour. The laptop's own clock has not reached
            // the expiry, so it must take the end from the server.
            bed->server().advanceClock(3600);
        } else {
            laptop->cancelPendingLogin();
        }
        QTRY_COMPARE_WITH_TIMEOUT(laptop->pendingLogin().value("status").toString(), status, 10000);
        // The password was kept for the login that would follow approval; once the wait is over it
        // must be gone.
        QVERIFY(ChatClientProbe::pendingPassword(*laptop).isEmpty());

        // The wait has ended: its poll is stopped, and nothing more goes out for it.
        QVERIFY(!ChatClientProbe::pendingLoginTimerActive(*laptop));
        // Compared before and after rather than with zero, since the end of the wait may have left
        // a call in progress.
        const qsizetype calls = ChatClientProbe::callsUnderWay(*laptop);
        laptop->cancelPendingLogin();
        QCOMPARE(ChatClientProbe::callsUnderWay(*laptop), calls);
        // Earlier polls and a first cancel are legitimate, so the totals are noted here and must
        // be the same after the client has come to rest.
        const int cancels = bed->server().receivedFor("pair_cancel").size();
        const int polls = bed->server().receivedFor("pair_status").size();
        QVERIFY(ClientTestbed::quiesce(*laptop));
        QCOMPARE(bed->server().receivedFor("pair_cancel").size(), cancels);
        QCOMPARE(bed->server().receivedFor("pair_status").size(), polls);
    }

    void pairingLinkApprovedOnTrustedDevice()
    {
        // Must be set before the laptop asks, so that its request takes the pairing link route.
        bed->server().setPairingVersion(1);
        auto laptop = bed->newClient();
        QSignalSpy ready(laptop.get(), &ChatClient::pairingReady);
        laptop->requestDeviceApproval("alice", ClientTestbed::password, "laptop");
        QTRY_COMPARE(ready.size(), 1);
        const QString link = ready.first().first().toString();
        // The link parses to an empty object until Alice's device list has the matching pending
        // entry, hence the refresh on each try.
        QTRY_VERIFY([&] {
            alice->refreshDevices();
            return !alice->parsePairingLink(link).isEmpty();
        }());
        const QJsonObject parsed = alice->parsePairingLink(link);
        // QJsonObject returns its keys sorted, so the expected list is in alphabetical order.
        QCOMPARE(parsed.keys(), (QStringList{"expires", "key", "nonce", "uid"}));
        QCOMPARE(parsed.value("uid").toString(), aliceUid);

        alice->approvePairing(link);
        const QString key = parsed.value("key").toString();
        QTRY_VERIFY(bed->server().activeKeys(aliceUid).contains(key));
        QTRY_VERIFY(alice->isDeviceVerified(aliceUid, key, bed->server().account(aliceUid)->identityKey));
        // The approved device can now sign in normally.
        QVERIFY(bed->signIn(*laptop, "alice"));
    }

    void pairingLinkRefusals_data()
    {
        // A row pairs a link with the device entry the client already knows. The row name matters
        // too: names that begin with "valid" are expected to parse.
        QTest::addColumn<QString>("link");
        QTest::addColumn<QJsonObject>("entry");
        const qint64 later = QDateTime::currentSecsSinceEpoch() + 600;
        const QString origin = "chat.example.org:8443";
        const QJsonObject pending{{"key", plusKey}, {"status", "pending"}, {"pairingNonce", nonce}, {"expires", later}};
        const QString good = pairingLink(origin, later);
        QTest::newRow("valid") << good << pending;
        // An entry may hold the SHA-256 of the nonce in hex in place of the nonce itself; the link
        // must still match it.
        QJsonObject digestOnly{{"key", plusKey}, {"status", "pending"}, {"expires", later},
                               {"pairingDigest", QString::fromLatin1(QCryptographicHash::hash(nonce.toLatin1(), QCryptographicHash::Sha256).toHex())}};
        QTest::newRow("valid through digest") << good << digestOnly;
        QTest::newRow("port in authority") << QString(good).replace("device-pair", "device-pair:80") << pending;
        QTest::newRow("user information") << QString(good).replace("device-pair", "me@device-pair") << pending;
        QTest::newRow("eighth item") << pairingLink(origin, later, {{"x", "1"}}) << pending;
        QTest::newRow("fragment") << good + "#top" << pending;
        QTest::newRow("path") << QString(good).replace("device-pair?", "device-pair/x?") << pending;
        // Link and entry both carry the upper-case nonce, so they agree with each other and the
        // form alone is refused.
        QTest::newRow("upper-case nonce") << pairingLink(origin, later, {}, plusKey, "1001", nonce.toUpper())
                                          << QJsonObject{{"key", plusKey}, {"status", "pending"},
                                                         {"pairingNonce", nonce.toUpper()}, {"expires", later}};
        QTest::newRow("other port") << pairingLink("chat.example.org:8444", later) << pending;
        QTest::newRow("other account") << pairingLink(origin, later, {}, plusKey, "1002") << pending;
        QTest::newRow("other server instance") << QString(good).replace(serverId, QString(32, 'e')) << pending;
        // The nonce fits the pending entry, but the key belongs to no entry: one match is not
        // enough.
        QTest::newRow("nonce of the entry, other key")
            << pairingLink(origin, later, {}, QString::fromLatin1(QByteArray(32, 'k').toBase64())) << pending;
        const qint64 nowSeconds = QDateTime::currentSecsSinceEpoch();
        QJsonObject lapsing = pending;
        // The entry gets the same expiry as the link, so the refusal comes from the time limit and
        // not from a mismatch. A link that expires in the current second already counts as
        // expired.
        lapsing.insert("expires", nowSeconds);
        QTest::newRow("expires now") << pairingLink(origin, nowSeconds) << lapsing;
        QJsonObject otherExpiry = pending;
        // One second of difference between entry and link is enough for a refusal.
        otherExpiry.insert("expires", later + 1);
        QTest::newRow("entry expires otherwise") << good << otherExpiry;
        QJsonObject active = pending;
        active.insert("status", "active");
        QTest::newRow("device no longer pending") << good << active;
        QTest::newRow("over 1500 characters") << good + "&" + QString(1500, 'a') << pending;
        // Forms a URL parser would normalise to the written one.
        QTest::newRow("upper-case scheme and host") << QString(good).replace("velmor://device-pair", "VELMOR://DEVICE-PAIR")
                                                    << pending;
        QTest::newRow("empty port") << QString(good).replace("device-pair?", "device-pair:?") << pending;
        // %76 decodes to "v", so a check made after decoding would not see the difference.
        QTest::newRow("encoded item name") << QString(good).replace("?v=1", "?%76=1") << pending;
        // Number parsing such as toLongLong() accepts a leading plus sign or blank, so these two
        // rows ask for plain digits.
        QTest::newRow("expires with a sign") << QString(good).replace("expires=", "expires=%2B") << pending;
        QTest::newRow("expires with a blank") << QString(good).replace("expires=", "expires=%20") << pending;
    }

    void pairingLinkRefusals()
    {
        QFETCH(QString, link);
        QFETCH(QJsonObject, entry);
        // Everything the link is compared with is planted here: address, UID, server instance and
        // one device entry. No server takes part.
        ChatClient client;
        client.setServer("chat.example.org", 8443, QString());
        ChatClientProbe::signIn(client, "1001", "t");
        ChatClientProbe::serverInstanceId(client) = serverId;
        ChatClientProbe::ownDevices(client) = QJsonArray{entry};
        const bool valid = QString(QTest::currentDataTag()).startsWith("valid");
        const QJsonObject parsed = client.parsePairingLink(link);
        QCOMPARE(parsed.isEmpty(), !valid);
        if (valid) {
            QCOMPARE(parsed.value("key").toString(), plusKey);
            QCOMPARE(parsed.value("nonce").toString(), nonce);
        }
        QSignalSpy failed(&client, &ChatClient::failed);
        // A refused link is also tried for approval, which must fail once, with the message for
        // the user, before any call starts. Valid rows end with the parsed fields.
        if (!valid) {
            client.approvePairing(link);
            QCOMPARE(ChatClientProbe::callsUnderWay(client), 0);
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), QString("配对凭证已过期，或账号、设备及服务器不匹配。"));
        }
    }

    void offerLinkRefusals_data()
    {
        QTest::addColumn<QString>("link");
        const qint64 expires = offerExpires;
        const QString origin = offerOrigin();
        const QString offer = QString(64, 'e');
        const QString good = offerLink(origin, expires, plusKey, offer);
        QTest::newRow("valid") << good;
        QTest::newRow("ninth item") << offerLink(origin, expires, plusKey, offer, {{"x", "1"}});
        // One "v" is added and "expires" is dropped, so the count stays at eight and a check of
        // the number of items would not catch it.
        QTest::newRow("repeated item") << QString(good).replace("&v=2", "&v=2").replace("v=2&origin", "v=2&v=2&origin").replace(
                                              QRegularExpression("&expires=\\d+"), "");
        QTest::newRow("port in authority") << QString(good).replace("device-pair/", "device-pair:443/");
        QTest::newRow("upper-case offer") << offerLink(origin, expires, plusKey, offer.toUpper());
        // Well formed and still in the future, but five seconds away from the expiry of the
        // pending request.
        QTest::newRow("other expiry") << offerLink(origin, expires + 5, plusKey, offer);
        QTest::newRow("other key") << offerLink(origin, expires, QString::fromLatin1(QByteArray(32, 'k').toBase64()), offer);
        QTest::newRow("other server instance") << QString(good).replace(serverId, QString(32, 'e'));
        // Same port on another loopback address: section(':', 1) keeps what follows the colon of
        // the origin.
        QTest::newRow("other origin") << offerLink("127.0.0.2:" + origin.section(':', 1), expires, plusKey, offer);
        QTest::newRow("over 1500 characters") << good + QString(1500, 'a');
        QTest::newRow("upper-case scheme") << QString(good).replace("velmor://", "VELMOR://");
        QTest::newRow("empty port") << QString(good).replace("device-pair/", "device-pair:/");
        // %6F decodes to "o", so the path equals the right one only after decoding.
        QTest::newRow("encoded path") << QString(good).replace("/offer?", "/%6Fffer?");
    }

    void offerLinkRefusals()
    {
        QFETCH(QString, link);
        ChatClient client;
        // Nothing listens there: an accepted link's call fails later, on loopback.
        client.setServer("127.0.0.1", offerOrigin().section(':', 1).toUShort(), QString());
        // The instance id and the pending request below carry the values of the valid link, so
        // each other row differs from this state in what its name says.
        ChatClientProbe::serverInstanceId(client) = serverId;
        ChatClientProbe::pendingLogin(client) =
            QJsonObject{{"requestId", requestId}, {"key", plusKey}, {"uid", "1001"}, {"expires", offerExpires},
                        {"status", "pending"}, {"confirmed", false}};
        QSignalSpy failed(&client, &ChatClient::failed);
        client.receiveLoginProof(link);
        // The whole name is compared, as this table has a single accepted row.
        if (QString(QTest::currentDataTag()) == QLatin1String("valid")) {
            QCOMPARE(failed.size(), 0);
            // Counted right after the call, before the event loop can report the connection
            // failure; that is also why no failure is expected yet.
            QCOMPARE(ChatClientProbe::callsUnderWay(client), 1);
            return;
        }
        QCOMPARE(ChatClientProbe::callsUnderWay(client), 0);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("配对凭证已过期，或账号、设备及服务器不匹配。"));
    }

    // An entry that lapsed a second ago is put into Alice's own list; offering, approving and
    // rejecting it must each stop before the network.
    void expiredOfferRequestsSendNothing()
    {
        QSignalSpy requests(alice.get(), &ChatClient::loginRequestsChanged);
        ChatClientProbe::ownDevices(*alice).append(QJsonObject{{"key", plusKey}, {"status", "pending"}, {"pairingVersion", 2},
                                                               {"requestId", requestId},
                                                               {"expires", QDateTime::currentSecsSinceEpoch() - 1}});
        // Drops the requests from Alice's registration, so the checks below see just what these
        // three calls send.
        bed->server().clearReceived();
        // Any call already in progress belongs to the setup; the three attempts must not add to
        // it.
        const qsizetype calls = ChatClientProbe::callsUnderWay(*alice);
        alice->prepareLoginOffer(requestId);
        alice->approveLoginRequest(requestId);
        alice->rejectLoginRequest(requestId);
        QCOMPARE(ChatClientProbe::callsUnderWay(*alice), calls);
        QVERIFY(bed->server().receivedFor("pair_offer").isEmpty());
        QVERIFY(bed->server().receivedFor("device_approve").isEmpty());
        QVERIFY(bed->server().receivedFor("device_reject").isEmpty());
    }
};

QTEST_MAIN(LoginRequestsTest)
#include "tst_loginrequests.moc"
