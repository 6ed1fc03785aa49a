// How long the transfer pump takes: sealing a large file into its staging file,
// and a document's way up to the blob store and down again.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TransfersBenchmark : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QTemporaryDir files;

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

    // A 64 MiB file is relay-only: the job seals it and stops before the relay.
    void stagingJobSeals64MiB()
    {
        const QString path = files.filePath("film.bin");
        QVERIFY(writeFileBytes(path, documentBytes(64 * 1024 * 1024)));
        QBENCHMARK {
            QSignalSpy staged(alice.get(), &ChatClient::attachmentStaged);
            const QString blob = alice->stageAttachment(false, aliceUid, path, "file", {}, {});
            QVERIFY(!blob.isEmpty());
            QVERIFY(staged.wait(120000));
            QCOMPARE(transferOf(*alice, blob).value("phase").toString(), QString("relay"));
            QFile::remove(alice->transferStagingPath(blob, true));
        }
    }

    // Up through the blob protocol, published, and down again into a verified file.
    void blobRoundTrip()
    {
        const QByteArray original = documentBytes(4500000);
        const QString path = files.filePath("report.pdf");
        QVERIFY(writeFileBytes(path, original));
        const QString target = files.filePath("received.pdf");
        QBENCHMARK {
            const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, {});
            QVERIFY(!blob.isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), 60000);
            const QString id = transferOf(*alice, blob).value("id").toString();
            QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(false, aliceUid, id).isEmpty(), 60000);
            const QString key = startDownload(*bob, false, aliceUid, id, target);
            QTRY_COMPARE_WITH_TIMEOUT(transferOf(*bob, key).value("status").toString(), QString("complete"), 60000);
        }
        QCOMPARE(readAll(target), original);
    }
};

QTEST_MAIN(TransfersBenchmark)
#include "tst_transfersbenchmark.moc"
