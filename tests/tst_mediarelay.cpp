// Relay-only media end to end over TLS: a picture streamed from the sending device
// to every receiving device through the local server's relay.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds allowed for each single wait, not for a whole test: checkReceived() alone may use
// it twice, once for the row and once for the download.
constexpr int slow = 60000;

// A blob the store does not list reads as false, so this can be asked before the medium has
// arrived.
bool verified(ChatClient& client, const QString& blob)
{
    return ChatClientProbe::store(client).value("verifiedMedia").toObject().value(blob).toBool();
}

} // namespace

// The slots run in the order they are declared and share the accounts, devices and group made in
// initTestCase(). The last test needs bob2 polling again, which offlineDeviceGetsItOncePolling()
// sees to before it ends.
class MediaRelayTest : public QObject {
    Q_OBJECT

private:
    // Declared ahead of the clients, so it is destroyed after them; they talk to the server it
    // holds.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> alice2;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> bob2;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString gid;
    // Holds both the pictures to send and the downloaded copies, so each test gives its files
    // names of their own. The directory goes away with the test object.
    QTemporaryDir files;

    // Gives an empty path when the write fails. Callers do not test the path; they test the blob
    // id that staging returns.
    QString fileWith(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        return writeFileBytes(path, bytes) ? path : QString();
    }

    // The receiver shows the medium as a verified local row, and its download gives the original back.
    void checkReceived(ChatClient& receiver, bool group, const QString& blob, const QByteArray& original,
                       const QString& status, const QString& name)
    {
        // The check macros return only from this helper. After a failure the test is marked
        // failed, but the calling slot goes on with its next line.
        QTRY_VERIFY_WITH_TIMEOUT(!mediaRow(receiver, group, blob).isEmpty(), slow);
        const QJsonObject row = mediaRow(receiver, group, blob);
        QCOMPARE(row.value("localMedia"), QJsonValue(true));
        QCOMPARE(row.value("type").toString(), QString("image"));
        // The caller passes "received" for a device of another account and "accepted" for Alice's
        // own second device, where the row stands for something she sent.
        QCOMPARE(row.value("status").toString(), status);
        QCOMPARE(row.value("from").toString(), aliceUid);
        QVERIFY(verified(receiver, blob));
        const QString target = files.filePath(name);
        const QString key = startDownload(receiver, group, aliceUid, row.value("id").toString(), target);
        // A medium already held locally is downloaded under a transfer key made from its blob id,
        // so a picture with blob "ab" has the key "local-ab".
        QCOMPARE(key, "local-" + blob);
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(receiver, key).value("status").toString(), QString("complete"), slow);
        QCOMPARE(readAll(target), original);
    }

    // Called once the receivers have been checked. It looks at the record as a whole, then at each
    // target in it.
    void checkSenderComplete(const QString& blob)
    {
        // The receivers can have the picture before the sender has heard of it, so this is a wait
        // of its own.
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
        const QJsonObject record = transferOf(*alice, blob);
        const QJsonObject manifest = record.value("manifest").toObject();
        // "next" is the count of finished chunks, so at the end it equals the chunk count worked
        // out from the manifest's size and chunk size.
        QCOMPARE(record.value("next").toInteger(),
                 attachmentChunkCount(manifest.value("size").toInteger(), attachmentChunkBytes(manifest)));
        // A passing error must be gone by the end: the offline test sees "relay_offline" in this
        // same record before it calls this.
        QVERIFY(!record.contains("error"));
        for (const QJsonValue& target : record.value("targets").toArray())
            QCOMPARE(target.toObject().value("done"), QJsonValue(true));
        // The sender shows its own medium from its sealed copy.
        QCOMPARE(mediaRow(*alice, record.value("group").toBool(), blob).value("status").toString(), QString("accepted"));
    }

private slots:
    void initTestCase()
    {
        // A failed check in initTestCase() makes Qt Test skip all the test slots, so they can rely
        // on every client and id set here.
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        bob = bed->registeredClient("bob");
        QVERIFY(bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        carolUid = ChatClientProbe::uid(*carol);
        alice2 = bed->addDevice(*alice, "alice");
        QVERIFY(alice2);
        bob2 = bed->addDevice(*bob, "bob");
        QVERIFY(bob2);
        QVERIFY(bed->makeFriends(*alice, *bob));
        QVERIFY(bed->makeFriends(*alice, *carol));
        gid = buildGroup(*alice, "Pictures", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
        // Every added device has been checked by hand on every other device.
        const QList<ChatClient*> all{alice.get(), alice2.get(), bob.get(), bob2.get(), carol.get()};
        for (ChatClient* client : all) {
            // The loop includes the second devices themselves, so alice2 and bob2 are also given
            // their own keys, and those calls have to succeed too.
            QVERIFY(client->markDeviceVerified(aliceUid, alice2->devicePublicKey()));
            QVERIFY(client->markDeviceVerified(bobUid, bob2->devicePublicKey()));
        }
        for (ChatClient* client : all) {
            // Failures are logged only from here on, after the set-up traffic. The log helps to
            // read a failed run; it does not fail a test by itself.
            QVERIFY(ClientTestbed::pollOnce(*client));
            connect(client, &ChatClient::failed, this, [](const QString& reason) { qWarning() << reason; });
        }
    }

    void cleanupTestCase()
    {
        // The clients go first, while the server in the testbed is still there.
        alice.reset();
        alice2.reset();
        bob.reset();
        bob2.reset();
        carol.reset();
    }

    void privatePictureReachesEveryDevice()
    {
        const QByteArray picture = pictureBytes(300000, 1);
        // The first argument tells a group from a private chat, and the second is then the group
        // id or the other account's uid.
        const QString blob = alice->stageAttachment(false, bobUid, fileWith("beach.png", picture), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QCOMPARE(transferOf(*alice, blob).value("targets").toArray().size(), 3);  // alice2, bob, bob2
        checkReceived(*bob, false, blob, picture, "received", "bob-beach.png");
        checkReceived(*bob2, false, blob, picture, "received", "bob2-beach.png");
        checkReceived(*alice2, false, blob, picture, "accepted", "alice2-beach.png");
        // On Alice's second device the row has to name Bob as the other side, or the picture would
        // not belong to the chat with him.
        QCOMPARE(mediaRow(*alice2, false, blob).value("to").toString(), bobUid);
        checkSenderComplete(blob);
        // Nothing of a relay medium touches the blob store.
        QVERIFY(!bed->server().blob(blob));
    }

    void groupPictureReachesEveryMemberDevice()
    {
        const QByteArray picture = pictureBytes(70000, 2);
        const QString blob = alice->stageAttachment(true, gid, fileWith("group.png", picture), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QCOMPARE(transferOf(*alice, blob).value("targets").toArray().size(), 4);  // alice2, bob, bob2, carol
        // Carol is the one target here that the private test does not have: she is reached through
        // the group alone.
        checkReceived(*carol, true, blob, picture, "received", "carol-group.png");
        checkReceived(*bob, true, blob, picture, "received", "bob-group.png");
        checkReceived(*bob2, true, blob, picture, "received", "bob2-group.png");
        checkReceived(*alice2, true, blob, picture, "accepted", "alice2-group.png");
        QCOMPARE(mediaRow(*carol, true, blob).value("gid").toString(), gid);
        checkSenderComplete(blob);
    }

    // A device offline at first gets the medium once it polls again; the others do not wait for it.
    void offlineDeviceGetsItOncePolling()
    {
        // bob2 has to be quiet before the server forgets its polls, since a later poll would make
        // it known to the relay again.
        QVERIFY(ClientTestbed::quiesce(*bob2));
        bed->server().forgetRelayPolls(bob2->devicePublicKey());
        const QByteArray picture = pictureBytes(40000, 3);
        const QString blob = alice->stageAttachment(false, bobUid, fileWith("late.png", picture), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!mediaRow(*bob, false, blob).isEmpty(), slow);
        QTRY_VERIFY_WITH_TIMEOUT(!mediaRow(*alice2, false, blob).isEmpty(), slow);
        // The paused state is read right after the error code appears, so the record must carry
        // both together.
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("error").toString(), QString("relay_offline"), slow);
        QCOMPARE(transferOf(*alice, blob).value("status").toString(), QString("paused"));
        QVERIFY(mediaRow(*bob2, false, blob).isEmpty());

        // Polling is all that is switched on again. The test never resumes the transfer, so the
        // sender has to pick it up by itself.
        ChatClientProbe::setPolling(*bob2, true);
        checkReceived(*bob2, false, blob, picture, "received", "bob2-late.png");
        checkSenderComplete(blob);
    }

    // A target the relay refuses for good fails alone; the transfer ends "failed" once the others are done.
    void failedTargetDoesNotStopTheOthers()
    {
        LocalChatServer& server = bed->server();
        // Kept both for passing the other targets' requests on and for putting the server's own
        // handler back.
        const LocalChatServer::Handler open = server.handler("relay_open");
        const QString refused = carol->devicePublicKey();
        server.setHandler("relay_open", [open, refused](const QJsonObject& request, const QString& caller) {
            // Only Carol's device key is refused. Requests for alice2, bob and bob2 reach the real
            // relay unchanged.
            if (request.value("targetKey").toString() == refused)
                return QJsonObject{{"ok", false}, {"error", "forbidden"}};
            return open(request, caller);
        });
        const QByteArray picture = pictureBytes(50000, 4);
        const QString blob = alice->stageAttachment(true, gid, fileWith("partial.png", picture), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("failed"), slow);
        // Put back before the checks, since a failed one leaves the slot at once.
        server.setHandler("relay_open", open);
        const QJsonObject record = transferOf(*alice, blob);
        for (const QJsonValue& value : record.value("targets").toArray()) {
            const QJsonObject target = value.toObject();
            const bool isRefused = target.value("key").toString() == refused;
            // Each target ends in exactly one of the two states: Carol's has failed set and done
            // unset, and the other three have it the other way round.
            QCOMPARE(target.value("failed").toBool(), isRefused);
            QCOMPARE(target.value("done").toBool(), !isRefused);
        }
        checkReceived(*bob, true, blob, picture, "received", "bob-partial.png");
        QVERIFY(mediaRow(*carol, true, blob).isEmpty());
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// here, after the class.
QTEST_MAIN(MediaRelayTest)
#include "tst_mediarelay.moc"
