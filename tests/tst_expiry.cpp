// The expiry sweep: disappearing messages, queued sends and deferred messages
// leave on time; transfers no message refers to go with their files; relay media
// vanish with their timer or their withdrawal on every side.
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/relaytesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds allowed to waits that depend on the server, the other client or the clock; a wait
// ends as soon as its condition holds.
constexpr int slow = 30000;

// A 32-character id made of one repeated character, so blobNo('1') is thirty-two ones. The sweep
// rows use it for relay ids as well as for blobs.
QString blobNo(char digit)
{
    return QString(32, QLatin1Char(digit));
}

// A manifest whose blob id follows from the digit. relayOnly turns the PDF file into a PNG image
// and sets the flag of the same name; size, hash and key do not depend on the arguments.
QJsonObject manifestOf(char digit, bool relayOnly = false)
{
    return QJsonObject{{"blob", blobNo(digit)}, {"name", relayOnly ? "p.png" : "notes.pdf"},
                       {"mime", relayOnly ? "image/png" : "application/pdf"}, {"size", 1000},
                       {"sha256", QString(64, 'e')}, {"key", QString::fromLatin1(QByteArray(32, 'k').toBase64())},
                       {"kind", relayOnly ? "image" : "file"}, {"chunkBytes", 32768}, {"relayOnly", relayOnly}};
}

} // namespace

// The first three tests send or offer media between two clients. The sweep rows and the failed
// save instead write a store by hand, call expireMessages on alice and look at what is left. The
// tests share both clients, so those that change the timer or the polling put it back at their
// end.
class ExpiryTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so it is destroyed after them, as members go in reverse order.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QTemporaryDir files;

    // "<digit>.download" or "<digit>.upload": the staging file of that blob.
    QString stagingOf(ChatClient& client, const QString& token)
    {
        // Turns a token into a path: "6.download" gives the download path of the blob of
        // thirty-two sixes, and a token ending in ".upload" the upload path. Only the first
        // character names the blob.
        return client.transferStagingPath(blobNo(token.at(0).toLatin1()), token.endsWith(".upload"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
    }

    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
    }

    // A picture sent with a 3-second timer vanishes on both sides, with its records and files.
    void timedPictureVanishesOnBothSides()
    {
        QVERIFY(alice->setConversationOption(false, bobUid, "expireSeconds", 3));
        const QString path = files.filePath("timed.png");
        QVERIFY(writeFileBytes(path, pictureBytes(20000, 1)));
        QJsonObject shownToBob;
        QJsonObject shownToAlice;
        // Captured by reference: both watchers are connected before the blob has an id and look
        // for the real one once stageAttachment has returned it.
        QString blob;
        // Watched from before the staging: on a slow machine the row may come and go between two looks.
        const auto conn = connect(bob.get(), &ChatClient::changed, this, [&] {
            const QJsonObject row = mediaRow(*bob, false, blob);
            if (!row.isEmpty())
                shownToBob = row;
        });
        const auto own = connect(alice.get(), &ChatClient::changed, this, [&] {
            const QJsonObject row = mediaRow(*alice, false, blob);
            if (!row.isEmpty() && shownToAlice.isEmpty())
                shownToAlice = row;
        });
        const qint64 sentAt = QDateTime::currentSecsSinceEpoch();
        blob = alice->stageAttachment(false, bobUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        const qint64 disappears = transferOf(*alice, blob).value("disappears").toInteger();
        // The deadline is set somewhere between the two clock readings. If staging starts at
        // second 100 and ends at 102, any value from 103 to 105 passes.
        QVERIFY(disappears >= sentAt + 3 && disappears <= QDateTime::currentSecsSinceEpoch() + 3);
        QTRY_VERIFY_WITH_TIMEOUT(!shownToAlice.isEmpty(), slow);
        disconnect(own);
        QCOMPARE(shownToAlice.value("disappears").toInteger(), disappears);

        // Gone on both sides once the time has come.
        QTRY_VERIFY_WITH_TIMEOUT(mediaRow(*alice, false, blob).isEmpty() && transferOf(*alice, blob).isEmpty(), slow);
        QVERIFY(QDateTime::currentSecsSinceEpoch() >= disappears);
        QVERIFY(!QFile::exists(alice->transferStagingPath(blob, true)));
        // Bob marked it removed, or, on a slow machine, the sender's cancel reached the relay
        // before Bob fetched it and he never had it.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The receipt must equal this one-member object exactly, so leftovers such as the
                // relay id or the manifest would fail the wait.
                const QJsonValue receipt = ChatClientProbe::store(*bob).value("mediaReceipts").toObject().value(blob);
                return receipt.isUndefined() || receipt.toObject() == QJsonObject({{"removed", true}});
            }(),
            slow);
        disconnect(conn);
        QVERIFY(mediaRow(*bob, false, blob).isEmpty());
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
        // Where bob saw it in time, it carried the sender's timer.
        if (!shownToBob.isEmpty())
            QCOMPARE(shownToBob.value("disappears").toInteger(), disappears);
        // Later tests send to bob without a timer, so the option goes back to 0.
        QVERIFY(alice->setConversationOption(false, bobUid, "expireSeconds", 0));
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().relayCopyCount(), 0, slow);
    }

    // A picture withdrawn before it reached bob is never shown to him; the sender drops its copy.
    void withdrawnPictureIsNeverShown()
    {
        // Bob must not fetch the picture by himself before the recall is in his store. His polling
        // is switched on again at the end.
        QVERIFY(ClientTestbed::quiesce(*bob));
        const QString path = files.filePath("withdrawn.png");
        QVERIFY(writeFileBytes(path, pictureBytes(20000, 2)));
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!mediaRow(*alice, false, blob).isEmpty(), slow);
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().relayCopyCount(), 1, slow);
        // A recall names the message and its sender, not the blob, so the message id is read from
        // alice's row.
        const QString id = mediaRow(*alice, false, blob).value("id").toString();
        const QJsonObject recall{{"kind", "private"}, {"from", aliceUid}, {"id", id}};

        // Bob learns of the recall before he polls the relay.
        QJsonObject bobStore = ChatClientProbe::store(*bob);
        // applyRecall edits the copy; the client takes it over with saveStore. The last argument
        // is the uid of the account whose store it is, bob here and alice further down.
        applyRecall(bobStore, recall, bobUid);
        QVERIFY(bob->saveStore(bobStore));
        // Stays true once a row was seen, so a picture that flashes up and goes again is caught
        // too.
        bool shown = false;
        const auto watch =
            connect(bob.get(), &ChatClient::changed, this, [&] { shown = shown || !mediaRow(*bob, false, blob).isEmpty(); });
        bed->server().clearReceived();
        bob->pollMedia();
        QTRY_COMPARE_WITH_TIMEOUT(ChatClientProbe::store(*bob).value("mediaReceipts").toObject().value(blob).toObject(),
                                  QJsonObject({{"removed", true}}), slow);
        // Bob has acknowledged nothing up to here, so the copy is still the sender's to take back,
        // as the count of 0 further down shows.
        QVERIFY(bed->server().receivedFor("relay_ack").isEmpty());
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));

        // The sender's sweep finds its medium withdrawn and stops relaying it.
        QJsonObject aliceStore = ChatClientProbe::store(*alice);
        applyRecall(aliceStore, recall, aliceUid);
        QVERIFY(alice->saveStore(aliceStore));
        // expireMessages is not called here: the wait relies on alice running her sweep by
        // herself.
        QTRY_VERIFY_WITH_TIMEOUT(transferOf(*alice, blob).isEmpty(), slow);
        QVERIFY(!QFile::exists(alice->transferStagingPath(blob, true)));
        QVERIFY(mediaRow(*alice, false, blob).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().relayCopyCount(), 0, slow);
        disconnect(watch);
        QVERIFY(!shown);
        ChatClientProbe::setPolling(*bob, true);
    }

    // An offer past its time is recorded as removed, never fetched.
    void offerPastItsTimeIsNotFetched()
    {
        QVERIFY(ClientTestbed::quiesce(*bob));
        const HandMadeMedium medium = handMadeMedium(pictureBytes(3000, 3));
        const QString blob = medium.manifest.value("blob").toString();
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 1;
        bed->server().clearReceived();
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0, {{"disappears", past}});
        // The offer is handed over directly and the receipt read on the next line, so the refusal
        // has to be recorded before receiveMedia returns.
        bob->receiveMedia(offer);
        QCOMPARE(ChatClientProbe::store(*bob).value("mediaReceipts").toObject().value(blob).toObject(),
                 QJsonObject({{"removed", true}}));
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
        // A reception of an earlier test may still wait out a "relay_wait"; this one never began.
        QVERIFY(!ChatClientProbe::receivingRelays(*bob).contains(offer.value("rid").toString()));
        ChatClientProbe::setPolling(*bob, true);
    }

    void sweep_data()
    {
        // Read once for the whole table, before any row runs. Rows due at now or now - 1 stay due
        // however long the earlier rows take; the ones that must stay have a minute or ten in
        // hand.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QTest::addColumn<QJsonObject>("staged");
        // The test reads the lists as messages, groupMessages, deferred, outbox, groupOutbox, so a
        // deferred id comes before a queued one.
        QTest::addColumn<QStringList>("kept");            // ids left in every list, in list order
        QTest::addColumn<QStringList>("keptTransfers");
        QTest::addColumn<QStringList>("goneFiles");
        QTest::addColumn<QStringList>("keptFiles");
        QTest::addColumn<QJsonObject>("receipts");
        QTest::addColumn<QStringList>("cancelled");       // rids whose relay stops
        // True asks for at least one changed signal from the sweep, false for none.
        QTest::addColumn<bool>("writes");

        // A deadline equal to the current second is already due, so "a" goes. Zero, a negative
        // number and a missing field mean no timer.
        QTest::newRow("disappears now, zero, negative, absent")
            << QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", "a"}, {"disappears", now}},
                                                   QJsonObject{{"id", "b"}, {"disappears", 0}},
                                                   QJsonObject{{"id", "c"}, {"disappears", -5}},
                                                   QJsonObject{{"id", "d"}}}}}
            << QStringList{"b", "c", "d"} << QStringList() << QStringList() << QStringList() << QJsonObject()
            << QStringList() << true;
        // A blobExpires in the past removes the whole row, even with text in it and without a
        // disappears of its own.
        QTest::newRow("attachment dropped by the server, no timer")
            << QJsonObject{{"groupMessages", QJsonArray{QJsonObject{{"id", "a"}, {"text", "x"}, {"blobExpires", now - 1}},
                                                        QJsonObject{{"id", "b"}, {"blobExpires", now + 600}}}}}
            << QStringList{"b"} << QStringList() << QStringList() << QStringList() << QJsonObject() << QStringList()
            << true;
        // Queued and deferred entries follow the same deadline as shown ones. "o2" has none and
        // "d2" has a minute left; the result starts with "d2" because deferred is read first.
        QTest::newRow("queued sends and deferred messages")
            << QJsonObject{{"outbox", QJsonArray{QJsonObject{{"id", "o1"}, {"disappears", now - 1}}, QJsonObject{{"id", "o2"}}}},
                           {"groupOutbox", QJsonArray{QJsonObject{{"id", "g1"}, {"disappears", now - 1}}}},
                           {"deferred", QJsonArray{QJsonObject{{"id", "d1"}, {"disappears", now - 1}},
                                                   QJsonObject{{"id", "d2"}, {"disappears", now + 60}}}}}
            << QStringList{"d2", "o2"} << QStringList() << QStringList() << QStringList() << QJsonObject()
            << QStringList() << true;
        // No message names any of the three. The download and the upload in phase publication go
        // with their files, while the upload still in phase put is left alone.
        QTest::newRow("transfers no message refers to")
            << QJsonObject{{"transfers", QJsonObject{
                               {blobNo('1'), QJsonObject{{"direction", "download"}, {"manifest", manifestOf('1')}}},
                               {blobNo('2'), QJsonObject{{"direction", "upload"}, {"phase", "publication"},
                                                         {"manifest", manifestOf('2')}}},
                               {blobNo('3'), QJsonObject{{"direction", "upload"}, {"phase", "put"},
                                                         {"manifest", manifestOf('3')}}}}}}
            << QStringList() << QStringList{blobNo('3')} << QStringList{"1.download", "2.upload"}
            << QStringList{"3.upload"} << QJsonObject() << QStringList() << true;
        // A message in the list that carries the manifest keeps the transfer of that blob,
        // complete or failed. Nothing changes, so nothing is announced.
        QTest::newRow("downloads of kept messages stay")
            << QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", "m4"}, {"attachment", manifestOf('4')}},
                                                   QJsonObject{{"id", "m5"}, {"attachment", manifestOf('5')}}}},
                           {"transfers", QJsonObject{
                               {blobNo('4'), QJsonObject{{"direction", "download"}, {"status", "complete"},
                                                         {"manifest", manifestOf('4')}}},
                               {blobNo('5'), QJsonObject{{"direction", "download"}, {"status", "failed"},
                                                         {"manifest", manifestOf('5')}}}}}}
            << QStringList{"m4", "m5"} << QStringList{blobNo('4'), blobNo('5')} << QStringList()
            << QStringList{"4.download"} << QJsonObject() << QStringList() << false;
        // The record's key is "local-" plus the blob, yet the file checked is at the blob's plain
        // download path. The record goes because no message refers to it; the file has to stay
        // because it is the relay copy.
        QTest::newRow("a relay medium's saving keeps the relay copy")
            << QJsonObject{{"transfers", QJsonObject{{"local-" + blobNo('6'),
                                                      QJsonObject{{"direction", "download"}, {"manifest", manifestOf('6', true)}}}}}}
            << QStringList() << QStringList() << QStringList() << QStringList{"6.download"} << QJsonObject()
            << QStringList() << true;
        QTest::newRow("nothing due")
            << QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", "s"}, {"disappears", now + 600}}}},
                           {"transfers", QJsonObject{{blobNo('7'), QJsonObject{{"direction", "upload"}, {"phase", "put"},
                                                                               {"manifest", manifestOf('7')}}}}}}
            << QStringList{"s"} << QStringList{blobNo('7')} << QStringList() << QStringList() << QJsonObject()
            << QStringList() << false;
        // One expired row takes the upload, the saving under "local-" and both files with it. The
        // relay is cancelled for each target, including the one already done and the one that
        // failed.
        QTest::newRow("own relay medium past its timer")
            << QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", "lm"}, {"from", "me"}, {"localMedia", true},
                                                               {"disappears", now - 1}, {"attachment", manifestOf('8', true)}}}},
                           {"transfers", QJsonObject{
                               {blobNo('8'), QJsonObject{{"direction", "upload"}, {"phase", "relay"},
                                                         {"manifest", manifestOf('8', true)},
                                                         {"targets", QJsonArray{QJsonObject{{"rid", blobNo('a')}, {"done", true}},
                                                                                QJsonObject{{"rid", blobNo('b')}},
                                                                                QJsonObject{{"rid", blobNo('d')}, {"failed", true}}}}}},
                               {"local-" + blobNo('8'), QJsonObject{{"direction", "download"},
                                                                    {"manifest", manifestOf('8', true)}}}}}}
            << QStringList() << QStringList() << QStringList{"8.upload", "8.download"} << QStringList()
            << QJsonObject() << QStringList{blobNo('a'), blobNo('b'), blobNo('d')} << true;
        // The message row is kept as retracted, but its medium goes: the file is deleted and the
        // receipt shrinks from the full reception record to just removed. The client is the
        // receiver here, so no relay_cancel is expected.
        QTest::newRow("received relay medium withdrawn")
            << QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", "w"}, {"from", "2002"}, {"status", "retracted"}}}},
                           {"withdrawn", QJsonObject{{recallKey("private", "2002", "w"), true}}},
                           {"mediaReceipts", QJsonObject{{blobNo('9'), QJsonObject{
                               {"rid", blobNo('c')}, {"from", "2002"}, {"id", "w"}, {"group", false},
                               {"scope", "me"}, {"manifest", manifestOf('9', true)}}}}}}
            << QStringList{"w"} << QStringList() << QStringList{"9.download"} << QStringList()
            << QJsonObject{{blobNo('9'), QJsonObject{{"removed", true}}}} << QStringList() << true;
        // The sender's copy went before it arrived: the reception never ends in a row.
        const auto onItsWay = [&](qint64 disappears) {
            // A reception with its own deadline and no message row: "t" is in none of the staged
            // lists, so the sweep can learn the time from the receipt alone.
            return QJsonObject{{"rid", blobNo('e')}, {"from", "2002"}, {"id", "t"}, {"group", false}, {"scope", "me"},
                               {"manifest", manifestOf('5', true)}, {"disappears", disappears}};
        };
        QTest::newRow("timed medium still on its way, due")
            << QJsonObject{{"mediaReceipts", QJsonObject{{blobNo('5'), onItsWay(now - 1)}}}}
            << QStringList() << QStringList() << QStringList{"5.download"} << QStringList()
            << QJsonObject{{blobNo('5'), QJsonObject{{"removed", true}}}} << QStringList() << true;
        QTest::newRow("timed medium still on its way, not due")
            << QJsonObject{{"mediaReceipts", QJsonObject{{blobNo('5'), onItsWay(now + 600)}}}}
            << QStringList() << QStringList() << QStringList() << QStringList{"5.download"}
            << QJsonObject{{blobNo('5'), onItsWay(now + 600)}} << QStringList() << false;
    }

    void sweep()
    {
        QFETCH(QJsonObject, staged);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, keptTransfers);
        QFETCH(QStringList, goneFiles);
        QFETCH(QStringList, keptFiles);
        QFETCH(QJsonObject, receipts);
        QFETCH(QStringList, cancelled);
        QFETCH(bool, writes);
        // The checks below need alice to be still: a poll or sweep of her own in between could
        // change the store or add a changed signal.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QJsonObject store = ChatClientProbe::store(*alice);
        // Starts from alice's real store so that her account data stays, but empties the parts the
        // sweep looks at; otherwise rows from an earlier test would show up in the result.
        for (const char* key : {"messages", "groupMessages", "deferred", "outbox", "groupOutbox"})
            store.insert(QLatin1String(key), QJsonArray());
        for (const char* key : {"transfers", "mediaReceipts", "withdrawn"})
            store.insert(QLatin1String(key), QJsonObject());
        for (auto it = staged.begin(); it != staged.end(); ++it)
            store.insert(it.key(), it.value());
        QVERIFY(alice->saveStore(store));
        for (const QString& file : goneFiles + keptFiles)
            QVERIFY(writeFileBytes(stagingOf(*alice, file), "sealed"));
        bed->server().clearReceived();
        // Made after saveStore, so a signal caused by the staging itself is not counted.
        QSignalSpy changed(alice.get(), &ChatClient::changed);

        // Store, files and signal are checked right after this call with no wait, so that part of
        // the sweep has to be done when it returns.
        alice->expireMessages();
        const QJsonObject after = ChatClientProbe::store(*alice);
        QStringList left;
        for (const char* key : {"messages", "groupMessages", "deferred", "outbox", "groupOutbox"}) {
            for (const QJsonValue& value : after.value(QLatin1String(key)).toArray())
                left.append(value.toObject().value("id").toString());
        }
        QCOMPARE(left, kept);
        QCOMPARE(after.value("transfers").toObject().keys(), keptTransfers);
        for (const QString& file : goneFiles)
            QVERIFY2(!QFile::exists(stagingOf(*alice, file)), qPrintable(file));
        for (const QString& file : keptFiles) {
            QVERIFY2(QFile::exists(stagingOf(*alice, file)), qPrintable(file));
            QFile::remove(stagingOf(*alice, file));
        }
        QCOMPARE(after.value("mediaReceipts").toObject(), receipts);
        // A sweep that removes nothing must not signal, or listeners would refresh for no reason.
        QCOMPARE(!changed.isEmpty(), writes);
        QStringList stopped;
        // The cancels may reach the server after the sweep has returned, hence the wait; with none
        // expected the comparison holds at once.
        QTRY_COMPARE(bed->server().receivedFor("relay_cancel").size(), cancelled.size());
        for (const LocalChatServer::Received& item : bed->server().receivedFor("relay_cancel"))
            stopped.append(item.request.value("rid").toString());
        // Each request goes on its own connection: the server may see them in any order.
        stopped.sort();
        cancelled.sort();
        QCOMPARE(stopped, cancelled);
        ChatClientProbe::setPolling(*alice, true);
    }

    // A save that fails keeps the records, so every file they name stays too.
    void failedSaveKeepsEveryFile()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(ClientTestbed::quiesce(*alice));
        QJsonObject store = ChatClientProbe::store(*alice);
        // An expired own medium and two transfers without a message: each is something the sweep
        // would remove, with its file, if it could save.
        store.insert("messages", QJsonArray{QJsonObject{{"id", "lm"}, {"from", "me"}, {"localMedia", true},
                                                        {"disappears", now - 1},
                                                        {"attachment", manifestOf('8', true)}}});
        store.insert("transfers",
                     QJsonObject{{blobNo('1'), QJsonObject{{"direction", "download"}, {"manifest", manifestOf('1')}}},
                                 {blobNo('2'), QJsonObject{{"direction", "upload"}, {"phase", "publication"},
                                                           {"manifest", manifestOf('2')}}},
                                 {blobNo('8'), QJsonObject{{"direction", "upload"}, {"phase", "relay"},
                                                           {"manifest", manifestOf('8', true)}}}});
        QVERIFY(alice->saveStore(store));
        const QStringList staged{"1.download", "2.upload", "8.upload"};
        for (const QString& file : staged)
            QVERIFY(writeFileBytes(stagingOf(*alice, file), "sealed"));

        // A folder where the store file belongs: the write fails, the staging paths stay as they were.
        const QString storePath = ChatClientProbe::storePath(*alice);
        QVERIFY(QFile::rename(storePath, storePath + ".aside"));
        QVERIFY(QDir().mkdir(storePath));
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->expireMessages();
        // The real store file goes back before any check, so a failing check does not leave the
        // client without it. rmdir succeeds on an empty folder alone, so the sweep cannot have
        // left a partial file inside either.
        QVERIFY(QDir().rmdir(storePath));
        QVERIFY(QFile::rename(storePath + ".aside", storePath));
        QCOMPARE(failed.size(), 1);
        // The store held by the client is unchanged as well: the sweep must not drop records in
        // memory that are still on disk.
        QCOMPARE(ChatClientProbe::store(*alice), store);
        for (const QString& file : staged)
            QVERIFY2(QFile::exists(stagingOf(*alice, file)), qPrintable(file));

        // The next sweep that saves takes them all.
        alice->expireMessages();
        // The save works again, and the records kept above are what lets the sweep find these
        // files a second time.
        for (const QString& file : staged)
            QVERIFY2(!QFile::exists(stagingOf(*alice, file)), qPrintable(file));
        QVERIFY(ChatClientProbe::store(*alice).value("transfers").toObject().isEmpty());
        ChatClientProbe::setPolling(*alice, true);
    }
};

QTEST_MAIN(ExpiryTest)
#include "tst_expiry.moc"
