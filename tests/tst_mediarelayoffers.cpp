// The relay receiver's checks and fetching, and the sender's reply rules, driven
// with offers made by hand and a local server whose relay answers are steered.
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/relaytesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// Every step here is a few local calls: a wait that takes longer has failed.
constexpr int slow = 20000;

// Waits until the condition holds, at most `slow`; the caller's check then names what did not happen.
bool eventually(const std::function<bool()>& condition)
{
    // qWaitFor() keeps the event loop running between checks, which the clients' replies and
    // timers need in order to get through.
    return QTest::qWaitFor(condition, slow);
}

// Gives the "next" of each "relay_ack" for this rid in the order received. Repeats are kept, so
// comparing with a list of one entry also proves there was just one request. A missing number
// shows as -1.
QList<qint64> ackedNext(LocalChatServer& server, const QString& rid)
{
    QList<qint64> acked;
    for (const LocalChatServer::Received& item : server.receivedFor("relay_ack")) {
        if (item.request.value("rid").toString() == rid)
            acked.append(item.request.value("next").toInteger(-1));
    }
    return acked;
}

// False for a blob the store does not know, so it can be polled from the moment an offer is handed
// over.
bool verified(ChatClient& client, const QString& blob)
{
    return ChatClientProbe::store(client).value("verifiedMedia").toObject().value(blob).toBool();
}

// Empty when Bob has no receipt. After a rejection or a removal the receipt holds a single mark,
// "rejected" or "removed", and the tests compare the whole object to show that nothing else was
// kept.
QJsonObject receiptOf(ChatClient& client, const QString& blob)
{
    return ChatClientProbe::store(client).value("mediaReceipts").toObject().value(blob).toObject();
}

} // namespace

// The tests work on two sides. For the receiver, offers are handed straight to
// bob->receiveMedia(); for the sender, Alice stages a real attachment against "relay_open" and
// "relay_put" handlers set by the test. Handlers that capture a test's locals must be replaced
// before those calls can come again, which cleanup() also does after a failure.
class MediaRelayOffersTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> alice2;  // a device bob never verified
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString gid;
    // The group's epoch as Bob knows it. A group offer has to carry this number, while a private
    // offer carries 0.
    qint64 epoch = 0;
    QTemporaryDir files;
    QHash<QString, LocalChatServer::Handler> relayHandlers;  // the server's own, for tests that steer them

    // Puts bytes where Bob keeps an unfinished download, as if an earlier pass had left them. It
    // has to run before the offer is handed over, because receiveMedia() looks at the file at
    // once.
    void writeStaging(const QString& blob, const QByteArray& bytes)
    {
        QVERIFY(writeFileBytes(bob->transferStagingPath(blob, false), bytes));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        bob = bed->registeredClient("bob");
        QVERIFY(bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        alice2 = bed->addDevice(*alice, "alice");
        QVERIFY(alice2);
        QVERIFY(bed->makeFriends(*alice, *bob));
        gid = buildGroup(*alice, "Offers", {bob.get()});
        QVERIFY(!gid.isEmpty());
        // The group reaches Bob by polling, so its epoch can be read only after it shows up in his
        // list, and he is silenced only after that.
        QVERIFY(ClientTestbed::pollOnce(*bob));
        QVERIFY(groupsUntil(*bob, [&] { return !groupIn(bob->groups(), gid).isEmpty(); }));
        epoch = groupIn(bob->groups(), gid).value("epoch").toInteger();
        // Bob is driven by hand: only the offers this test gives him.
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Saved before any test has replaced one, so these are the server's real handlers.
        for (const char* op : {"relay_ack", "relay_get", "relay_open", "relay_put"})
            relayHandlers.insert(QLatin1String(op), bed->server().handler(QLatin1String(op)));
    }

    // A test that failed while holding replies must not stall the next one, and a reception
    // a test left running ends before the next test looks at Bob's receptions.
    void cleanup()
    {
        // The server's own relay again, even where a test failed before putting it back.
        for (auto it = relayHandlers.cbegin(); it != relayHandlers.cend(); ++it)
            bed->server().setHandler(it.key(), it.value());
        // The handlers are already the real ones here, so whatever a released reply sets off is
        // answered by the real relay. Waiting for the receptions comes last, since a held reply
        // would keep its reception open.
        bed->server().releaseReplies("relay_ack");
        bed->server().releaseReplies("relay_get");
        bed->server().releaseReplies("relay_open");
        QVERIFY2(eventually([&] { return ChatClientProbe::receivingRelays(*bob).isEmpty(); }),
                 "a reception of this test did not end");
    }

    void cleanupTestCase()
    {
        // The clients end before the testbed whose server they use.
        alice.reset();
        alice2.reset();
        bob.reset();
    }

    void offersAreCheckedSilently_data()
    {
        // "change" names the one thing that is wrong with the offer, and the test compares it as
        // text. A word it does not know would leave the offer valid, so a new row needs its branch
        // in the test as well.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("private offer") << "" << true;
        QTest::newRow("group offer") << "group" << true;
        QTest::newRow("unverified device") << "unverified" << false;
        QTest::newRow("device once verified, no longer listed") << "unlisted verified" << false;
        QTest::newRow("wrong epoch") << "wrong epoch" << false;
        QTest::newRow("absent epoch") << "absent epoch" << false;
        QTest::newRow("payload for another device") << "other device" << false;
        QTest::newRow("payload for another account") << "other account" << false;
        QTest::newRow("another purpose") << "purpose" << false;
        QTest::newRow("manifest needs no relay") << "no relay" << false;
        QTest::newRow("id of 81 characters") << "long id" << false;
        QTest::newRow("id with a dot") << "dotted id" << false;
        QTest::newRow("both others in a private offer") << "third party" << false;
        QTest::newRow("blocked sender") << "blocked" << false;
    }

    void offersAreCheckedSilently()
    {
        QFETCH(QString, change);
        QFETCH(bool, accepted);
        // For "no relay" the medium is sound in all but its kind: a small "file" in place of an
        // "image".
        const HandMadeMedium medium = handMadeMedium(pictureBytes(5000, 1), change == "no relay" ? "file" : "image");
        // "absent epoch" is left out here: it is a private offer that loses its epoch further
        // down.
        const bool group = change == "group" || change == "wrong epoch";
        // Both of these rows are sent by alice2. They differ in what Bob's store says about that
        // device.
        ChatClient& sender = change == "unverified" || change == "unlisted verified" ? *alice2 : *alice;
        // These changes are handed to handMadeOffer() for the payload. The missing epoch is made
        // differently, by taking the field off the finished offer.
        QJsonObject payloadChanges;
        if (change == "other device")
            payloadChanges.insert("targetKey", alice->devicePublicKey());
        if (change == "other account")
            payloadChanges.insert("to", aliceUid);
        // A payload made out for another use must not pass as a media offer, even from a verified
        // device.
        if (change == "purpose")
            payloadChanges.insert("purpose", "velmor.avatar.v1");
        if (change == "long id")
            payloadChanges.insert("id", QString(81, 'a'));
        if (change == "dotted id")
            payloadChanges.insert("id", "a.b");
        // With Alice as both the sender and the scope of a private offer, Bob is neither side of
        // the chat, so the offer is not his.
        const QString scope = group ? gid : (change == "third party" ? aliceUid : bobUid);
        QJsonObject offer = handMadeOffer(sender, *bob, medium, group, scope, group ? epoch : 0, payloadChanges);
        // Builds the offer again one epoch too high: if Bob's group is at 1, it says 2. Nothing is
        // lost by that, as this row has no payload changes.
        if (change == "wrong epoch")
            offer = handMadeOffer(sender, *bob, medium, true, gid, epoch + 1);
        // A private offer carries epoch 0, so this row shows that a missing epoch is not read as
        // 0.
        if (change == "absent epoch")
            offer.remove("epoch");
        // The store as it was, to undo the two rows that change it.
        const QJsonObject before = ChatClientProbe::store(*bob);
        if (change == "blocked") {
            QJsonObject blocking = before;
            blocking.insert("blocked", QJsonArray{QJsonObject{{"uid", aliceUid}}});
            QVERIFY(bob->saveStore(blocking));
        }
        if (change == "unlisted verified") {
            // Bob checked the device once; Alice's roster no longer lists it.
            QJsonObject staged = before;
            // Verified devices are kept per account: a uid leads to an array of device keys, and
            // alice2's key is added to Alice's.
            QJsonObject verified = staged.value("verifiedDevices").toObject();
            QJsonArray keys = verified.value(aliceUid).toArray();
            keys.append(alice2->devicePublicKey());
            verified.insert(aliceUid, keys);
            staged.insert("verifiedDevices", verified);
            QJsonArray friends = staged.value("friends").toArray();
            for (qsizetype i = 0; i < friends.size(); ++i) {
                QJsonObject entry = friends.at(i).toObject();
                if (entry.value("uid").toString() != aliceUid)
                    continue;
                QJsonArray devices;
                // The list is built again without alice2's key. Alice's other devices stay, so
                // only this one drops off the roster.
                for (const QJsonValue& key : entry.value("devices").toArray()) {
                    if (key.toString() != alice2->devicePublicKey())
                        devices.append(key);
                }
                entry.insert("devices", devices);
                // Qt's JSON values are copies. The changed entry has to be put back into the
                // array, and the array into the store, or the change is lost.
                friends.replace(i, entry);
            }
            staged.insert("friends", friends);
            QVERIFY(bob->saveStore(staged));
            // Bob still counts the device as verified at this point, so it must be the roster that
            // makes him drop the offer.
            QVERIFY(bob->isDeviceVerified(aliceUid, alice2->devicePublicKey(), QString()));
        }
        const QString blob = medium.manifest.value("blob").toString();
        // Set before the offer is handed over. It must stay empty for refused and accepted rows
        // alike: a bad offer is dropped without a message to the user.
        QSignalSpy failed(bob.get(), &ChatClient::failed);

        bob->receiveMedia(offer);
        // Nothing was asked of the relay for a dropped offer.
        QCOMPARE(ChatClientProbe::receivingRelays(*bob).contains(offer.value("rid").toString()), accepted);
        // Put back ahead of the checks below. One that fails leaves the slot at once, and the next
        // rows would then start with Alice blocked or her roster cut short.
        if (change == "blocked" || change == "unlisted verified")
            QVERIFY(bob->saveStore(before));
        const QJsonObject receipt = receiptOf(*bob, blob);
        QCOMPARE(!receipt.isEmpty(), accepted);
        // An accepted offer has its staging file at once, before a single chunk has come.
        QCOMPARE(QFile::exists(bob->transferStagingPath(blob, false)), accepted);
        if (accepted) {
            QCOMPARE(receipt.value("rid"), offer.value("rid"));
            QCOMPARE(receipt.value("manifest").toObject(), medium.manifest);
            // The relay knows no such copy: the reception ends quietly.
            const QString rid = offer.value("rid").toString();
            // The result is not used: if no request came, the comparison below shows the empty
            // list. The expected 0 says that Bob holds no chunk yet.
            eventually([&] { return !ackedNext(bed->server(), rid).isEmpty(); });
            QCOMPARE(ackedNext(bed->server(), rid), QList<qint64>{0});
            QVERIFY2(eventually([&] { return !ChatClientProbe::receivingRelays(*bob).contains(rid); }),
                     "the reception did not end");
        }
        QVERIFY(failed.isEmpty());
    }

    void partialFileResumesAtItsLastWholeChunk_data()
    {
        // Counted in sealed chunks of 32768 + 16 = 32784 bytes.
        QTest::addColumn<double>("chunksOnDisk");
        QTest::addColumn<qint64>("resumeAt");
        QTest::newRow("two and a half chunks") << 2.5 << qint64(2);
        QTest::newRow("nothing yet") << 0.0 << qint64(0);
        // Any number above 4 selects the overlong file; the half has no meaning of its own here.
        QTest::newRow("longer than complete") << 4.5 << qint64(3);
    }

    void partialFileResumesAtItsLastWholeChunk()
    {
        QFETCH(double, chunksOnDisk);
        QFETCH(qint64, resumeAt);
        // 98804 plain bytes make three full chunks and a last one of 500 bytes, which is 516 when
        // sealed.
        const HandMadeMedium medium = handMadeMedium(pictureBytes(3 * 32768 + 500, 2));
        QCOMPARE(medium.chunks, 4);
        const QString blob = medium.manifest.value("blob").toString();
        // For 2.5 this keeps 81960 bytes. Resuming at 2 cuts the file to 65568, so the half chunk
        // is dropped and asked for again.
        QByteArray onDisk = medium.sealed.left(qsizetype(chunksOnDisk * (32768 + 16)));
        // The complete file of 98868 bytes and 65536 bytes of junk. By length alone that is five
        // full chunks, yet only the three full ones of this medium may be kept; the short fourth
        // is fetched again.
        if (chunksOnDisk > 4)
            onDisk = medium.sealed + QByteArray(32768 * 2, 'x');
        writeStaging(blob, onDisk);
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0);
        bob->receiveMedia(offer);
        // Read straight after the call, without a wait, so the file must be cut before
        // receiveMedia() returns.
        QCOMPARE(QFileInfo(bob->transferStagingPath(blob, false)).size(), resumeAt * (32768 + 16));
        eventually([&] { return !ackedNext(bed->server(), offer.value("rid").toString()).isEmpty(); });
        QCOMPARE(ackedNext(bed->server(), offer.value("rid").toString()), QList<qint64>{resumeAt});
    }

    // A file whose chunks all open but whose whole digest is wrong is rejected and deleted.
    void completeFileWithWrongDigestIsRejected()
    {
        HandMadeMedium medium = handMadeMedium(pictureBytes(70000, 3));
        // Changed before the offer is made, so the offer itself is in order and only the digest in
        // it does not fit the file. The 70000 bytes are three chunks, each of which opens.
        medium.manifest.insert("sha256", QString(64, 'a'));
        const QString blob = medium.manifest.value("blob").toString();
        writeStaging(blob, medium.sealed);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0);
        bob->receiveMedia(offer);
        // This is the message for the whole file. A single bad chunk has another text, which
        // tamperedChunkIsNotWritten() waits for.
        QVERIFY2(eventually([&] { return reported(failed, "媒体完整性校验失败。"); }), "no integrity failure was reported");
        // The whole receipt is compared: the mark is all that stays, and the manifest is gone.
        QCOMPARE(receiptOf(*bob, blob), QJsonObject({{"rejected", true}}));
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
        QVERIFY(!ChatClientProbe::store(*bob).value("verifiedMedia").toObject().contains(blob));
        // Later offers of the blob are ignored for good.
        writeStaging(blob, medium.sealed);
        bob->receiveMedia(offer);
        QCOMPARE(receiptOf(*bob, blob), QJsonObject({{"rejected", true}}));
        QVERIFY(ChatClientProbe::receivingRelays(*bob).isEmpty());
        // This covers both offers, so the first pass did not acknowledge the file either: its
        // digest is checked before anything is reported to the relay.
        QVERIFY(ackedNext(bed->server(), offer.value("rid").toString()).isEmpty());
    }

    void completeVerifiedFileIsStoredAndAcknowledged()
    {
        const QByteArray picture = pictureBytes(70000, 4);
        const HandMadeMedium medium = handMadeMedium(picture);
        const QString blob = medium.manifest.value("blob").toString();
        writeStaging(blob, medium.sealed);
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, true, gid, epoch);
        bob->receiveMedia(offer);
        // All three chunks are on disk from the start, so Bob gets here without asking for one.
        QVERIFY2(eventually([&] { return verified(*bob, blob); }), "Bob did not verify the medium");
        eventually([&] { return !ackedNext(bed->server(), offer.value("rid").toString()).isEmpty(); });
        // The count of all chunks tells the relay that nothing is left to send, and it goes out
        // once.
        QCOMPARE(ackedNext(bed->server(), offer.value("rid").toString()), QList<qint64>{3});
        QJsonObject row;
        // Group media are stored under "groupMessages". If no row has the blob, the object stays
        // empty and the checks below fail.
        for (const QJsonValue& value : ChatClientProbe::store(*bob).value("groupMessages").toArray()) {
            if (value.toObject().value("attachment").toObject().value("blob").toString() == blob)
                row = value.toObject();
        }
        QCOMPARE(row.value("localMedia"), QJsonValue(true));
        QCOMPARE(row.value("gid").toString(), gid);
        QCOMPARE(row.value("status").toString(), QString("received"));
        QVERIFY(row.value("arrival").toInteger() > 0);
    }

    // Eight receptions at once; a ninth offer waits for a later poll.
    void ninthOfferWaits()
    {
        LocalChatServer& server = bed->server();
        // With the replies to its first request held back, each reception stays open, and so the
        // limit can be reached and counted.
        server.holdReplies("relay_ack");
        QList<QJsonObject> offers;
        for (int i = 0; i < 9; ++i) {
            const HandMadeMedium medium = handMadeMedium(pictureBytes(3000, 10 + i));
            offers.append(handMadeOffer(*alice, *bob, medium, false, bobUid, 0));
            bob->receiveMedia(offers.last());
        }
        // The wait ends at eight or more and the comparison then demands exactly eight, so a ninth
        // request would show. The list of open receptions has to agree.
        eventually([&] { return server.heldCount("relay_ack") >= 8; });
        QCOMPARE(server.heldCount("relay_ack"), 8);
        QCOMPARE(ChatClientProbe::receivingRelays(*bob).size(), 8);
        // Holds the rid of the last offer, which is what ackedNext() looks for.
        const QString lastBlob = offers.last().value("rid").toString();
        QVERIFY(ackedNext(server, lastBlob).isEmpty());
        // The real relay does not know these copies, so its answers end all eight receptions and
        // make room.
        server.releaseReplies("relay_ack");
        QVERIFY2(eventually([&] { return ChatClientProbe::receivingRelays(*bob).isEmpty(); }),
                 "the eight receptions did not end");
        // The same offer again stands for the later poll. The first attempt left nothing queued,
        // so without this call the medium would not be fetched.
        bob->receiveMedia(offers.last());
        eventually([&] { return !ackedNext(server, lastBlob).isEmpty(); });
        QCOMPARE(ackedNext(server, lastBlob), QList<qint64>{0});
    }

    // "relay_wait" delays the next pass 6, 12, 24, 48 ms; a chunk resets it.
    void relayWaitBacksOff()
    {
        LocalChatServer& server = bed->server();
        // 40000 bytes make two chunks, of 32768 and 7232 bytes.
        const QByteArray picture = pictureBytes(40000, 5);
        const HandMadeMedium medium = handMadeMedium(picture);
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0);
        const QString rid = offer.value("rid").toString();
        const LocalChatServer::Handler ack = server.handler("relay_ack");
        const LocalChatServer::Handler get = server.handler("relay_get");
        QList<int> seen;
        // The relay has no such copy and would end the reception, so the handler accepts every
        // acknowledgement instead.
        server.setHandler("relay_ack", [](const QJsonObject&, const QString&) { return QJsonObject{{"ok", true}}; });
        server.setHandler("relay_get", [&](const QJsonObject& request, const QString&) {
            // Notes the delay in force when the request arrives, before it is answered. -1 means
            // there is none for this rid.
            seen.append(ChatClientProbe::relayWaitBackoff(*bob).value(rid, -1));
            const qint64 index = request.value("index").toInteger();
            // The fifth and the eighth request get a chunk; the other six are told to wait.
            if (seen.size() == 5 || seen.size() == 8) {
                // mid() stops at the end of the data, so the second chunk comes out at its true
                // 7248 bytes.
                const QByteArray chunk = medium.sealed.mid(index * (32768 + 16), 32768 + 16);
                return QJsonObject{{"ok", true}, {"index", index}, {"data", QString::fromLatin1(chunk.toBase64())},
                                   {"sha256", sha256Hex(chunk)}};
            }
            return QJsonObject{{"ok", false}, {"error", "relay_wait"}};
        });
        bob->receiveMedia(offer);
        QVERIFY2(eventually([&] { return verified(*bob, medium.manifest.value("blob").toString()); }),
                 "Bob did not verify the medium");
        server.setHandler("relay_ack", ack);
        server.setHandler("relay_get", get);
        // Four waits raise the delay from none to 48, and the fifth request gets chunk 0. The
        // sixth finds no delay again; two more waits bring it to 12, and the eighth request gets
        // chunk 1.
        QCOMPARE(seen, (QList<int>{-1, 6, 12, 24, 48, -1, 6, 12}));
    }

    // A chunk that does not open, or whose reply names another index or digest, is never
    // written; the next pass asks for it again.
    void tamperedChunkIsNotWritten_data()
    {
        QTest::addColumn<QString>("change");
        // The digest matches the damaged bytes: only the cipher can tell.
        QTest::newRow("damaged chunk") << "damaged";
        // In this row the data and its digest are right, so only the index can give the reply
        // away.
        QTest::newRow("reply names another index") << "index";
        QTest::newRow("digest of other bytes") << "digest";
    }

    void tamperedChunkIsNotWritten()
    {
        QFETCH(QString, change);
        LocalChatServer& server = bed->server();
        // 20000 bytes are a single chunk, so the sealed medium is also the chunk that is served.
        const HandMadeMedium medium = handMadeMedium(pictureBytes(20000, 6));
        const QString blob = medium.manifest.value("blob").toString();
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0);
        const LocalChatServer::Handler ack = server.handler("relay_ack");
        const LocalChatServer::Handler get = server.handler("relay_get");
        server.setHandler("relay_ack", [](const QJsonObject&, const QString&) { return QJsonObject{{"ok", true}}; });
        server.setHandler("relay_get", [&](const QJsonObject&, const QString&) {
            QByteArray chunk = medium.sealed;
            // One bit is flipped before the digest is taken, so the digest fits the damaged bytes.
            // In the "digest" row it is the other way round: the data are whole and the digest is
            // that of a changed copy.
            if (change == "damaged")
                chunk[40] = char(chunk.at(40) ^ 1);
            return QJsonObject{{"ok", true},
                               {"index", change == "index" ? 1 : 0},
                               {"data", QString::fromLatin1(chunk.toBase64())},
                               {"sha256", change == "digest" ? sha256Hex(flipped(chunk, 40)) : sha256Hex(chunk)}};
        });
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        bob->receiveMedia(offer);
        // Waits for the message about a chunk, which all three kinds of damage lead to.
        QVERIFY2(eventually([&] { return reported(failed, "媒体分块完整性校验失败。"); }),
                 "no chunk integrity failure was reported");
        QCOMPARE(QFileInfo(bob->transferStagingPath(blob, false)).size(), 0);
        // The reception ends at the bad chunk and does not ask again by itself; a new offer has to
        // start it.
        QVERIFY(!ChatClientProbe::receivingRelays(*bob).contains(offer.value("rid").toString()));

        // The next pass fetches the true chunk.
        server.setHandler("relay_get", [&](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"index", 0}, {"data", QString::fromLatin1(medium.sealed.toBase64())},
                               {"sha256", sha256Hex(medium.sealed)}};
        });
        // The same offer works this time: a bad chunk leaves no lasting mark, unlike a wrong
        // digest of the whole file.
        bob->receiveMedia(offer);
        QVERIFY2(eventually([&] { return verified(*bob, blob); }), "Bob did not verify the medium");
        server.setHandler("relay_ack", ack);
        server.setHandler("relay_get", get);
    }

    // A chunk that arrives after the medium was withdrawn and swept away writes nothing.
    void removedMediumIsNotWrittenAgain()
    {
        LocalChatServer& server = bed->server();
        // Two chunks, so the reception is still in the middle of its work when the first reply is
        // held.
        const HandMadeMedium medium = handMadeMedium(pictureBytes(40000, 7));
        const QString blob = medium.manifest.value("blob").toString();
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0);
        const LocalChatServer::Handler ack = server.handler("relay_ack");
        const LocalChatServer::Handler get = server.handler("relay_get");
        server.setHandler("relay_ack", [](const QJsonObject&, const QString&) { return QJsonObject{{"ok", true}}; });
        server.setHandler("relay_get", [&](const QJsonObject& request, const QString&) {
            const qint64 index = request.value("index").toInteger();
            const QByteArray chunk = medium.sealed.mid(index * (32768 + 16), 32768 + 16);
            return QJsonObject{{"ok", true}, {"index", index}, {"data", QString::fromLatin1(chunk.toBase64())},
                               {"sha256", sha256Hex(chunk)}};
        });
        // The handler gives the true chunk, but the reply stays at the server until it is released
        // below, which leaves time for the withdrawal in between.
        server.holdReplies("relay_get");
        bob->receiveMedia(offer);
        QVERIFY2(eventually([&] { return server.heldCount("relay_get") == 1; }), "no chunk was asked for");

        // The sender withdraws it; the sweep removes the receipt's medium and its file.
        const QString stagingPath = bob->transferStagingPath(blob, false);
        // Makes sure there is a file to remove; otherwise its absence later would show nothing.
        QVERIFY(QFile::exists(stagingPath));
        QJsonObject store = ChatClientProbe::store(*bob);
        QJsonObject withdrawn = store.value("withdrawn").toObject();
        // The mark is kept under the chat kind, the sender and the message id, not the blob. The
        // id has to be read from the receipt now, because the sweep leaves only the "removed" mark
        // in it.
        withdrawn.insert(recallKey("private", aliceUid, receiptOf(*bob, blob).value("id").toString()), true);
        store.insert("withdrawn", withdrawn);
        QVERIFY(bob->saveStore(store));
        // The sweep does its work within the call, so the receipt and the file can be checked at
        // once.
        bob->expireMessages();
        QCOMPARE(receiptOf(*bob, blob), QJsonObject({{"removed", true}}));
        QVERIFY(!QFile::exists(stagingPath));

        // Now the late chunk arrives, correct in itself. The reception must notice that its medium
        // is gone and end, without making the file anew or replacing the mark.
        server.releaseReplies("relay_get");
        QVERIFY2(eventually([&] { return !ChatClientProbe::receivingRelays(*bob).contains(offer.value("rid").toString()); }),
                 "the reception did not end");
        QVERIFY(!QFile::exists(stagingPath));
        QCOMPARE(receiptOf(*bob, blob), QJsonObject({{"removed", true}}));
        server.setHandler("relay_ack", ack);
        server.setHandler("relay_get", get);
    }

    // What the sender makes of the relay's answers to "relay_open" (one chunk, both targets answered alike).
    void senderFollowsTheRelay_data()
    {
        QTest::addColumn<QJsonObject>("first");   // the first answer to each target's "relay_open"
        QTest::addColumn<QString>("status");      // how the transfer ends
        QTest::addColumn<QString>("error");       // the code the first answer leaves in the record
        QTest::addColumn<bool>("failed");         // the targets are given up
        QTest::addColumn<int>("puts");            // "relay_put" requests per target
        QTest::addColumn<QJsonObject>("putAnswer");  // the answer to every "relay_put"
        // The relay's word that the receiver has everything: one chunk of one.
        const QJsonObject done{{"ok", true}, {"next", 1}, {"complete", true}};
        const QJsonObject stored{{"ok", true}, {"next", 1}};
        // In the rows that fail on the first answer no chunk is sent, and the record keeps the
        // code at the end.
        QTest::newRow("old server") << QJsonObject{{"ok", false}, {"error", "unknown_operation"}} << "failed"
                                    << "relay_requires_upgrade" << true << 0 << stored;
        QTest::newRow("progress absent") << QJsonObject{{"ok", true}, {"ready", true}} << "failed" << "invalid_progress"
                                         << true << 0 << stored;
        // The picture is one chunk, so a "next" of 2 cannot be true and the target is given up.
        QTest::newRow("progress beyond the chunks") << QJsonObject{{"ok", true}, {"next", 2}, {"ready", true}}
                                                    << "failed" << "invalid_progress" << true << 0 << stored;
        QTest::newRow("relay busy, then done") << QJsonObject{{"ok", false}, {"error", "relay_busy"}} << "complete"
                                               << "relay_busy" << false << 0 << stored;
        // The answer is "ok", yet the sender notes "relay_wait" and opens again later: it must not
        // send a chunk until the receiver is ready.
        QTest::newRow("receiver not ready, then done") << QJsonObject{{"ok", true}, {"next", 0}, {"ready", false}}
                                                       << "complete" << "relay_wait" << false << 0 << stored;
        // The only kind of first answer here that lets a chunk go out. After the put, the next
        // "relay_open" reports the end.
        QTest::newRow("ready: one put, then done") << QJsonObject{{"ok", true}, {"next", 0}, {"ready", true}}
                                                   << "complete" << "" << false << 1 << stored;
        QTest::newRow("receiver complete at once") << done << "complete" << "" << false << 0 << stored;
        const QJsonObject ready{{"ok", true}, {"next", 0}, {"ready", true}};
        // The same limits hold for the answer to a put: a number beyond the chunks, or none at
        // all, fails the target after the one request.
        QTest::newRow("put progress beyond the chunks") << ready << "failed" << "invalid_progress" << true << 1
                                                        << QJsonObject{{"ok", true}, {"next", 2}};
        QTest::newRow("put progress absent") << ready << "failed" << "invalid_progress" << true << 1
                                             << QJsonObject{{"ok", true}};
    }

    void senderFollowsTheRelay()
    {
        QFETCH(QJsonObject, first);
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(bool, failed);
        QFETCH(int, puts);
        QFETCH(QJsonObject, putAnswer);
        LocalChatServer& server = bed->server();
        // The two targets are alice2 and bob. Bob is silent already; alice2 must be too, so that
        // only the handlers decide what happens.
        ClientTestbed::quiesce(*alice2);
        const LocalChatServer::Handler open = server.handler("relay_open");
        const LocalChatServer::Handler put = server.handler("relay_put");
        // Counted per rid, because every target has its own and each must get the first answer
        // once.
        QHash<QString, int> opened;
        QStringList errorsSeen;
        QString blob;
        // Looks at the sender's record before answering, so the code left by the first answer is
        // caught at the next request, before success clears it. The blob is captured by reference,
        // as its id is known only after staging.
        server.setHandler("relay_open", [&](const QJsonObject& request, const QString&) {
            const QString stored = transferOf(*alice, blob).value("error").toString();
            if (!stored.isEmpty())
                errorsSeen.append(stored);
            // The old count is used: a target's first request finds 0 and gets the row's answer,
            // and later ones are told it is complete.
            const int seen = opened[request.value("rid").toString()]++;
            if (seen == 0)
                return first;
            return QJsonObject{{"ok", true}, {"next", 1}, {"complete", true}};
        });
        server.setHandler("relay_put", [putAnswer](const QJsonObject&, const QString&) { return putAnswer; });
        // The requests are counted below, so those of earlier rows have to go.
        server.clearReceived();
        const QString path = files.filePath("answers.png");
        QVERIFY(writeFileBytes(path, pictureBytes(2000, 8)));
        blob = alice->stageAttachment(false, bobUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QVERIFY2(eventually([&] {
                     // Either ending stops the wait. A wrong one is then named by the comparison
                     // of the status, without running into the time limit.
                     return QStringList({"complete", "failed"}).contains(transferOf(*alice, blob).value("status").toString());
                 }),
                 "the upload did not end");
        server.setHandler("relay_open", open);
        server.setHandler("relay_put", put);
        const QJsonObject record = transferOf(*alice, blob);
        QCOMPARE(record.value("status").toString(), status);
        // One chunk when complete. In the failed rows it stays 0, even where a put was sent, since
        // its answer was no valid progress.
        QCOMPARE(record.value("next").toInt(), status == "complete" ? 1 : 0);
        // A final error stays in the record. A passing one only has to have been seen by the
        // handler on the way, as "relay_busy" is at the second request, and a smooth run must have
        // shown none.
        if (failed)
            QCOMPARE(record.value("error").toString(), error);
        else if (!error.isEmpty())
            QVERIFY(errorsSeen.contains(error));
        else
            QVERIFY(errorsSeen.isEmpty());
        const QJsonArray targets = record.value("targets").toArray();
        QCOMPARE(targets.size(), 2);
        for (const QJsonValue& value : targets) {
            const QJsonObject target = value.toObject();
            QCOMPARE(target.value("failed").toBool(), failed);
            QCOMPARE(target.value("done").toBool(), !failed);
            // Every step for a target sent the box sealed at its first step.
            QStringList boxes;
            for (const LocalChatServer::Received& item : server.receivedFor("relay_open")) {
                if (item.request.value("rid") == target.value("rid"))
                    boxes.append(item.request.value("box").toString());
            }
            // Without this, a target with no request at all would pass the next comparison, as 0
            // equals 0.
            QVERIFY(!boxes.isEmpty());
            // The count equals the length only if every box is the one in the record. In the busy
            // row that means both requests for a target carried the same text.
            QCOMPARE(boxes.count(target.value("box").toString()), boxes.size());
            int sent = 0;
            for (const LocalChatServer::Received& item : server.receivedFor("relay_put"))
                sent += item.request.value("rid") == target.value("rid") ? 1 : 0;
            QCOMPARE(sent, puts);
        }
    }

    // The relay hands the receiver the chunk's text, index and digest as they were put,
    // padded, and nothing else of the sender's request.
    void relayServesChunksAsPut_data()
    {
        QTest::addColumn<bool>("padded");
        QTest::newRow("padded") << true;
        QTest::newRow("unpadded") << false;
    }

    void relayServesChunksAsPut()
    {
        QFETCH(bool, padded);
        // 100 plain bytes and 16 more, to fit the size given to "relay_open". 116 leaves a
        // remainder of 2 when divided by 3, so its base64 text ends in one "=" and the two rows
        // really differ: 156 characters against 155.
        const QByteArray sealed = documentBytes(116, padded ? 8 : 9);
        const QByteArray text = sealed.toBase64(padded ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals);
        const QString rid = QUuid::createUuid().toString(QUuid::Id128);
        // The calls follow a copy's normal course: Bob polls and is known to the relay, Alice
        // opens the copy, Bob acknowledges 0 and is ready, Alice puts the chunk and Bob gets it.
        // Each step needs the one before it.
        QVERIFY(ClientTestbed::run(*bob, {{"op", "relay_poll"}}).replied);
        QVERIFY(ClientTestbed::run(*alice, {{"op", "relay_open"}, {"rid", rid}, {"group", false}, {"scope", bobUid},
                                            {"epoch", 0}, {"to", bobUid}, {"targetKey", bob->devicePublicKey()},
                                            {"size", 100}, {"chunks", 1}, {"chunkBytes", 32768}, {"box", "x"}})
                    .replied);
        QVERIFY(ClientTestbed::run(*bob, {{"op", "relay_ack"}, {"rid", rid}, {"next", 0}}).replied);
        QVERIFY(ClientTestbed::run(*alice, {{"op", "relay_put"}, {"rid", rid}, {"index", 0},
                                            {"data", QString::fromLatin1(text)}, {"sha256", sha256Hex(sealed)},
                                            {"note", "not for the receiver"}})
                    .replied);
        const CallOutcome got = ClientTestbed::run(*bob, {{"op", "relay_get"}, {"rid", rid}, {"index", 0}});
        // Cancelled before the answer is checked, so a failed check does not leave the copy with
        // the relay.
        QVERIFY(ClientTestbed::run(*alice, {{"op", "relay_cancel"}, {"rid", rid}}).replied);
        QVERIFY(got.replied);
        // The whole reply is compared, so the sender's extra "note" would show up here. The text
        // is expected with its padding in both rows.
        QCOMPARE(got.reply, (QJsonObject{{"ok", true},
                                         {"index", 0},
                                         {"data", QString::fromLatin1(sealed.toBase64())},
                                         {"sha256", sha256Hex(sealed)}}));
    }

    // A copy cancelled while its "relay_open" was under way gets no chunk from the answer.
    void cancelledCopyGetsNoChunk()
    {
        LocalChatServer& server = bed->server();
        ClientTestbed::quiesce(*alice2);
        const LocalChatServer::Handler open = server.handler("relay_open");
        const LocalChatServer::Handler put = server.handler("relay_put");
        // Says that the receiver is ready, which would normally bring a chunk at once.
        server.setHandler("relay_open", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"next", 0}, {"ready", true}};
        });
        // A chunk sent by mistake would be accepted, so it could also turn the cancelled transfer
        // into a complete one.
        server.setHandler("relay_put", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"next", 1}, {"complete", true}};
        });
        server.clearReceived();
        // Held from before the staging, so that the cancel falls between the request and its
        // answer.
        server.holdReplies("relay_open");
        const QString path = files.filePath("cancelled.png");
        QVERIFY(writeFileBytes(path, pictureBytes(2000, 9)));
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        // One held request is enough: there are two targets, and the second may follow later.
        QVERIFY2(eventually([&] { return server.heldCount("relay_open") >= 1; }), "the copy was not offered");
        alice->cancelTransfer(blob);
        QCOMPARE(transferOf(*alice, blob).value("status").toString(), QString("cancelled"));
        server.releaseReplies("relay_open");
        // That no chunk was sent means something only when nothing is under way any more, so both
        // the pump and the open calls are waited for.
        QVERIFY2(eventually([&] { return !ChatClientProbe::pumpBusy(*alice) && ChatClientProbe::callsUnderWay(*alice) == 0; }),
                 "the sender did not come to rest");
        server.setHandler("relay_open", open);
        server.setHandler("relay_put", put);
        QVERIFY(server.receivedFor("relay_put").isEmpty());
        // The late answers must not bring the transfer back to life.
        QCOMPARE(transferOf(*alice, blob).value("status").toString(), QString("cancelled"));
    }

    // The sender repeats a put once after "chunk_order"; a second one for the same chunk fails the target.
    void chunkOrderTwiceFailsTheTarget()
    {
        LocalChatServer& server = bed->server();
        ClientTestbed::quiesce(*alice2);
        const LocalChatServer::Handler put = server.handler("relay_put");
        const LocalChatServer::Handler open = server.handler("relay_open");
        // The receiving side is ready at once, whatever bob does.
        server.setHandler("relay_open", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"next", 0}, {"ready", true}};
        });
        // Every put is refused alike, so the repeat cannot succeed either.
        server.setHandler("relay_put", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", false}, {"error", "chunk_order"}};
        });
        server.clearReceived();
        // The lambda is called on the spot to write the file and give its path. 9000 bytes are one
        // chunk, so all puts are for index 0.
        const QString blob = alice->stageAttachment(false, bobUid, [&] {
            const QString path = files.filePath("order.png");
            writeFileBytes(path, pictureBytes(9000, 7));
            return path;
        }(), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        // The result is left to the comparison below, which shows the status the transfer really
        // had.
        eventually([&] { return transferOf(*alice, blob).value("status").toString() == QLatin1String("failed"); });
        QCOMPARE(transferOf(*alice, blob).value("status").toString(), QString("failed"));
        server.setHandler("relay_put", put);
        server.setHandler("relay_open", open);
        const QJsonObject record = transferOf(*alice, blob);
        // The record names the sender's own verdict, not the relay's "chunk_order".
        QCOMPARE(record.value("error").toString(), QString("invalid_progress"));
        for (const QJsonValue& value : record.value("targets").toArray())
            QCOMPARE(value.toObject().value("failed"), QJsonValue(true));
        // Each target: the put and its one repeat, both for chunk 0.
        QHash<QString, QList<qint64>> puts;
        // Sorted by rid, since the requests for the two targets may be mixed. A put without an
        // index would show as -1.
        for (const LocalChatServer::Received& item : server.receivedFor("relay_put"))
            puts[item.request.value("rid").toString()].append(item.request.value("index").toInteger(-1));
        // Every target must have tried; one without a put would have no entry and be missed by the
        // loop below.
        QCOMPARE(puts.size(), record.value("targets").toArray().size());
        // Exactly two entries: one would mean no repeat, and three that the sender does not give
        // up. as_const keeps the loop from detaching the hash.
        for (const QList<qint64>& indices : std::as_const(puts))
            QCOMPARE(indices, (QList<qint64>{0, 0}));
    }
};

QTEST_MAIN(MediaRelayOffersTest)
#include "tst_mediarelayoffers.moc"
