// Transfer operations end to end over TLS: downloads of stored documents and relay
// pictures, cancel and retry by blob id, deleting pictures and group files, and the
// paged group file list.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/relaytesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds for qWaitFor and the QTRY macros. They return as soon as their condition holds, so
// the full minute is spent only on a wait that fails.
constexpr int slow = 60000;

// Reads the paging cursor from each blob_list request the server has recorded. A request without
// an integer cursor gives -1, so it cannot pass for a first page, which asks with 0.
QList<qint64> listedAfters(LocalChatServer& server)
{
    QList<qint64> afters;
    for (const LocalChatServer::Received& item : server.receivedFor("blob_list"))
        afters.append(item.request.value("after").toInteger(-1));
    return afters;
}

// Keeps the row order, so comparing the result with a list of ids checks order and count as well
// as membership.
QStringList rowIds(const QJsonArray& rows)
{
    QStringList ids;
    for (const QJsonValue& value : rows)
        ids.append(value.toObject().value("id").toString());
    return ids;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they share the two clients, the
// server and the temporary directory. groupFilesArePagedInOrder fills groupFileIds and
// groupFileBlobs, which the two slots after it read, so those two cannot run alone or be moved
// ahead of it.
class TransferOperationsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString gid;
    QStringList groupFileIds;  // in the order they were sent
    // Runs parallel to groupFileIds: the same index in both lists names the same file.
    QStringList groupFileBlobs;
    // Holds the source files and the download targets of every slot. Targets carry prefixes such
    // as "bob-" so that a download never lands on the source it is compared with.
    QTemporaryDir files;

    // A failed write gives an empty path. Callers hand the result straight to stageAttachment and
    // check the blob id that comes back.
    QString fileWith(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        return writeFileBytes(path, bytes) ? path : QString();
    }

    // Stages a document and waits until its upload is published; the blob id.
    QString sendDocument(bool group, const QString& scope, const QString& name, const QByteArray& bytes)
    {
        // QVERIFY returns without a value, so it cannot be used in a function that returns a
        // string. A staging that gave no id and an upload that did not complete in time both come
        // back as an empty id, which the calling test checks.
        const QString blob = alice->stageAttachment(group, scope, fileWith(name, bytes), "file", {}, QString());
        if (blob.isEmpty()
            || !QTest::qWaitFor([&] { return transferOf(*alice, blob).value("status").toString() == "complete"; }, slow))
            return {};
        return blob;
    }

    // Stages a picture and waits until Bob holds it verified; the blob id.
    QString sendPicture(const QByteArray& picture, const QString& name)
    {
        // The wait looks at Bob's message row and his verifiedMedia entry, not at Alice's record.
        // Her upload may therefore still be short of "complete" on return, and a test that needs
        // it finished has to wait for that itself.
        const QString blob = alice->stageAttachment(false, bobUid, fileWith(name, picture), "file", {}, {});
        if (blob.isEmpty() || !QTest::qWaitFor([&] {
                return !mediaRow(*bob, false, blob).isEmpty()
                    && ChatClientProbe::store(*bob).value("verifiedMedia").toObject().value(blob).toBool();
            }, slow))
            return {};
        return blob;
    }

    // The key chooses between two records of one blob: the bare id names an upload or a stored
    // document's download, "local-" plus the id names a download made from a relay copy. Without a
    // record the status is an empty string.
    QString statusOf(ChatClient& client, const QString& key)
    {
        return transferOf(client, key).value("status").toString();
    }

private slots:
    // When a check fails here Qt Test runs none of the test slots, which is why they dereference
    // both clients without testing them.
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        gid = buildGroup(*alice, "Files", {bob.get()});
        QVERIFY(!gid.isEmpty());
        QVERIFY(ClientTestbed::pollOnce(*bob));
    }

    // A test that stopped a client's polls and failed midway leaves the next one polling.
    void init()
    {
        ChatClientProbe::setPolling(*alice, true);
        ChatClientProbe::setPolling(*bob, true);
    }

    // Ends the clients while the testbed and its server still exist; bed goes later, with the test
    // object.
    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
    }

    void storedDocumentDownloads()
    {
        const QByteArray original = documentBytes(200000, 11);
        const QString blob = sendDocument(false, bobUid, "plan.pdf", original);
        QVERIFY(!blob.isEmpty());
        const QString id = transferOf(*alice, blob).value("id").toString();
        // A complete upload says nothing about Bob's side. He has to hold the message before he
        // can name it in downloadAttachment.
        QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(false, aliceUid, id).isEmpty(), slow);

        LocalChatServer& server = bed->server();
        // While the replies are held the download cannot finish, so the repeated calls below meet
        // a transfer that is still running.
        server.holdReplies("blob_get");
        const QString target = files.filePath("bob-plan.pdf");
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, target), blob);
        const QJsonObject first = transferOf(*bob, blob);
        QCOMPARE(first.value("phase").toString(), QString("get"));
        // Asking again for the same target joins the running download: the blob id comes back and
        // the run value stays the same. A restart would have given the record a new run.
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, target), blob);
        QCOMPARE(transferOf(*bob, blob).value("run"), first.value("run"));

        QSignalSpy failed(bob.get(), &ChatClient::failed);
        // One blob has one running download. A second target is refused with an empty id and a
        // failed signal, and the record keeps the first target.
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, files.filePath("elsewhere.pdf")), QString());
        QVERIFY(reported(failed, "该附件正在下载到另一位置。"));
        QCOMPARE(transferOf(*bob, blob).value("target").toString(), QFileInfo(target).absoluteFilePath());
        server.releaseReplies("blob_get");
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, blob), QString("complete"), slow);
        QCOMPARE(readAll(target), original);

        // A later download starts over at chunk 0; nothing left behind is trusted.
        const QString staging = bob->transferStagingPath(blob, false);
        // Plants a file where the received chunks are staged. The next download must remove it
        // before the call returns, since nothing runs the event loop between the call and the
        // check.
        QVERIFY(writeFileBytes(staging, "left behind"));
        server.clearReceived();
        const QString again = files.filePath("bob-plan-again.pdf");
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, again), blob);
        QVERIFY(!QFile::exists(staging));
        const QJsonObject restarted = transferOf(*bob, blob);
        // Still in the same turn of the event loop, so the record shows its starting state: next
        // 0, queued, under a new run.
        QCOMPARE(restarted.value("next").toInteger(-1), 0);
        QCOMPARE(restarted.value("status").toString(), QString("queued"));
        QVERIFY(restarted.value("run") != first.value("run"));
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, blob), QString("complete"), slow);
        QCOMPARE(readAll(again), original);
        // The recorded requests were cleared before the second download, so the first entry is
        // that download's own first request, and index 0 shows it asked for the beginning again.
        QCOMPARE(server.receivedFor("blob_get").first().request.value("index").toInteger(-1), 0);
    }

    // The bytes are already on Bob's side when the download starts, so its record begins at
    // "assemble" instead of "get". The record is filed under "local-" plus the blob id although
    // the call returns the bare id.
    void receivedPictureDownloads()
    {
        const QByteArray picture = pictureBytes(90000, 12);
        const QString blob = sendPicture(picture, "dune.png");
        QVERIFY(!blob.isEmpty());
        const QString id = mediaRow(*bob, false, blob).value("id").toString();
        const QString target = files.filePath("bob-dune.png");
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, target), blob);
        const QJsonObject record = transferOf(*bob, "local-" + blob);
        QCOMPARE(record.value("phase").toString(), QString("assemble"));
        QVERIFY(transferOf(*bob, blob).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, "local-" + blob), QString("complete"), slow);
        QCOMPARE(readAll(target), picture);
        // Finishing the download leaves the received copy in place.
        QVERIFY(QFile::exists(bob->transferStagingPath(blob, false)));
    }

    // The sender downloads its own picture while the upload still waits for Bob, and cancels
    // both by the blob id: the unfinished download first, the upload once the download is done.
    void cancelByBlobIdOfSentAndDownloadedPicture()
    {
        // With Bob's polls stopped and his earlier ones forgotten by the server, the relay sees no
        // device of his online, and the upload settles on relay_offline instead of completing.
        QVERIFY(ClientTestbed::quiesce(*bob));
        bed->server().forgetRelayPolls(bob->devicePublicKey());
        const QByteArray picture = pictureBytes(60000, 13);
        const QString blob = alice->stageAttachment(false, bobUid, fileWith("kite.png", picture), "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("error").toString(), QString("relay_offline"), slow);
        // Snapshot of the waiting upload. Its run is compared after the first cancel to show that
        // the cancel did not reach the upload.
        const QJsonObject upload = transferOf(*alice, blob);
        const QString id = upload.value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(!alice->findAttachmentMessage(false, aliceUid, id).isEmpty(), slow);

        const QString target = files.filePath("alice-kite.png");
        QCOMPARE(alice->downloadAttachment(false, aliceUid, id, target), blob);
        // Two records now belong to this blob id, the upload under the bare id and the download
        // under the "local-" key. No event loop has run since the download was requested, so it is
        // unfinished and is the one the cancel takes.
        alice->cancelTransfer(blob);
        QCOMPARE(statusOf(*alice, "local-" + blob), QString("cancelled"));
        QCOMPARE(transferOf(*alice, blob).value("run"), upload.value("run"));
        // Retry is given the bare id too, and the cancelled download is the one that runs to
        // completion.
        alice->retryTransfer(blob);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*alice, "local-" + blob), QString("complete"), slow);
        QCOMPARE(readAll(target), picture);

        bed->server().clearReceived();
        // The same call now falls through to the upload because the download is complete, and the
        // download's status stays as it was.
        alice->cancelTransfer(blob);
        QCOMPARE(statusOf(*alice, blob), QString("cancelled"));
        QCOMPARE(statusOf(*alice, "local-" + blob), QString("complete"));
        // A cancelled upload keeps its targets, so the rid sent with relay_cancel can be matched
        // against the record. Bob is the one target here, hence one request.
        const QJsonArray targets = transferOf(*alice, blob).value("targets").toArray();
        QCOMPARE(targets.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("relay_cancel").size(), 1, slow);
        QCOMPARE(bed->server().receivedFor("relay_cancel").first().request.value("rid"),
                 targets.first().toObject().value("rid"));
    }

    void deletedPictureIsGoneOnBothSides()
    {
        const QByteArray picture = pictureBytes(50000, 14);
        const QString blob = sendPicture(picture, "reef.png");
        QVERIFY(!blob.isEmpty());
        // sendPicture returned on Bob's state; this waits for Alice's record as well, so that her
        // delete further down acts on a finished upload.
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*alice, blob), QString("complete"), slow);
        const QString id = mediaRow(*bob, false, blob).value("id").toString();
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, files.filePath("bob-reef.png")), blob);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, "local-" + blob), QString("complete"), slow);
        // Taken before the delete, which replaces the receipt. Its manifest is needed to offer the
        // same medium again.
        const QJsonObject receipt = ChatClientProbe::store(*bob).value("mediaReceipts").toObject().value(blob).toObject();
        QVERIFY(receipt.contains("manifest"));

        bob->deleteAttachment(false, aliceUid, id);
        QVERIFY(mediaRow(*bob, false, blob).isEmpty());
        QVERIFY(transferOf(*bob, "local-" + blob).isEmpty());
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
        // The receipt is not erased but reduced to a removed mark. That mark keeps the blob id
        // known, so a repeated offer can be told from a new picture.
        QCOMPARE(ChatClientProbe::store(*bob).value("mediaReceipts").toObject().value(blob).toObject(),
                 (QJsonObject{{"removed", true}}));
        // The same medium offered again is not fetched or shown.
        HandMadeMedium medium;
        medium.manifest = receipt.value("manifest").toObject();
        // The chunk count is worked out from the picture's size and the manifest's chunk size, so
        // the offer agrees with its own manifest.
        medium.chunks = attachmentChunkCount(picture.size(), attachmentChunkBytes(medium.manifest));
        bob->receiveMedia(handMadeOffer(*alice, *bob, medium, false, bobUid, 0));
        // Waits until Bob is quiet, because an absence checked at once would pass before he had
        // reacted to the offer. It also stops his polls, which are switched on again below.
        QVERIFY(ClientTestbed::quiesce(*bob));
        QVERIFY(mediaRow(*bob, false, blob).isEmpty());
        QVERIFY(!QFile::exists(bob->transferStagingPath(blob, false)));
        ChatClientProbe::setPolling(*bob, true);

        // The sender's delete removes its upload record, its sealed copy, and cancels each relay.
        const QJsonArray targets = transferOf(*alice, blob).value("targets").toArray();
        QVERIFY(!targets.isEmpty());
        // Puts a file at the sending side's staging path, chosen by true, so that the check after
        // the delete has something to see removed whatever the upload left there.
        QVERIFY(writeFileBytes(alice->transferStagingPath(blob, true), "sealed copy"));
        bed->server().clearReceived();
        alice->deleteAttachment(false, aliceUid, id);
        QVERIFY(mediaRow(*alice, false, blob).isEmpty());
        QVERIFY(transferOf(*alice, blob).isEmpty());
        QVERIFY(!QFile::exists(alice->transferStagingPath(blob, true)));
        // The upload was already complete, yet deleting it sends one relay_cancel for each target.
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("relay_cancel").size(), targets.size(), slow);
    }

    // A relay copy kept while its message was hidden downloads once the sender is unblocked.
    void hiddenRelayCopyDownloadsAfterUnblock()
    {
        const QByteArray picture = pictureBytes(40000, 15);
        const QString blob = sendPicture(picture, "fern.png");
        QVERIFY(!blob.isEmpty());
        const QString id = mediaRow(*bob, false, blob).value("id").toString();
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Kept for its "blocked" value alone. Saving this whole snapshot back later would drop the
        // download record made after it was taken.
        const QJsonObject clean = ChatClientProbe::store(*bob);
        const QString target = files.filePath("bob-fern.png");
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, target), blob);
        // Read again after the download was requested, so the store that is saved with the block
        // still contains the new transfer record.
        QJsonObject blocking = ChatClientProbe::store(*bob);
        blocking.insert("blocked", QJsonArray{QJsonObject{{"uid", aliceUid}}});
        QVERIFY(bob->saveStore(blocking));
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, "local-" + blob), QString("failed"), slow);
        QCOMPARE(transferOf(*bob, "local-" + blob).value("error").toString(), QString("unavailable"));
        // Failing as "unavailable" does not delete the relay copy; the second download depends on
        // it.
        QVERIFY(QFile::exists(bob->transferStagingPath(blob, false)));

        QJsonObject unblocked = ChatClientProbe::store(*bob);
        // If the snapshot had no "blocked" entry, its value is undefined, and inserting an
        // undefined value into a QJsonObject removes the key. Both cases restore the earlier
        // state.
        unblocked.insert("blocked", clean.value("blocked"));
        QVERIFY(bob->saveStore(unblocked));
        // Asking again for the same target after a failure starts the download anew; no
        // retryTransfer is needed.
        QCOMPARE(bob->downloadAttachment(false, aliceUid, id, target), blob);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, "local-" + blob), QString("complete"), slow);
        QCOMPARE(readAll(target), picture);
        ChatClientProbe::setPolling(*bob, true);
    }

    void groupFilesArePagedInOrder()
    {
        for (int i = 0; i < 3; ++i) {
            const QString blob = sendDocument(true, gid, QString("minutes-%1.pdf").arg(i), documentBytes(3000 + i, 20 + i));
            QVERIFY(!blob.isEmpty());
            groupFileBlobs.append(blob);
            groupFileIds.append(transferOf(*alice, blob).value("id").toString());
        }
        for (const QString& id : std::as_const(groupFileIds))
            QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(true, aliceUid, id).isEmpty(), slow);
        QVERIFY(ClientTestbed::quiesce(*bob));
        // Bob has the three messages but no listing yet. groupFiles shows nothing until a refresh
        // has fetched one.
        QCOMPARE(bob->groupFiles(gid), QJsonArray());

        LocalChatServer& server = bed->server();
        // One file a page turns three files into three requests. The setting stays on the server,
        // and the request counts in groupFileListingEdges rely on it.
        server.setBlobListPageSize(1);
        server.clearReceived();
        QSignalSpy changed(bob.get(), &ChatClient::transfersChanged);
        bob->refreshGroupFiles(gid);
        // One signal covers the whole listing of three pages, not one for each page.
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, slow);
        const QJsonArray rows = bob->groupFiles(gid);
        QCOMPARE(rowIds(rows), groupFileIds);
        const QList<qint64> afters = listedAfters(server);
        QCOMPARE(afters.size(), 3);
        QCOMPARE(afters.first(), 0);
        // The first page asks after 0 and each later page after a larger cursor. The third page
        // ends the listing, so no fourth request is sent.
        QVERIFY(afters.at(1) > 0 && afters.at(2) > afters.at(1));
        for (const QJsonValue& row : rows) {
            const QJsonObject attachment = row.toObject().value("attachment").toObject();
            // The rows handed out name the blob but leave out its key.
            QVERIFY(!attachment.contains("key"));
            QVERIFY(groupFileBlobs.contains(attachment.value("blob").toString()));
        }

        // A listed file whose message no longer carries that blob is not shown.
        const QJsonObject clean = ChatClientProbe::store(*bob);
        QJsonObject changedStore = clean;
        QJsonArray messages = changedStore.value("groupMessages").toArray();
        for (qsizetype i = 0; i < messages.size(); ++i) {
            QJsonObject row = messages.at(i).toObject();
            // Only the middle file's message is altered, found by id because the group may hold
            // other messages too.
            if (row.value("id").toString() != groupFileIds.at(1))
                continue;
            QJsonObject attachment = row.value("attachment").toObject();
            attachment.insert("blob", QString(32, 'f'));
            row.insert("attachment", attachment);
            messages.replace(i, row);
        }
        changedStore.insert("groupMessages", messages);
        QVERIFY(bob->saveStore(changedStore));
        // No refresh happens in between: groupFiles compares the fetched list with the stored
        // messages on every call. With message 1 pointing at another blob, files 0 and 2 remain.
        QCOMPARE(rowIds(bob->groupFiles(gid)), (QStringList{groupFileIds.at(0), groupFileIds.at(2)}));
        // The slots that follow expect all three files to be listed again.
        QVERIFY(bob->saveStore(clean));
    }

    void groupFileListingEdges()
    {
        // init() switched Bob's polls back on. They are stopped again so that the signal and
        // request counts below come from the refreshes.
        QVERIFY(ClientTestbed::quiesce(*bob));
        LocalChatServer& server = bed->server();
        // The server's own handler is kept to be wrapped by the replacements and to be put back
        // afterwards. The lambdas copy it, so they do not depend on this local.
        const LocalChatServer::Handler list = server.handler("blob_list");

        // A cursor that does not grow ends the listing with the pages so far.
        server.setHandler("blob_list", [list](const QJsonObject& request, const QString& caller) {
            QJsonObject reply = list(request, caller);
            // The second page answers with the cursor it was asked with. The client asks after 0,
            // then after the first page's cursor, sees no growth and stops: two requests, two
            // files.
            if (request.value("after").toInteger() > 0)
                reply.insert("next", request.value("after"));
            return reply;
        });
        server.clearReceived();
        QSignalSpy changed(bob.get(), &ChatClient::transfersChanged);
        bob->refreshGroupFiles(gid);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, slow);
        QCOMPARE(listedAfters(server).size(), 2);
        QCOMPARE(rowIds(bob->groupFiles(gid)), groupFileIds.mid(0, 2));

        // An error on the second page drops the list a complete listing had stored.
        server.setHandler("blob_list", list);
        // A full listing comes first so that there are three stored files for the failing one to
        // drop. The spy is never cleared, so its expected size grows by one with each finished
        // refresh.
        bob->refreshGroupFiles(gid);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, slow);
        QCOMPARE(bob->groupFiles(gid).size(), 3);
        server.setHandler("blob_list", [list](const QJsonObject& request, const QString& caller) {
            if (request.value("after").toInteger() > 0)
                return QJsonObject{{"ok", false}, {"error", "forbidden"}};
            return list(request, caller);
        });
        bob->refreshGroupFiles(gid);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, slow);
        // Neither the first page of the failed listing nor the earlier three files remain.
        QCOMPARE(bob->groupFiles(gid), QJsonArray());

        // A second refresh while the listing runs sends nothing.
        server.setHandler("blob_list", list);
        server.clearReceived();
        server.holdReplies("blob_list");
        bob->refreshGroupFiles(gid);
        // The first request must have reached the server before the second refresh is made, so
        // that it surely meets a running listing.
        QTRY_COMPARE_WITH_TIMEOUT(listedAfters(server).size(), 1, slow);
        bob->refreshGroupFiles(gid);
        server.releaseReplies("blob_list");
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 4, slow);
        // Three requests are one listing of three pages. A second listing would have added three
        // more.
        QCOMPARE(listedAfters(server).size(), 3);
        QCOMPARE(bob->groupFiles(gid).size(), 3);
    }

    void deletedGroupFileCannotBeDownloaded()
    {
        // The ids come from groupFilesArePagedInOrder; this stops the slot before at() reads past
        // the end if that one did not finish.
        QVERIFY(groupFileIds.size() == 3);
        // Only the uploader or the group's owner and admins may delete it.
        const CallOutcome refused = ClientTestbed::run(*bob, {{"op", "blob_delete"}, {"blob", groupFileBlobs.at(0)}});
        QCOMPARE(refused.code, QString("forbidden"));

        LocalChatServer& server = bed->server();
        server.clearReceived();
        alice->deleteAttachment(true, aliceUid, groupFileIds.at(0));
        QTRY_COMPARE_WITH_TIMEOUT(server.receivedFor("blob_delete").size(), 1, slow);
        QCOMPARE(server.receivedFor("blob_delete").first().request.value("blob").toString(), groupFileBlobs.at(0));
        // Alice has not asked for a group listing anywhere in these tests, so the two remaining
        // files show that the delete itself fetched the list.
        QTRY_COMPARE_WITH_TIMEOUT(rowIds(alice->groupFiles(gid)), groupFileIds.mid(1), slow);
        QVERIFY(!server.receivedFor("contacts").isEmpty());
        QVERIFY(!server.blob(groupFileBlobs.at(0)));

        // A private attachment's delete re-reads the contacts but lists no group.
        const QString privateBlob = sendDocument(false, bobUid, "memo.pdf", documentBytes(2000, 30));
        QVERIFY(!privateBlob.isEmpty());
        // Alice is made quiet before the requests are cleared, so that the contacts request seen
        // afterwards comes from the delete and not from a poll.
        QVERIFY(ClientTestbed::quiesce(*alice));
        server.clearReceived();
        alice->deleteAttachment(false, aliceUid, transferOf(*alice, privateBlob).value("id").toString());
        QTRY_VERIFY_WITH_TIMEOUT(!server.receivedFor("contacts").isEmpty(), slow);
        // Lets everything the delete sends arrive before the absence of a blob_list request is
        // checked.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(!server.blob(privateBlob));
        QVERIFY(server.receivedFor("blob_list").isEmpty());

        // Bob still has the message, so the call is accepted and returns the blob id. The server's
        // not_found then ends the transfer as failed.
        const QString blob = bob->downloadAttachment(true, aliceUid, groupFileIds.at(0), files.filePath("gone.pdf"));
        QCOMPARE(blob, groupFileBlobs.at(0));
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*bob, blob), QString("failed"), slow);
        QCOMPARE(transferOf(*bob, blob).value("error").toString(), QString("not_found"));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the generated .moc has to be included after it;
// without it the class's meta-object is missing at link time.
QTEST_MAIN(TransferOperationsTest)
#include "tst_transferoperations.moc"
