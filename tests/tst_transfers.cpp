// Attachments end to end over TLS: real clients stage, seal, upload, publish,
// receive and download files through the local server's blob store.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds, as an upper limit for each wait. The polling ends as soon as the condition is met.
constexpr int slow = 30000;

// Keeps the order of the given list and its repeats, so a test can compare the exact sequence of
// chunks, resends included. A request without an index shows up as -1.
QList<qint64> indicesOf(const QList<LocalChatServer::Received>& requests, const QString& blob)
{
    QList<qint64> indices;
    for (const LocalChatServer::Received& item : requests) {
        if (item.request.value("blob").toString() == blob)
            indices.append(item.request.value("index").toInteger(-1));
    }
    return indices;
}

// The server is shared by all tests of this class and its log holds their requests together, so
// counts make sense only per blob.
QList<LocalChatServer::Received> requestsFor(LocalChatServer& server, const QString& op, const QString& blob)
{
    QList<LocalChatServer::Received> matching;
    for (const LocalChatServer::Received& item : server.receivedFor(op)) {
        if (item.request.value("blob").toString() == blob)
            matching.append(item);
    }
    return matching;
}

} // namespace

class TransfersTest : public QObject {
    Q_OBJECT

private:
    // Comes before the clients so that it is destroyed after them.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString gid;
    QTemporaryDir files;

    // An empty string tells the caller that the file could not be written.
    QString fileWith(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        return writeFileBytes(path, bytes) ? path : QString();
    }

    // Stages a file and waits until its upload is published and complete; the blob id.
    QString sendFile(ChatClient& sender, bool group, const QString& scope, const QString& path)
    {
        // Empty if the client refuses the file or the upload does not complete in time. A failed
        // transfer is not recognised early: it uses up the whole wait, because only "complete"
        // ends it.
        const QString blob = sender.stageAttachment(group, scope, path, "file", {}, QString());
        if (blob.isEmpty())
            return {};
        if (!QTest::qWaitFor([&] { return transferOf(sender, blob).value("status").toString() == "complete"; }, slow))
            return {};
        return blob;
    }

    // Waits until the receiver can look the message up, then downloads it; the final record.
    QJsonObject receive(ChatClient& receiver, bool group, const QString& from, const QString& id, const QString& target)
    {
        // The download is started from the message, so the message has to be there first. An empty
        // record means that it never arrived.
        if (!QTest::qWaitFor([&] { return !receiver.findAttachmentMessage(group, from, id).isEmpty(); }, slow))
            return {};
        // The record is looked up under the key that startDownload() returns, which need not be
        // the blob id: a sender's own medium uses a "local-" key.
        const QString key = startDownload(receiver, group, from, id, target);
        (void)QTest::qWaitFor([&] {
            // Both final states end the wait, so tests that expect a failure can use this as well
            // and read error, phase and next from the record.
            const QString status = transferOf(receiver, key).value("status").toString();
            return status == "complete" || status == "failed";
        }, slow);
        return transferOf(receiver, key);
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
        // Alice builds the group and Bob joins as a plain member. The group document test depends
        // on this difference.
        gid = buildGroup(*alice, "Files", {bob.get()});
        QVERIFY(!gid.isEmpty());
    }

    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
    }

    void privateDocumentTravelsThroughTheBlobStore()
    {
        const QByteArray original = documentBytes(3000000);
        const QString path = fileWith("report.pdf", original);
        // Connected before staging starts, so the signal cannot be missed.
        QSignalSpy staged(alice.get(), &ChatClient::attachmentStaged);
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, QString());
        QVERIFY(isBlobId(blob));
        // Read before the event loop runs again, so the record still shows the state in which it
        // was queued.
        const QJsonObject queued = transferOf(*alice, blob);
        QCOMPARE(queued.value("phase").toString(), QString("stage"));
        // 3000000 bytes in chunks of 262144 make 12: eleven full ones hold 2883584 bytes and the
        // last one holds 116416. The smaller files in these tests use chunks of 32768.
        QCOMPARE(queued.value("manifest").toObject().value("chunkBytes").toInt(), 262144);
        QCOMPARE(queued.value("manifest").toObject().value("relayOnly"), QJsonValue(false));
        QVERIFY(!queued.contains("targets"));
        const QString stagedKey = queued.value("manifest").toObject().value("key").toString();
        const QString id = queued.value("id").toString();

        QTRY_COMPARE_WITH_TIMEOUT(staged.size(), 1, slow);
        QCOMPARE(staged.first().first().toString(), blob);
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
        const QJsonObject done = transferOf(*alice, blob);
        const QJsonObject manifest = done.value("manifest").toObject();
        QCOMPARE(manifest.value("sha256").toString(), sha256Hex(original));
        // The key in the queued record is provisional: the finished manifest holds another one.
        // Code that needs the key must not take it from a record still in the "stage" phase.
        QVERIFY(manifest.value("key").toString() != stagedKey);
        // A completed upload drops both the path of the original and the sealed copy, so neither
        // can be relied on afterwards.
        QVERIFY(!done.contains("source"));
        QVERIFY(!QFile::exists(alice->transferStagingPath(blob, true)));

        // What the server saw: one begin, twelve puts in the envelope form, the digest, the publication.
        const QList<LocalChatServer::Received> begins = requestsFor(bed->server(), "blob_begin", blob);
        QCOMPARE(begins.size(), 1);
        const QJsonObject begin = begins.first().request;
        QCOMPARE(begin.value("storage").toString(), QString("file-v2"));
        QCOMPARE(begin.value("plainBytes").toInteger(), 3000000);
        QCOMPARE(begin.value("chunks").toInteger(), 12);
        // Sealing adds 16 bytes to each chunk, so the server is told 3000192 bytes for 3000000
        // bytes of content.
        QCOMPARE(begin.value("size").toInteger(), 3000000 + 16 * 12);
        QCOMPARE(begin.value("id").toString(), id);
        const QList<LocalChatServer::Received> puts = requestsFor(bed->server(), "blob_put", blob);
        // In order and without repeats: no chunk had to be sent twice.
        QCOMPARE(indicesOf(puts, blob), (QList<qint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        for (const LocalChatServer::Received& put : puts)
            QVERIFY(put.envelope);
        QCOMPARE(requestsFor(bed->server(), "blob_finish", blob).first().request.value("digest"), done.value("digest"));
        const LocalChatServer::Blob* stored = bed->server().blob(blob);
        QVERIFY(stored && stored->finished);
        QCOMPARE(requestsFor(bed->server(), "send", blob).size(), 1);

        // Bob sees the public form and downloads the original.
        QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(false, aliceUid, id).isEmpty(), slow);
        // The row from messages() leaves the key out. Tests that have to seal chunks take the
        // manifest from findAttachmentMessage() instead.
        const QJsonObject shown = rowWithText(bob->messages(), "report.pdf").value("attachment").toObject();
        QCOMPARE(shown.value("blob").toString(), blob);
        QVERIFY(!shown.contains("key"));
        const QString target = files.filePath("bob-report.pdf");
        const QJsonObject download = receive(*bob, false, aliceUid, id, target);
        QCOMPARE(download.value("status").toString(), QString("complete"));
        QCOMPARE(readAll(target), original);
        // The downloaded file is readable and writable by its owner alone.
        QCOMPARE(modeOf(target), 0600);
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
    }

    void groupDocumentNeedsMemberFiles()
    {
        const QByteArray original = documentBytes(100000, 3);
        const QString path = fileWith("minutes.pdf", original);
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        // Refused on the client before any transfer exists: the blob id is empty and the reason
        // arrives through failed().
        QVERIFY(bob->stageAttachment(true, gid, path, "file", {}, QString()).isEmpty());
        QVERIFY(reported(failed, "当前会话不可发送附件。"));
        // The server holds plain members to the same rule.
        const CallOutcome direct = ClientTestbed::run(
            *bob, {{"op", "blob_begin"}, {"blob", QString(32, 'b')}, {"storage", "file-v2"}, {"plainBytes", 10},
                   {"chunkBytes", 32768}, {"group", true}, {"scope", gid}, {"id", "x"}, {"chunks", 1}, {"size", 26}});
        QCOMPARE(direct.code, QString("forbidden"));

        const QString blob = sendFile(*alice, true, gid, path);
        QVERIFY(!blob.isEmpty());
        const QString id = transferOf(*alice, blob).value("id").toString();
        QCOMPARE(requestsFor(bed->server(), "group_send", blob).size(), 1);
        const QString target = files.filePath("bob-minutes.pdf");
        QCOMPARE(receive(*bob, true, aliceUid, id, target).value("status").toString(), QString("complete"));
        QCOMPARE(readAll(target), original);
    }

    void transientPutErrorResumesAtBegin()
    {
        const QString path = fileWith("draft.pdf", documentBytes(100000, 4));
        // With the reply to chunk 0 held back, the upload stops at a known point: the server has
        // that chunk and the client is still waiting.
        bed->server().holdReplies("blob_put");
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, QString());
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().heldCount("blob_put"), 1, slow);
        LocalChatServer::Fault busy;
        busy.error = "storage_error";
        busy.uid = aliceUid;
        // Set while chunk 0 is waiting for its reply, so it hits the put of chunk 1. Set any
        // earlier, it would refuse chunk 0 and there would be nothing to resume from.
        bed->server().injectFault("blob_put", busy);
        bed->server().releaseReplies("blob_put");

        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("paused"), slow);
        const QJsonObject paused = transferOf(*alice, blob);
        // A "storage_error" pauses the transfer instead of failing it, and moves it back to
        // "begin", so that the server can say which chunks it already has.
        QCOMPARE(paused.value("phase").toString(), QString("begin"));
        QCOMPARE(paused.value("error").toString(), QString("storage_error"));
        QCOMPARE(requestsFor(bed->server(), "blob_begin", blob).size(), 1);

        // Nothing in the test restarts it: the paused upload continues by itself.
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
        QCOMPARE(requestsFor(bed->server(), "blob_begin", blob).size(), 2);
        // Chunk 0 was stored before the failure: the second begin resumes at chunk 1.
        QCOMPARE(indicesOf(bed->server().receivedFor("blob_put"), blob), (QList<qint64>{0, 1, 1, 2, 3}));
    }

    void fullBlobStorePausesTheUpload()
    {
        // With no room at all, even a 2000 byte file is refused at "begin", before a chunk is
        // sent.
        bed->server().setBlobQuota(0);
        const QString blob = alice->stageAttachment(false, bobUid, fileWith("big.pdf", documentBytes(2000, 2)), "file",
                                                    {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("error").toString(), QString("storage_error"), slow);
        QCOMPARE(transferOf(*alice, blob).value("status").toString(), QString("paused"));
        QCOMPARE(transferOf(*alice, blob).value("phase").toString(), QString("begin"));
        // Makes room for the waiting upload, and for the tests that follow on the same server.
        bed->server().setBlobQuota(64 * 1024 * 1024);
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
    }

    void damagedChunksFailIntegrity()
    {
        const QByteArray original = documentBytes(40000, 5);
        const QString blob = sendFile(*alice, false, bobUid, fileWith("ledger.pdf", original));
        QVERIFY(!blob.isEmpty());
        const QString id = transferOf(*alice, blob).value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(false, aliceUid, id).isEmpty(), slow);
        const QJsonObject manifest = bob->findAttachmentMessage(false, aliceUid, id).value("attachment").toObject();

        // A staging file damaged on this device fails when assembled and starts over from chunk 0.
        QByteArray sealed;
        // Builds the staging file a finished fetch would leave: 40000 bytes make one chunk of
        // 32768 and one of 7232, sealed to 32784 and 7248 bytes and joined without gaps.
        for (int index = 0; index < 2; ++index) {
            bool ok = false;
            sealed += cryptAttachmentChunk(true, manifest, index, original.mid(index * 32768, 32768), ok);
            QVERIFY(ok);
        }
        // Offset 40 lies inside the first sealed chunk. The file has to be in place before the
        // record is pumped, since assembling starts from it.
        QVERIFY(writeFileBytes(bob->transferStagingPath(blob, false), flipped(sealed, 40)));
        const QString target = files.filePath("bob-ledger.pdf");
        // Describes a download with its fetching done: "next" is 2, the number of chunks, and the
        // phase is "assemble", so the server is not asked for anything before the damage is found.
        QJsonObject record{{"run", "r-1"}, {"manifest", manifest}, {"id", id}, {"from", aliceUid}, {"group", false},
                           {"scope", aliceUid}, {"direction", "download"}, {"target", target},
                           {"phase", "assemble"}, {"status", "queued"}, {"next", 2}};
        bob->storeTransfer(blob, record);
        bob->pumpTransfers();
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*bob, blob).value("status").toString(), QString("failed"), slow);
        QJsonObject failed = transferOf(*bob, blob);
        QCOMPARE(failed.value("error").toString(), QString("integrity"));
        // Back to the first chunk, with the staging file removed: once assembling fails, none of
        // the local chunks are kept.
        QCOMPARE(failed.value("phase").toString(), QString("get"));
        QCOMPARE(failed.value("next").toInteger(), 0);
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
        QVERIFY(!QFile::exists(target));

        // Queued again, it fetches every chunk and writes the original.
        failed.insert("status", "queued");
        failed.insert("run", "r-2");
        bob->storeTransfer(blob, failed);
        bob->pumpTransfers();
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*bob, blob).value("status").toString(), QString("complete"), slow);
        QCOMPARE(readAll(target), original);

        // A chunk damaged on the server does not open or match its hash.
        QVERIFY(bed->server().tamperBlobChunk(blob, 1));
        const QJsonObject again = receive(*bob, false, aliceUid, id, files.filePath("bob-ledger-2.pdf"));
        QCOMPARE(again.value("status").toString(), QString("failed"));
        QCOMPARE(again.value("error").toString(), QString("integrity"));
        QCOMPARE(again.value("phase").toString(), QString("get"));
        QCOMPARE(again.value("next").toInteger(), 1);
        QVERIFY(!QFile::exists(files.filePath("bob-ledger-2.pdf")));
    }

    // Chunks that each open, yet add up to a file other than the one the manifest names:
    // the download fails and nothing is left at the target.
    void fileUnlikeItsManifestIsNeverComplete()
    {
        const QByteArray original = documentBytes(40000, 9);
        const QString blob = sendFile(*alice, false, bobUid, fileWith("agenda.pdf", original));
        QVERIFY(!blob.isEmpty());
        const QString id = transferOf(*alice, blob).value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(false, aliceUid, id).isEmpty(), slow);
        const QJsonObject manifest = bob->findAttachmentMessage(false, aliceUid, id).value("attachment").toObject();
        QByteArray sealed;
        for (int index = 0; index < 2; ++index) {
            bool ok = false;
            sealed += cryptAttachmentChunk(true, manifest, index, original.mid(index * 32768, 32768), ok);
            QVERIFY(ok);
        }
        QVERIFY(writeFileBytes(bob->transferStagingPath(blob, false), sealed));
        QJsonObject announced = manifest;
        // Same length but other content, so size and chunk count still fit. The chunks are sealed
        // with the real manifest, which leaves the hash of the whole file as the only thing that
        // differs.
        announced.insert("sha256", sha256Hex(documentBytes(40000, 10)));
        const QString target = files.filePath("bob-agenda.pdf");
        bob->storeTransfer(blob, QJsonObject{{"run", "r-1"}, {"manifest", announced}, {"id", id}, {"from", aliceUid},
                                             {"group", false}, {"scope", aliceUid}, {"direction", "download"},
                                             {"target", target}, {"phase", "assemble"}, {"status", "queued"},
                                             {"next", 2}});
        bob->pumpTransfers();
        // Waits for the transfer to leave its running states, not for "failed": a download that
        // wrongly completed would then show up at once in the comparison below, not after the full
        // timeout.
        QTRY_VERIFY_WITH_TIMEOUT(transferOf(*bob, blob).value("status").toString() != QLatin1String("queued")
                                     && transferOf(*bob, blob).value("status").toString() != QLatin1String("active"),
                                 slow);
        const QJsonObject failed = transferOf(*bob, blob);
        QCOMPARE(failed.value("status").toString(), QString("failed"));
        QCOMPARE(failed.value("error").toString(), QString("integrity"));
        QVERIFY(!QFile::exists(target));
    }

    void documentReplacedByPictureIsNotUploaded()
    {
        const QString path = fileWith("scan.pdf", documentBytes(5000, 6));
        QSignalSpy staged(alice.get(), &ChatClient::attachmentStaged);
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, QString());
        QVERIFY(!blob.isEmpty());
        // Judged by the content at the time of the call, which is still a document, so the file is
        // queued for the blob store.
        QCOMPARE(transferOf(*alice, blob).value("manifest").toObject().value("relayOnly"), QJsonValue(false));
        // Swapped for a JPEG before the staging job reads it.
        QVERIFY(writeFileBytes(path, QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + QByteArray(4000, 'j')));
        // The signal also arrives when staging ends in a failure, so it marks the end of the job
        // and not its success.
        QTRY_COMPARE_WITH_TIMEOUT(staged.size(), 1, slow);
        const QJsonObject failed = transferOf(*alice, blob);
        QCOMPARE(failed.value("status").toString(), QString("failed"));
        // The content is checked again when it is read. A picture belongs to the relay, so it is
        // not uploaded as the document it was queued as.
        QCOMPARE(failed.value("error").toString(), QString("media_resend_required"));
        QVERIFY(!QFile::exists(alice->transferStagingPath(blob, true)));
        QVERIFY(requestsFor(bed->server(), "blob_begin", blob).isEmpty());
    }

    void emptyFileIsOneSixteenByteChunk()
    {
        const QString blob = sendFile(*alice, false, bobUid, fileWith("empty.txt", {}));
        QVERIFY(!blob.isEmpty());
        const QJsonObject begin = requestsFor(bed->server(), "blob_begin", blob).first().request;
        // No content still means one chunk, not none: 0 bytes plus the 16 that sealing adds. The
        // upload and the download can then take the same path as for other files.
        QCOMPARE(begin.value("plainBytes").toInteger(), 0);
        QCOMPARE(begin.value("chunks").toInteger(), 1);
        QCOMPARE(begin.value("size").toInteger(), 16);
        const QList<LocalChatServer::Received> puts = requestsFor(bed->server(), "blob_put", blob);
        QCOMPARE(puts.size(), 1);
        QCOMPARE(QByteArray::fromBase64(puts.first().request.value("box").toString().toLatin1()).size(), 16);

        const QString id = transferOf(*alice, blob).value("id").toString();
        const QString target = files.filePath("bob-empty.txt");
        QCOMPARE(receive(*bob, false, aliceUid, id, target).value("status").toString(), QString("complete"));
        // Needed in addition to the size, because QFileInfo also reports 0 for a file that does
        // not exist.
        QVERIFY(QFileInfo::exists(target));
        QCOMPARE(QFileInfo(target).size(), 0);
    }

    void restartedClientContinuesItsUpload()
    {
        // The profile is named so that a second client can be opened on the same stored data
        // later.
        auto dave = bed->registeredClient("dave", "dave-profile");
        QVERIFY(dave);
        QVERIFY(bed->makeFriends(*dave, *bob));
        const QByteArray original = documentBytes(100000, 8);
        // Stops the upload with a put unanswered, so the client goes away in the middle of a
        // transfer and not before or after it.
        bed->server().holdReplies("blob_put");
        const QString blob = dave->stageAttachment(false, bobUid, fileWith("plan.pdf", original), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().heldCount("blob_put"), 1, slow);
        // Read while the client still exists; the message has to be found under this id after the
        // restart.
        const QString id = transferOf(*dave, blob).value("id").toString();
        dave.reset();
        // Released only after the old client is gone, so it cannot take the reply and go on. The
        // new client's puts must not be held any more.
        bed->server().releaseReplies("blob_put");

        dave = bed->newClient("dave-profile");
        QVERIFY(bed->signIn(*dave, "dave"));
        // No file is staged again: signing in is enough for the stored transfer to continue under
        // the same blob id.
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*dave, blob).value("status").toString(), QString("complete"), slow);
        QVERIFY(bed->server().blob(blob)->finished);
        const QString target = files.filePath("bob-plan.pdf");
        QCOMPARE(receive(*bob, false, ChatClientProbe::uid(*dave), id, target).value("status").toString(),
                 QString("complete"));
        QCOMPARE(readAll(target), original);
    }

    void pictureStagesForTheRelay()
    {
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        png += QByteArray(3000, 'p');
        const QByteArray thumbnail("small preview");
        QSignalSpy staged(alice.get(), &ChatClient::attachmentStaged);
        // The name ends in .txt and the kind is passed as "file", yet the manifest says "image":
        // the content decides.
        const QString image = alice->stageAttachment(false, bobUid, fileWith("holiday.txt", png), "file", thumbnail, {});
        QVERIFY(!image.isEmpty());
        const QJsonObject queued = transferOf(*alice, image);
        const QJsonObject manifest = queued.value("manifest").toObject();
        QCOMPARE(manifest.value("kind").toString(), QString("image"));
        QCOMPARE(manifest.value("relayOnly"), QJsonValue(true));
        QCOMPARE(manifest.value("thumbnail").toString(), QString::fromLatin1(thumbnail.toBase64()));
        QCOMPARE(queued.value("epoch").toInt(), 0);
        // A relayed picture names its receivers in the record, here Bob with his device key and an
        // id of his own. An upload to the blob store has no "targets" at all.
        const QJsonArray targets = queued.value("targets").toArray();
        QCOMPARE(targets.size(), 1);
        QCOMPARE(targets.first().toObject().value("uid").toString(), bobUid);
        QCOMPARE(targets.first().toObject().value("key").toString(), bob->devicePublicKey());
        QVERIFY(isBlobId(targets.first().toObject().value("rid").toString()));

        QTRY_COMPARE_WITH_TIMEOUT(staged.size(), 1, slow);
        // "relay" is where this transfer stays for the rest of the test, so the wait is for the
        // phase and not for "complete".
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, image).value("phase").toString(), QString("relay"), slow);
        const QJsonObject waiting = transferOf(*alice, image);
        // The relay sender may have taken its first step already (bob not ready yet).
        QVERIFY(QStringList({"active", "paused", "complete"}).contains(waiting.value("status").toString()));
        QCOMPARE(waiting.value("manifest").toObject().value("sha256").toString(), sha256Hex(png));
        // The 3008 bytes of the picture fit into one chunk, so the sealed copy is 16 bytes longer:
        // 3024.
        QCOMPARE(QFileInfo(alice->transferStagingPath(image, true)).size(), png.size() + 16);
        QCOMPARE(modeOf(alice->transferStagingPath(image, true)), 0600);

        // It goes through the relay, never the blob store, and lets other transfers pass.
        const QString document = sendFile(*alice, false, bobUid, fileWith("after.pdf", documentBytes(1000, 9)));
        QVERIFY(!document.isEmpty());
        QCOMPARE(transferOf(*alice, image).value("phase").toString(), QString("relay"));
        QVERIFY(requestsFor(bed->server(), "blob_begin", image).isEmpty());

        // The staging job showed the medium to its sender; its own sealed copy serves its download, and stays.
        const QString id = waiting.value("id").toString();
        // Alice's own row is "accepted" once the picture is staged, whatever the relay has done by
        // then, and carries the same manifest as the transfer.
        const QJsonObject own = storedMessage(*alice, false, id);
        QCOMPARE(own.value("localMedia"), QJsonValue(true));
        QCOMPARE(own.value("status").toString(), QString("accepted"));
        QCOMPARE(own.value("type").toString(), QString("image"));
        QCOMPARE(own.value("attachment").toObject(), waiting.value("manifest").toObject());
        const QString target = files.filePath("own-holiday.png");
        const QString key = startDownload(*alice, false, aliceUid, id, target);
        // The prefix keeps this download's record apart from the relay transfer, which is stored
        // under the plain blob id and is still in use.
        QCOMPARE(key, "local-" + image);
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, key).value("status").toString(), QString("complete"), slow);
        QCOMPARE(readAll(target), png);
        // A document's sealed copy goes away when its upload completes. This one has to outlast
        // the download, because the relay transfer and later downloads by Alice read from it.
        QVERIFY(QFile::exists(alice->transferStagingPath(image, true)));
    }
};

QTEST_MAIN(TransfersTest)
#include "tst_transfers.moc"
