// Cancel and retry of stored transfer records, phase by phase, and what each sends;
// a download whose record could not be stored.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The single blob id behind the hand-made records, which is also the key they are stored under.
// Every row replaces the whole store, so they do not meet.
const QString blobA = QString(32, 'a');

// 100000 bytes in chunks of 32768 make four chunks, so the "next" of 2 that record() sets lies in
// the middle of the transfer.
QJsonObject documentManifest()
{
    return QJsonObject{{"blob", blobA},       {"name", "notes.pdf"}, {"mime", "application/pdf"},
                       {"size", 100000},      {"sha256", QString(64, 'e')},
                       {"key", keyOf('k')},   {"kind", "file"},      {"chunkBytes", 32768},
                       {"relayOnly", false}};
}

// The same blob, but marked relayOnly, which makes it a record for the relay phases and not for
// the blob store.
QJsonObject pictureManifest()
{
    QJsonObject manifest = documentManifest();
    manifest.insert("kind", "image");
    manifest.insert("mime", "image/png");
    manifest.insert("name", "photo.png");
    manifest.insert("relayOnly", true);
    return manifest;
}

// The rids are fixed so that the relay_cancel requests can be matched with them in order. The
// failed mark is left out instead of set to false, because the retry test checks that the key is
// absent.
QJsonArray twoTargets(bool failedMarks)
{
    QJsonArray targets;
    for (const char* rid : {"11111111111111111111111111111111", "22222222222222222222222222222222"}) {
        QJsonObject target{{"uid", "someone"}, {"key", "device"}, {"rid", rid}};
        if (failedMarks)
            target.insert("failed", true);
        targets.append(target);
    }
    return targets;
}

// Counts by a field's value, so requests of the same kind about another blob do not disturb the
// result.
int countFor(LocalChatServer& server, const QString& op, const QString& field, const QString& value)
{
    int count = 0;
    for (const LocalChatServer::Received& item : server.receivedFor(op))
        count += item.request.value(field).toString() == value ? 1 : 0;
    return count;
}

} // namespace

class TransferOperationsPhasesTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    QString aliceUid;
    QString bobUid;
    // The store as it was after registration. stage() and the hand-made messages build on a copy
    // of it, so no row sees the transfers of an earlier one.
    QJsonObject cleanStore;
    QTemporaryDir files;

    // Builds a stored record in the given phase and status. Downloads come from Bob and uploads
    // from Alice, and a download alone gets a target. The extra fields go in last, so they can add
    // to the defaults or override them.
    QJsonObject record(bool relayOnly, const QString& direction, const QString& phase, const QString& status,
                       const QJsonObject& extra)
    {
        QJsonObject made{{"run", "run-1"},      {"manifest", relayOnly ? pictureManifest() : documentManifest()},
                         {"id", "m-1"},          {"from", direction == "download" ? bobUid : aliceUid},
                         {"group", false},       {"scope", bobUid},
                         {"direction", direction}, {"phase", phase},
                         {"status", status},     {"next", 2},
                         {"digest", QString(64, 'd')}};
        if (direction == "download")
            made.insert("target", "/nowhere/notes.pdf");
        for (auto it = extra.begin(); it != extra.end(); ++it)
            made.insert(it.key(), it.value());
        return made;
    }

    void stage(const QJsonObject& transfers)
    {
        QJsonObject store = cleanStore;
        store.insert("transfers", transfers);
        QVERIFY(alice->saveStore(store));
    }

    // Waits for the running pump job first and then for the client to go quiet. cleanup() calls it
    // after every row, so an answer meant for one row's record cannot arrive after the next row
    // has replaced the store.
    void settle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::pumpBusy(*alice), 15000);
        QVERIFY(ClientTestbed::quiesce(*alice));
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Bob is needed for his uid and the friendship, so he lives only as long as this function.
        std::unique_ptr<ChatClient> bob;
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        // The snapshot is taken from a quiet client, so no answer is still on its way to change
        // the store behind it.
        QVERIFY(ClientTestbed::quiesce(*alice));
        cleanStore = ChatClientProbe::store(*alice);
    }

    // The pauses are held apart from the store, so replacing the store does not clear them. A
    // pause left by one row would hold back a transfer of the same blob id in the next.
    void init() { ChatClientProbe::transferPauses(*alice).clear(); }

    void cleanup() { settle(); }

    void cancel_data()
    {
        QTest::addColumn<QJsonObject>("before");
        QTest::addColumn<bool>("changed");      // cancelled under a new run
        QTest::addColumn<bool>("staged");       // attachmentStaged(blob)
        QTest::addColumn<bool>("blobCancel");
        QTest::addColumn<int>("relayCancels");

        const QJsonObject none;
        // Here and in the next row the cancel must do nothing: an upload already in publication
        // and one that is complete keep their record exactly.
        QTest::newRow("publication untouched") << record(false, "upload", "publication", "active", none) << false
                                               << false << false << 0;
        QTest::newRow("complete untouched") << record(false, "upload", "publish", "complete", none) << false << false
                                            << false << 0;
        // Nothing has reached the server while a file is still being staged, so this cancel sends
        // no request. It reports the end of staging through attachmentStaged instead.
        QTest::newRow("stage ends the staging job")
            << record(false, "upload", "stage", "active", {{"source", "/nowhere/notes.pdf"}}) << true << true << false
            << 0;
        // From "begin" on the server may hold part of a document, so cancelling sends one
        // blob_cancel, whether the upload is active or paused.
        QTest::newRow("put cancels the stored upload") << record(false, "upload", "put", "active", none) << true
                                                       << false << true << 0;
        QTest::newRow("paused begin") << record(false, "upload", "begin", "paused", none) << true << false << true
                                      << 0;
        // A download stores nothing on the server, so its cancel stays local.
        QTest::newRow("download get") << record(false, "download", "get", "active", none) << true << false << false
                                      << 0;
        QTest::newRow("relay upload: each target")
            << record(true, "upload", "relay", "paused", {{"targets", twoTargets(false)}}) << true << false << false
            << 2;
        // Targets marked failed are cancelled as well: two targets, two requests.
        QTest::newRow("failed relay upload") << record(true, "upload", "relay", "failed", {{"targets", twoTargets(true)}})
                                             << true << false << false << 2;
    }

    void cancel()
    {
        QFETCH(QJsonObject, before);
        QFETCH(bool, changed);
        QFETCH(bool, staged);
        QFETCH(bool, blobCancel);
        QFETCH(int, relayCancels);

        stage({{blobA, before}});
        // Plants a minute's pause so that the changed rows can show the cancel taking it away.
        ChatClientProbe::transferPauses(*alice).insert(blobA, QDeadlineTimer(60000));
        LocalChatServer& server = bed->server();
        server.clearReceived();
        QSignalSpy stagedSpy(alice.get(), &ChatClient::attachmentStaged);

        alice->cancelTransfer(blobA);
        // Read before the event loop runs again: the cancel has to take effect within the call.
        const QJsonObject after = transferOf(*alice, blobA);
        if (changed) {
            QCOMPARE(after.value("status").toString(), QString("cancelled"));
            // The new run lets a late answer to the old one be recognised and dropped;
            // lateOutcomesAreDropped covers that. The phase stays, so a retry can tell how far the
            // transfer had come.
            QVERIFY(after.value("run") != before.value("run"));
            QCOMPARE(after.value("phase"), before.value("phase"));
            QVERIFY(!ChatClientProbe::transferPauses(*alice).contains(blobA));
        } else {
            QCOMPARE(after, before);
        }
        QCOMPARE(stagedSpy.size(), staged ? 1 : 0);
        if (staged)
            QCOMPARE(stagedSpy.first().first().toString(), blobA);
        // Everything sent has arrived once the client is quiet.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QCOMPARE(countFor(server, "blob_cancel", "blob", blobA), blobCancel ? 1 : 0);
        QCOMPARE(server.receivedFor("relay_cancel").size(), relayCancels);
        // The cancels go out in the order of the record's targets, each with that target's rid.
        for (int i = 0; i < relayCancels; ++i)
            QCOMPARE(server.receivedFor("relay_cancel").at(i).request.value("rid"),
                     before.value("targets").toArray().at(i).toObject().value("rid"));
    }

    void retry_data()
    {
        QTest::addColumn<QJsonObject>("before");
        QTest::addColumn<bool>("restarted");
        QTest::addColumn<QString>("phase");

        const QJsonObject none;
        // The file was never fully staged, so the retry repeats the staging from the source path
        // kept in the record.
        QTest::newRow("failed during staging: stage anew")
            << record(false, "upload", "stage", "failed", {{"source", "/nowhere/notes.pdf"}, {"error", "local_io"}})
            << true << "stage";
        // A document upload that failed in "put" goes back to "begin" and does not resume in
        // "put".
        QTest::newRow("failed after staging: begin") << record(false, "upload", "put", "failed", {{"error", "x"}})
                                                     << true << "begin";
        QTest::newRow("cancelled relay upload") << record(true, "upload", "relay", "cancelled",
                                                          {{"targets", twoTargets(true)}})
                                                << true << "relay";
        // Unlike an upload, a download stays in "get" with its "next" of 2, so it continues from
        // that chunk.
        QTest::newRow("download keeps its place") << record(false, "download", "get", "failed", {{"error", "x"}})
                                                  << true << "get";
        QTest::newRow("paused download") << record(false, "download", "get", "paused", none) << true << "get";
        QTest::newRow("complete untouched") << record(false, "download", "assemble", "complete", none) << false
                                            << "assemble";
        // Active and queued transfers are already under way; retry returns false and gives them no
        // new run.
        QTest::newRow("active untouched") << record(false, "upload", "put", "active", none) << false << "put";
        QTest::newRow("queued untouched") << record(false, "upload", "put", "queued", none) << false << "put";
    }

    void retry()
    {
        QFETCH(QJsonObject, before);
        QFETCH(bool, restarted);
        QFETCH(QString, phase);

        stage({{blobA, before}});
        // The return value tells whether a retry took place, and for false the whole record must
        // be unchanged.
        QCOMPARE(alice->retryTransfer(blobA), restarted);
        const QJsonObject after = transferOf(*alice, blobA);
        if (!restarted) {
            QCOMPARE(after, before);
            return;
        }
        QCOMPARE(after.value("status").toString(), QString("queued"));
        QCOMPARE(after.value("phase").toString(), phase);
        // The restarted record is marked as a retry and has lost its old error.
        QCOMPARE(after.value("retry"), QJsonValue(true));
        QVERIFY(!after.contains("error"));
        QVERIFY(after.value("run") != before.value("run"));
        QCOMPARE(after.value("next"), before.value("next"));
        QCOMPARE(after.contains("targets"), before.contains("targets"));
        // The targets survive the retry but lose their failed marks, so each is open to another
        // attempt. For a record without targets the loop has nothing to check, which the
        // comparison above allows for.
        for (const QJsonValue& target : after.value("targets").toArray())
            QVERIFY(!target.toObject().contains("failed"));
    }

    // A step whose answer arrives after the record changed hands (a new run, or a cancel mark)
    // leaves the record as it is: a finished step, a failed one and a relay outcome alike.
    void lateOutcomesAreDropped_data()
    {
        QTest::addColumn<QString>("op");       // the step held until the record has changed
        QTest::addColumn<bool>("failing");     // the held answer is a failure
        QTest::addColumn<bool>("newRun");      // else the same run, marked cancelled
        QTest::newRow("step done after a new run") << "blob_begin" << false << true;
        QTest::newRow("step done after a cancel mark") << "blob_begin" << false << false;
        QTest::newRow("failure after a new run") << "blob_begin" << true << true;
        QTest::newRow("failure after a cancel mark") << "blob_begin" << true << false;
        QTest::newRow("relay outcome after a new run") << "relay_open" << false << true;
        QTest::newRow("relay outcome after a cancel mark") << "relay_open" << false << false;
    }

    void lateOutcomesAreDropped()
    {
        QFETCH(QString, op);
        QFETCH(bool, failing);
        QFETCH(bool, newRun);
        stage({});
        LocalChatServer& server = bed->server();
        if (failing) {
            // A refusal is held through an injected fault and a normal answer through holdReplies,
            // so the two are released by different calls below.
            LocalChatServer::Fault refused;
            refused.error = "storage_error";
            refused.hold = true;
            server.injectFault(op, refused);
        } else {
            server.holdReplies(op);
        }
        // The operation decides the file: relay_open is sent for a picture, blob_begin for a
        // document. The eight signature bytes in front make the generated data a PNG, and the
        // relayOnly check below confirms which way the file went.
        const bool picture = op == QLatin1String("relay_open");
        const QString path = files.filePath(picture ? "late.png" : "late.pdf");
        const QByteArray bytes = picture ? QByteArray("\x89PNG\r\n\x1a\n", 8) + documentBytes(3000, 4)
                                         : documentBytes(3000, 4);
        QVERIFY(writeFileBytes(path, bytes));
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        // One held answer means the server has the request and the client is waiting. Changing the
        // record earlier could stop the step from being sent at all.
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(op), 1, 15000);

        QJsonObject changed = transferOf(*alice, blob);
        QCOMPARE(changed.value("manifest").toObject().value("relayOnly").toBool(), picture);
        if (newRun) {
            // Paused far ahead, so the pump leaves the new run alone.
            changed.insert("run", "another-run");
            changed.insert("status", "paused");
            ChatClientProbe::transferPauses(*alice).insert(blob, QDeadlineTimer(600000));
            ChatClientProbe::relayPauses(*alice).clear();
        } else {
            changed.insert("status", "cancelled");
        }
        // Writes the changed record directly, without cancelTransfer or retryTransfer, so that
        // nothing but the record itself tells the waiting step that it is out of date.
        alice->storeTransfer(blob, changed);
        if (failing) {
            // The fault is cleared first so that it does not refuse later requests. The answer
            // already held stays a refusal, as the check below confirms.
            server.clearFault(op);
            QCOMPARE(server.releaseHeld(op), 1);
            // The client heard the refusal, not the step done.
            QCOMPARE(server.releasedAnswers(op).last(), (QJsonObject{{"ok", false}, {"error", "storage_error"}}));
        } else {
            server.releaseReplies(op);
        }
        // Once the pump is idle the late answer has been handled, so the comparison does not pass
        // merely because it came too early.
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::pumpBusy(*alice), 15000);
        QVERIFY(ClientTestbed::quiesce(*alice));
        // Compares the whole record: an outcome that was applied would show in its status, phase,
        // error or targets.
        QCOMPARE(transferOf(*alice, blob), changed);
    }

    // The rest of a transient pause is not waited for: the retried upload asks the server at once.
    void retriedPausedTransferRunsAtOnce()
    {
        stage({{blobA, record(false, "upload", "begin", "paused", {{"error", "server_busy"}})}});
        // The pause lasts ten minutes and the wait below fifteen seconds, so a blob_begin in that
        // time shows that the pause was dropped.
        ChatClientProbe::transferPauses(*alice).insert(blobA, QDeadlineTimer(600000));
        bed->server().clearReceived();
        QVERIFY(alice->retryTransfer(blobA));
        QVERIFY(!ChatClientProbe::transferPauses(*alice).contains(blobA));
        QTRY_COMPARE_WITH_TIMEOUT(countFor(bed->server(), "blob_begin", "blob", blobA), 1, 15000);
    }

    // A download of a message whose record could not be saved is not waited for.
    void unsavedDownloadReturnsNothing()
    {
        const QJsonObject manifest = documentManifest();
        QJsonObject store = cleanStore;
        store.insert("messages", QJsonArray{QJsonObject{{"from", bobUid}, {"to", aliceUid}, {"id", "m-1"},
                                                        {"text", "notes.pdf"}, {"status", "received"}, {"seq", 3},
                                                        {"attachment", manifest}}});
        QVERIFY(alice->saveStore(store));
        QTemporaryDir directory;
        const QString target = directory.filePath("notes.pdf");
        const QString storePath = ChatClientProbe::storePath(*alice);
        // Points the store into a directory that does not exist, so saving the transfer record
        // fails.
        ChatClientProbe::setStorePath(*alice, directory.filePath("missing/dir/store.box"));
        const QString result = alice->downloadAttachment(false, bobUid, "m-1", target);
        // Put back before the first check, because a failing QCOMPARE leaves the function at once
        // and the client would keep the unusable path for the tests after this one.
        ChatClientProbe::setStorePath(*alice, storePath);
        QCOMPARE(result, QString());
        // No record stays behind in memory either, so the call below starts from nothing.
        QVERIFY(transferOf(*alice, blobA).isEmpty());

        // Saved, the same call gives the blob id; the same target again gives it without a new record.
        QCOMPARE(alice->downloadAttachment(false, bobUid, "m-1", target), blobA);
        const QJsonObject first = transferOf(*alice, blobA);
        QCOMPARE(alice->downloadAttachment(false, bobUid, "m-1", target), blobA);
        QCOMPARE(transferOf(*alice, blobA), first);
        // An unknown message id and an empty target are both refused with an empty result.
        QCOMPARE(alice->downloadAttachment(false, bobUid, "nobody", target), QString());
        QCOMPARE(alice->downloadAttachment(false, bobUid, "m-1", QString()), QString());
    }

    // A picture that went to the blob store has no relay copy to come from.
    void storedMediaNeedsTheSender()
    {
        QJsonObject manifest = pictureManifest();
        // The kind is still "image" but the manifest is not relayOnly. That pairing is what the
        // refusal depends on.
        manifest.insert("relayOnly", false);
        QJsonObject store = cleanStore;
        store.insert("messages", QJsonArray{QJsonObject{{"from", bobUid}, {"to", aliceUid}, {"id", "m-2"},
                                                        {"text", "photo.png"}, {"status", "received"}, {"seq", 4},
                                                        {"attachment", manifest}}});
        QVERIFY(alice->saveStore(store));
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QCOMPARE(alice->downloadAttachment(false, bobUid, "m-2", "/tmp/photo.png"), QString());
        // The call reports the refusal once, before it returns, and leaves no transfer record to
        // cancel or retry.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("此媒体需要从发送设备重新发送。"));
        QVERIFY(transferOf(*alice, blobA).isEmpty());
    }
};

QTEST_MAIN(TransferOperationsPhasesTest)
#include "tst_transferoperationsphases.moc"
