// How long the media relay takes: a 64 MiB video (8 MiB under the sanitizers) streamed from one device to
// another through "relay_open", "relay_put", "relay_poll" and "relay_get", beside
// sealing the same file as the staging job does, and the receiver's whole-file
// verification of it.
#include "core/chatclient.h"
#include "support/benchmarktiming.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/relaytesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds for each wait; a whole video has to pass within one of them.
constexpr int slow = 300000;
// The video: 64 MiB, or 8 MiB in the slower sanitizer build.
constexpr qint64 videoMiB = sanitizedBuild ? 8 : 64;
// 256 KiB, so 64 MiB makes 256 chunks and 8 MiB makes 32. It has to equal the chunk size the
// client picks for a video, or the size check on Bob's file fails.
constexpr qint64 relayChunkBytes = 262144;

bool verified(ChatClient& client, const QString& blob)
{
    return ChatClientProbe::store(client).value("verifiedMedia").toObject().value(blob).toBool();
}

// Seals the file into a staging copy chunk by chunk, with the plain hash and the
// digest of the sealed chunks, as staging an upload does.
bool sealFile(const QString& path, const QString& target)
{
    // QSaveFile writes to a temporary file and puts it in place only on commit(), so the early
    // returns below leave no half-sealed target behind.
    QFile source(path);
    QSaveFile sealed(target);
    if (!source.open(QIODevice::ReadOnly) || !sealed.open(QIODevice::WriteOnly))
        return false;
    // The key and blob id are fixed because the sealed copy is only timed and is not opened again.
    const QJsonObject manifest{{"key", QString::fromLatin1(QByteArray(32, '\x5a').toBase64())},
                               {"blob", QString(32, QLatin1Char('b'))},
                               {"size", source.size()},
                               {"chunkBytes", 262144}};
    QCryptographicHash plainHash(QCryptographicHash::Sha256);
    QCryptographicHash digestHash(QCryptographicHash::Sha256);
    const qint64 chunks = attachmentChunkCount(source.size(), 262144);
    for (qint64 i = 0; i < chunks; ++i) {
        QByteArray input = source.read(262144);
        bool ok = false;
        const QByteArray output = cryptAttachmentChunk(true, manifest, int(i), input, ok);
        // A short write counts as a failure, just as a chunk that could not be sealed does.
        if (!ok || sealed.write(output) != output.size())
            return false;
        // One hash runs over the plain bytes, the other over the 32-byte hashes of the sealed
        // chunks: for 256 chunks it takes in 8192 bytes.
        plainHash.addData(input);
        digestHash.addData(QCryptographicHash::hash(output, QCryptographicHash::Sha256));
        // The plain bytes are overwritten only after they have been sealed and hashed, and that
        // work is part of the measured time.
        input.fill('\0');
    }
    // Taking the results finishes both hashes inside the timed call, and commit() comes last so
    // that the file appears only when all else held.
    return !plainHash.result().isEmpty() && !digestHash.result().isEmpty() && sealed.commit();
}

} // namespace

// The second benchmark works on the blob and the staging file that the first one leaves with Bob,
// so the slots depend on their order.
class MediaRelayBenchmark : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString blob;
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
        QVERIFY(ClientTestbed::pollOnce(*bob));
    }

    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
    }

    void videoThroughTheRelay()
    {
        // The product fits an int: 64 MiB is 67108864 bytes. It is also a whole number of chunks,
        // which the size check below needs.
        const QByteArray video = documentBytes(int(videoMiB * 1024 * 1024), 3);
        const QString path = files.filePath("film.mp4");
        QVERIFY(writeFileBytes(path, video));
        QElapsedTimer sealing;
        sealing.start();
        QVERIFY(sealFile(path, files.filePath("film.sealed")));
        const qint64 sealingNs = sealing.nsecsElapsed();
        QElapsedTimer relay;
        relay.start();
        // The body runs once only, since every run would stage a new blob. The timer around it
        // gives the test a figure of its own for the ratio.
        QBENCHMARK_ONCE {
            blob = alice->stageAttachment(false, bobUid, path, "video", {}, {});
            QVERIFY(!blob.isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(verified(*bob, blob), slow);
            QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
        }
        const qint64 relayNs = relay.nsecsElapsed();
        qInfo("%lld MiB video: through the relay %.0f ms, sealing the same file %.0f ms, ratio %.1f", videoMiB,
              relayNs / 1e6, sealingNs / 1e6, double(relayNs) / double(sealingNs));
        QCOMPARE(transferOf(*alice, blob).value("manifest").toObject().value("kind").toString(), QString("video"));
        // Each sealed chunk is 16 bytes longer than its plain one: 67108864 + 16 * 256 = 67112960
        // bytes for 64 MiB. The division would miss a shorter last chunk, but there is none.
        QCOMPARE(QFileInfo(bob->transferStagingPath(blob, false)).size(),
                 video.size() + 16 * (video.size() / relayChunkBytes));
    }

    void verificationOfTheVideo()
    {
        QVERIFY(!blob.isEmpty());
        // Bob must not poll while his store is read, changed and saved, or the two could overwrite
        // each other.
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Bob forgets he checked it; the complete file is there and is checked again from its start.
        QJsonObject store = ChatClientProbe::store(*bob);
        // Taken before the receipt is removed, because the offer below needs the manifest in it.
        const QJsonObject receipt = store.value("mediaReceipts").toObject().value(blob).toObject();
        QJsonObject receipts = store.value("mediaReceipts").toObject();
        receipts.remove(blob);
        store.insert("mediaReceipts", receipts);
        store.insert("verifiedMedia", QJsonObject());
        store.insert("messages", QJsonArray());
        QVERIFY(bob->saveStore(store));
        HandMadeMedium medium;
        // Only the manifest and chunk count are filled in. The sealed bytes are on Bob's disk
        // already, so none have to be sent.
        medium.manifest = receipt.value("manifest").toObject();
        medium.chunks = videoMiB * 1024 * 1024 / relayChunkBytes;
        const QJsonObject offer = handMadeOffer(*alice, *bob, medium, false, bobUid, 0);
        QBENCHMARK_ONCE {
            bob->receiveMedia(offer);
            QTRY_VERIFY_WITH_TIMEOUT(verified(*bob, blob), slow);
        }
    }
};

QTEST_MAIN(MediaRelayBenchmark)
#include "tst_mediarelaybenchmark.moc"
