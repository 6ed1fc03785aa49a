// How long a download of a 64 MiB relay copy takes: the pump's assemble job opens
// every sealed chunk of the received copy and commits the verified file.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <sodium.h>

namespace {

constexpr int slow = 300000;
// 256 KiB. The 64 MiB video divides evenly into 256 chunks, so there is no short last chunk.
constexpr qint64 chunkBytes = 262144;

} // namespace

class TransferOperationsBenchmark : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> bob;
    QTemporaryDir files;

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Local, so Alice is gone when setup ends. Bob alone is measured, and he needs her only as
        // a friend in his store.
        std::unique_ptr<ChatClient> alice;
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        // Stops Bob's polls so that they do not run alongside the measured download.
        QVERIFY(ClientTestbed::quiesce(*bob));
    }

    void cleanupTestCase() { bob.reset(); }

    void assembleRelayCopy()
    {
        const QByteArray video = documentBytes(64 * 1024 * 1024, 9);
        QByteArray key(32, '\0');
        randombytes_buf(key.data(), size_t(key.size()));
        const QString blob = QUuid::createUuid().toString(QUuid::Id128);
        // Nothing is sent: the test writes the received state by hand. Sealing reads the key and
        // chunk size from this manifest, and the stored message carries the same one, so opening
        // the copy uses matching values.
        const QJsonObject manifest{{"blob", blob},           {"relayOnly", true},
                                   {"chunkBytes", chunkBytes}, {"key", QString::fromLatin1(key.toBase64())},
                                   {"kind", "video"},        {"name", "film.mp4"},
                                   {"mime", "video/mp4"},    {"size", video.size()},
                                   {"thumbnail", ""},        {"sha256", sha256Hex(video)}};
        QVERIFY(validAttachmentManifest(manifest));
        QFile copy(bob->transferStagingPath(blob, false));
        QVERIFY(copy.open(QIODevice::WriteOnly));
        // Seals chunks 0 to 255 and writes them back to back in index order, as one received copy.
        for (qint64 i = 0; i * chunkBytes < video.size(); ++i) {
            bool ok = false;
            const QByteArray sealed = cryptAttachmentChunk(true, manifest, int(i), video.mid(i * chunkBytes, chunkBytes), ok);
            QVERIFY(ok);
            QCOMPARE(copy.write(sealed), sealed.size());
        }
        copy.close();

        const QString sender = bob->friends().first().toObject().value("uid").toString();
        QJsonObject store = ChatClientProbe::store(*bob);
        QJsonArray messages = store.value("messages").toArray();
        // downloadAttachment finds the attachment through a stored message, by sender and id, so
        // the hand-made copy needs this row as well as the file.
        messages.append(QJsonObject{{"from", sender}, {"to", ChatClientProbe::uid(*bob)}, {"id", "film-" + blob},
                                    {"text", "film.mp4"}, {"status", "received"}, {"seq", 1}, {"type", "video"},
                                    {"localMedia", true}, {"attachment", manifest}});
        store.insert("messages", messages);
        QVERIFY(bob->saveStore(store));

        const QString target = files.filePath(blob + ".mp4");
        // The body runs once, since a download that has completed is not the same work a second
        // time. The time covers everything from the call until the record shows "complete".
        QBENCHMARK_ONCE {
            QCOMPARE(bob->downloadAttachment(false, sender, "film-" + blob, target), blob);
            QTRY_COMPARE_WITH_TIMEOUT(transferOf(*bob, "local-" + blob).value("status").toString(), QString("complete"),
                                      slow);
        }
        // Size and digest are checked outside the timed block, so reading the file back is not
        // measured.
        QCOMPARE(QFileInfo(target).size(), video.size());
        QCOMPARE(sha256Hex(readAll(target)), sha256Hex(video));
    }
};

QTEST_MAIN(TransferOperationsBenchmark)
#include "tst_transferoperationsbenchmark.moc"
