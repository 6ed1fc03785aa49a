/*
 * Drives a signed-in ChatClient against the test bed's server and checks how it takes device
 * lists, approvals and revocations. Some tests let the server answer on its own; others go through
 * serve(), which puts a fixed list behind "device_list" and returns once the client has handled
 * it. Results are read from three sides: the client's signals, its session token and device list,
 * and the requests the server recorded. Each test gets a fresh bed and a newly registered alice
 * from init().
 */
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"

#include <QSignalSpy>
#include <QTest>

class DeviceListTest : public QObject {
    Q_OBJECT

private:
    // Declared before alice, so that destruction in reverse order ends the client while its server
    // still exists.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    QString aliceUid;

    // An entry with alice's real key. A served list without it, or with it in another status than
    // "active", ends her session, so lists meant to be accepted begin with this entry.
    QJsonObject ownEntry(const QString& status = "active") const
    {
        return QJsonObject{{"key", alice->devicePublicKey()}, {"status", status}, {"deviceName", "desk"}};
    }

    // Serves this device list and waits until the client has taken it.
    void serve(const QJsonArray& devices)
    {
        // A list asked for earlier answers first, from whichever handler it meets.
        QTRY_VERIFY(!ChatClientProbe::deviceListInFlight(*alice));
        // The list is captured by value because the handler stays installed after this function
        // has returned and may answer later requests.
        bed->server().setHandler("device_list", [devices](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"devices", devices}};
        });
        const int before = bed->server().receivedFor("device_list").size();
        alice->refreshDevices();
        // The flag must be up as soon as refreshDevices() returns. Otherwise the wait below would
        // pass at once, before any reply had been handled.
        QVERIFY(ChatClientProbe::deviceListInFlight(*alice));
        QTRY_VERIFY(!ChatClientProbe::deviceListInFlight(*alice));
        QCOMPARE(bed->server().receivedFor("device_list").size(), before + 1);
    }

private slots:
    // Runs before every test and every data row, so the four rows of listReplies() don't share a
    // session.
    void init()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        bed->server().setPairingVersion(1);
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        aliceUid = ChatClientProbe::uid(*alice);
        // Only the test asks for lists, so that what it counts is what it caused.
        QVERIFY(ClientTestbed::quiesce(*alice));
    }

    // The test object lives on between tests and init() replaces the bed, so the client has to go
    // before its server does.
    void cleanup() { alice.reset(); }

    // Follows one key through the whole approval: listed as pending, approved by alice, active on
    // the server, and finally used by the laptop to sign in.
    void approvedDeviceBecomesActiveAndVerified()
    {
        auto laptop = bed->newClient();
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        laptop->requestDeviceApproval("alice", ClientTestbed::password, "laptop");
        QTRY_COMPARE(requested.size(), 1);
        const QString laptopKey = requested.first().first().toString();

        alice->refreshDevices();
        QTRY_COMPARE(alice->devices().size(), 2);
        const QJsonObject pending = alice->devices().at(1).toObject();
        QCOMPARE(pending.value("status").toString(), QString("pending"));
        QCOMPARE(pending.value("id").toString(), laptopKey);
        QCOMPARE(pending.value("current").toBool(), false);
        // Being listed is not enough to be verified; the same call with the same arguments turns
        // true only after the approval.
        QVERIFY(!alice->isDeviceVerified(aliceUid, laptopKey, bed->server().account(aliceUid)->identityKey));

        alice->approveDevice(laptopKey);
        QTRY_VERIFY(bed->server().activeKeys(aliceUid).contains(laptopKey));
        QTRY_VERIFY(alice->isDeviceVerified(aliceUid, laptopKey, bed->server().account(aliceUid)->identityKey));
        // The approval carries back the nonce that came with the pending entry.
        QCOMPARE(bed->server().receivedFor("device_approve").first().request.value("pairingNonce").toString(),
                 pending.value("pairingNonce").toString());
        QTRY_COMPARE(alice->devices().at(1).toObject().value("status").toString(), QString("active"));

        QVERIFY(bed->signIn(*laptop, "alice"));
        QCOMPARE(laptop->devicePublicKey(), laptopKey);
    }

    void revokedElsewhereEndsTheSessionAtTheNextList()
    {
        auto laptop = bed->newClient();
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        laptop->requestDeviceApproval("alice", ClientTestbed::password, "laptop");
        QTRY_COMPARE(requested.size(), 1);
        const QString laptopKey = requested.first().first().toString();
        alice->refreshDevices();
        QTRY_COMPARE(alice->devices().size(), 2);
        alice->approveDevice(laptopKey);
        QTRY_VERIFY(bed->server().activeKeys(aliceUid).contains(laptopKey));
        QVERIFY(bed->signIn(*laptop, "alice"));
        // Only the test asks for the laptop's list: its own poll would meet the revocation first.
        QVERIFY(ClientTestbed::quiesce(*laptop));

        alice->revokeDevice(laptopKey);
        QTRY_VERIFY(!bed->server().activeKeys(aliceUid).contains(laptopKey));
        // Both spies start after the revocation, so they hold only what the laptop's own refresh
        // brings about.
        QSignalSpy failed(laptop.get(), &ChatClient::failed);
        QSignalSpy changed(laptop.get(), &ChatClient::changed);
        laptop->refreshDevices();
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("本机已撤销，请从受信设备核对。"));
        QVERIFY(changed.size() >= 1);
        QVERIFY(ChatClientProbe::token(*laptop).isEmpty());
        QVERIFY(laptop->devices().isEmpty());
    }

    void revokingItselfResetsAfterTheReply()
    {
        QSignalSpy changed(alice.get(), &ChatClient::changed);
        alice->revokeDevice(alice->devicePublicKey());
        // The token is still there right after the call, since the session ends only when the
        // reply has arrived.
        QVERIFY(!ChatClientProbe::token(*alice).isEmpty());
        QTRY_VERIFY(ChatClientProbe::token(*alice).isEmpty());
        QCOMPARE(changed.size(), 1);
    }

    void listReplies_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("own device pending") << 0 << "本机已撤销，请从受信设备核对。" << false;
        QTest::newRow("own device revoked") << 1 << "本机已撤销，请从受信设备核对。" << false;
        // Shape 2 has no branch in listReplies(): the array simply stays empty, and a list without
        // the own device counts as revoked.
        QTest::newRow("empty list") << 2 << "本机已撤销，请从受信设备核对。" << false;
        // The one row that keeps the session: a bad key spoils the list, not the sign-in.
        QTest::newRow("one malformed key") << 3 << "设备公钥无效。" << true;
    }

    void listReplies()
    {
        QFETCH(int, shape);
        QFETCH(QString, message);
        QFETCH(bool, signedIn);
        const QJsonArray before = alice->devices();
        QJsonArray devices;
        if (shape == 0)
            devices = {ownEntry("pending")};
        else if (shape == 1)
            devices = {ownEntry("revoked")};
        else if (shape == 3)
            devices = {ownEntry(), QJsonObject{{"key", "abc"}, {"status", "active"}}};
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        serve(devices);
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
        QCOMPARE(!ChatClientProbe::token(*alice).isEmpty(), signedIn);
        // The own entry in that list was valid, yet nothing of the reply is taken over; the
        // previous list stays whole.
        if (signedIn)
            QCOMPARE(alice->devices(), before);
    }

    // Counts of changed after the four lists run 1, 1, 2, 3: an identical list is silent, while a
    // new device name alone is enough to signal. The counts of loginRequestsChanged end at 0, 0,
    // 0, 1, as only the last list adds a sign-in request.
    void signalsFollowWhatChanged()
    {
        QSignalSpy changed(alice.get(), &ChatClient::changed);
        QSignalSpy requests(alice.get(), &ChatClient::loginRequestsChanged);
        const QJsonArray base{ownEntry(), QJsonObject{{"key", keyOf('b')}, {"status", "active"}, {"deviceName", "x"}}};
        serve(base);
        QCOMPARE(changed.size(), 1);
        serve(base);
        QCOMPARE(changed.size(), 1);

        QJsonArray renamed = base;
        renamed.replace(1, QJsonObject{{"key", keyOf('b')}, {"status", "active"}, {"deviceName", "y"}});
        serve(renamed);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(requests.size(), 0);

        QJsonArray withRequest = renamed;
        // Pending with pairing version 2 and a request id, this entry shows up in
        // pendingLoginRequests() as well as in the device list.
        withRequest.append(QJsonObject{{"key", keyOf('c')}, {"status", "pending"}, {"pairingVersion", 2},
                                       {"requestId", QString(64, 'a')}});
        serve(withRequest);
        QCOMPARE(changed.size(), 3);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(alice->pendingLoginRequests().size(), 1);
    }

    void approvalNeedsAPendingEntry()
    {
        serve({ownEntry(), QJsonObject{{"key", keyOf('d')}, {"status", "active"}},
               QJsonObject{{"key", keyOf('e')}, {"status", "pending"}}});
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->approveDevice(keyOf('d'));
        // Compared without waiting, because the refusal is signalled before approveDevice()
        // returns.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("请选择待批准设备。"));

        // An entry without a nonce is approved without the field.
        bed->server().clearReceived();
        alice->approveDevice(keyOf('e'));
        QTRY_COMPARE(bed->server().receivedFor("device_approve").size(), 1);
        QVERIFY(!bed->server().receivedFor("device_approve").first().request.contains("pairingNonce"));
    }

    // Both refusals give the same message and arrive during the call: one for a malformed key on a
    // signed-in client, one for a client that never signed in.
    void revokeRefusals()
    {
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->revokeDevice("not-a-key");
        ChatClient signedOut;
        QSignalSpy failedOut(&signedOut, &ChatClient::failed);
        signedOut.revokeDevice(keyOf('a'));
        QCOMPARE(failed.first().first().toString(), QString("设备无效。"));
        QCOMPARE(failedOut.first().first().toString(), QString("设备无效。"));
    }
};

// The Q_OBJECT class sits in a .cpp file, so its moc output has to be included here or its
// meta-object would be missing at link time.
QTEST_MAIN(DeviceListTest)
#include "tst_devicelist.moc"
