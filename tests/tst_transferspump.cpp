// The transfer pump on stored records: which record runs next, what each step's
// reply makes of it, publication by the fixed id, vanished downloads, the lookup
// of attachment messages and the rows of the transfers window.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The letters also set the order: the store keeps its transfers sorted by key, so the pump meets
// a, then b, then c.
const QString blobA = QString(32, 'a');
const QString blobB = QString(32, 'b');
const QString blobC = QString(32, 'c');

// A stored document of 100,000 bytes in four chunks of 32,768.
QJsonObject documentManifest(const QString& blob)
{
    // Three full chunks make 98,304 bytes and the fourth holds the remaining 1,696. Sealing adds
    // 16 bytes to each chunk, so the staging file has chunks of 32,784 bytes and a last one of
    // 1,712. The field relayOnly is written even when false, because an upload without it is
    // refused.
    return QJsonObject{{"blob", blob},         {"name", "notes.pdf"}, {"mime", "application/pdf"},
                       {"size", 100000},       {"sha256", QString(64, 'e')},
                       {"key", keyOf('k')},    {"kind", "file"},      {"chunkBytes", 32768},
                       {"relayOnly", false}};
}

// The same sizes and key as the document, but of kind image. With relayOnly true it belongs to the
// relay; with false the pump refuses the upload and asks for it to be sent again.
QJsonObject pictureManifest(const QString& blob, bool relayOnly)
{
    QJsonObject manifest = documentManifest(blob);
    manifest.insert("kind", "image");
    manifest.insert("mime", "image/png");
    manifest.insert("name", "photo.png");
    manifest.insert("relayOnly", relayOnly);
    return manifest;
}

// Takes the object by value, so the caller's object keeps the field.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// Also works on a copy, and replaces the field if it is already there.
QJsonObject withField(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

// Builds a queued record at the given phase. It has no scope and no sender of its own, so callers
// pass these in extra.
QJsonObject record(const QJsonObject& manifest, const QString& direction, const QString& phase,
                   const QJsonObject& extra = {})
{
    QJsonObject made{{"run", "run-1"}, {"manifest", manifest}, {"id", "m-" + manifest.value("blob").toString().left(4)},
                     {"group", false}, {"direction", direction}, {"phase", phase}, {"status", "queued"},
                     {"next", 0}, {"digest", QString(64, 'd')}};
    // The extra fields go in last and win over the defaults: {"next", 2} replaces the 0 above, and
    // {"status", "failed"} replaces queued.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        made.insert(it.key(), it.value());
    return made;
}

} // namespace

// Drives the transfer pump by hand on records written straight into Alice's store. Most tests call
// stage() to replace the records, pumpTransfers() to start a step, and settle() to wait until the
// pump is idle and the client quiet again; the server's handlers are swapped where a certain reply
// is needed and put back afterwards. Alice, Bob and the server are shared by all tests, so each
// test must leave the pump idle. The session reset comes last because no test can use the session
// after it.
class TransfersPumpTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    // Alice's store as it was right after the two became friends. stage() starts from it, so
    // blocked users or messages left by one test do not reach the next.
    QJsonObject cleanStore;

    // A received message from Bob that carries the attachment.
    QJsonObject fromBob(const QString& id, const QJsonObject& manifest, qint64 seq = 3)
    {
        QJsonObject row{{"from", bobUid}, {"to", aliceUid}, {"id", id}, {"text", manifest.value("name")},
                        {"status", "received"}, {"attachment", manifest}};
        // Passing 0 leaves the field out altogether, which attachmentLookup uses for a message
        // that must not be found.
        if (seq > 0)
            row.insert("seq", seq);
        return row;
    }

    // Replaces the transfers and both message lists and takes the rest from cleanStore. Lists that
    // are not passed become empty, so nothing of the previous test remains in them.
    void stage(const QJsonObject& transfers, const QJsonArray& messages = {}, const QJsonArray& groupMessages = {})
    {
        QJsonObject store = cleanStore;
        store.insert("transfers", transfers);
        store.insert("messages", messages);
        store.insert("groupMessages", groupMessages);
        QVERIFY(alice->saveStore(store));
    }

    // Pumps once and keeps the record as the first step stored it; a success queues further steps.
    QJsonObject firstStepOf(const QString& key)
    {
        QJsonObject first;
        // The lambda runs inside the emit, before a following step can change the record again.
        // After "begin: start at 0", for example, the next step would be a put without a staging
        // file, which fails with local_io; the copy taken here still says active and put.
        const QMetaObject::Connection watch = connect(alice.get(), &ChatClient::transfersChanged, this, [&] {
            if (first.isEmpty())
                first = transferOf(*alice, key);
        });
        alice->pumpTransfers();
        settle();
        // The lambda refers to a local variable, so the connection must not outlive this call.
        disconnect(watch);
        // Falls back to the stored record if no change was announced.
        return first.isEmpty() ? transferOf(*alice, key) : first;
    }

    // Lets the step started by the last pump run end.
    void settle()
    {
        // Keeps the event loop running while it waits, since the reply that ends the step arrives
        // through it. Only when the pump is idle is the client silenced.
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::pumpBusy(*alice), 15000);
        QVERIFY(ClientTestbed::quiesce(*alice));
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        // Both clients are silenced before the snapshot is taken. Otherwise later background work
        // could change the store, and the steps would not start only where a test asks for them.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*bob));
        cleanStore = ChatClientProbe::store(*alice);
    }

    // Clears the pump's memory of earlier rows: which transfer ran last, which ones are paused,
    // and whether the group list is there. Without this the choice of the next record would depend
    // on the test before.
    void init()
    {
        ChatClientProbe::lastPumpedTransfer(*alice).clear();
        ChatClientProbe::transferPauses(*alice).clear();
        ChatClientProbe::setGroupsLoaded(*alice, true);
    }

    // The clients go first, while the testbed with their server still exists.
    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
    }

    // Three uploads a, b and c are ready to finish; the rows change only c, the last pumped key
    // and the group list. The pump takes the first eligible key after the last one and starts over
    // at the end, so after b comes c, or a if c may not run.
    void roundRobin_data()
    {
        QTest::addColumn<QString>("lastPumped");
        QTest::addColumn<int>("pauseC");  // ms left on c's pause; 0: expired; -1: none
        QTest::addColumn<QJsonObject>("changeC");
        QTest::addColumn<bool>("groupsLoaded");
        QTest::addColumn<QString>("chosen");

        QTest::newRow("after b comes c") << blobB << -1 << QJsonObject{} << true << blobC;
        QTest::newRow("after c wraps to a") << blobC << -1 << QJsonObject{} << true << blobA;
        QTest::newRow("after a") << blobA << -1 << QJsonObject{} << true << blobB;
        // No record has this key any more. The choice then starts at the first record instead of
        // finding nothing.
        QTest::newRow("last key gone: a first") << QString(32, 'f') << -1 << QJsonObject{} << true << blobA;
        QTest::newRow("paused c is skipped") << blobB << 60000 << QJsonObject{} << true << blobA;
        QTest::newRow("expired pause runs") << blobB << 0 << QJsonObject{} << true << blobC;
        QTest::newRow("failed c is skipped") << blobB << -1 << QJsonObject{{"status", "failed"}} << true << blobA;
        QTest::newRow("cancelled c is skipped") << blobB << -1 << QJsonObject{{"status", "cancelled"}} << true << blobA;
        QTest::newRow("complete c is skipped") << blobB << -1 << QJsonObject{{"status", "complete"}} << true << blobA;
        // A paused status does not hold a record back. What keeps it out is a running entry in the
        // pause list, as in the row with 60000 ms.
        QTest::newRow("paused status runs") << blobB << -1 << QJsonObject{{"status", "paused"}} << true << blobC;
        // Whether the group can be used is unknown until the group list is loaded, so the record
        // is passed over and keeps its place.
        QTest::newRow("group c waits for the group list") << blobB << -1 << QJsonObject{{"group", true}} << false
                                                          << blobA;
        QTest::newRow("group c after the group list") << blobB << -1 << QJsonObject{{"group", true}} << true << blobC;
    }

    void roundRobin()
    {
        QFETCH(QString, lastPumped);
        QFETCH(int, pauseC);
        QFETCH(QJsonObject, changeC);
        QFETCH(bool, groupsLoaded);
        QFETCH(QString, chosen);

        QJsonObject c = record(documentManifest(blobC), "upload", "finish", {{"scope", bobUid}});
        for (auto it = changeC.begin(); it != changeC.end(); ++it)
            c.insert(it.key(), it.value());
        stage({{blobA, record(documentManifest(blobA), "upload", "finish", {{"scope", bobUid}})},
               {blobB, record(documentManifest(blobB), "upload", "finish", {{"scope", bobUid}})},
               {blobC, c}});
        ChatClientProbe::lastPumpedTransfer(*alice) = lastPumped;
        // QDeadlineTimer(0) has expired at once, QDeadlineTimer(60000) lasts longer than the test,
        // and -1 adds no entry at all.
        if (pauseC >= 0)
            ChatClientProbe::transferPauses(*alice).insert(blobC, QDeadlineTimer(pauseC));
        ChatClientProbe::setGroupsLoaded(*alice, groupsLoaded);
        // Forgets the requests of earlier rows, as the finishes are counted below.
        bed->server().clearReceived();

        alice->pumpTransfers();
        // Checked without running the event loop: the record is chosen and the pump marked busy
        // before pumpTransfers returns.
        QCOMPARE(ChatClientProbe::lastPumpedTransfer(*alice), chosen);
        QVERIFY(ChatClientProbe::pumpBusy(*alice));
        // An expired pause is dropped when the pump meets it, while one still running stays in the
        // list.
        QCOMPARE(ChatClientProbe::transferPauses(*alice).contains(blobC), pauseC > 0);
        // Busy: nothing else starts until the step ends.
        alice->pumpTransfers();
        QCOMPARE(ChatClientProbe::lastPumpedTransfer(*alice), chosen);
        settle();
        const QList<LocalChatServer::Received> finishes = bed->server().receivedFor("blob_finish");
        // One finish in all shows that the second pumpTransfers call sent nothing.
        QCOMPARE(finishes.size(), 1);
        QCOMPARE(finishes.first().request.value("blob").toString(), chosen);
    }

    // Each row gives a stored record, the reply to its next request, and the record expected after
    // that one step. An empty op stands for a step that must fail or complete without asking the
    // server. The document has four chunks, so the valid progress runs from 0 to 4, and 4 means
    // that all of them are there.
    void stepOutcomes_data()
    {
        QTest::addColumn<QJsonObject>("start");
        QTest::addColumn<bool>("stagingFile");  // an upload staging file of the full sealed size
        QTest::addColumn<QString>("op");         // the operation the step sends; empty: none
        QTest::addColumn<QJsonObject>("reply");  // what the server answers; empty: the connection closes
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<int>("next");
        QTest::addColumn<QString>("error");

        const QJsonObject document = documentManifest(blobA);
        // stepOutcomes puts Bob's uid over this scope before it stores the record.
        const QJsonObject upload{{"scope", "BOB"}};
        const QJsonObject ok{{"ok", true}};
        // Returns a merged copy in which the fields of extra win.
        const auto with = [](QJsonObject base, const QJsonObject& extra) {
            for (auto it = extra.begin(); it != extra.end(); ++it)
                base.insert(it.key(), it.value());
            return base;
        };
        const auto at = [&](const QString& phase, int next) {
            return record(document, "upload", phase, with(upload, {{"next", next}}));
        };

        QTest::newRow("begin: start at 0") << at("begin", 0) << false << "blob_begin" << with(ok, {{"next", 0}})
                                           << "active" << "put" << 0 << "";
        // The server's count decides where sending goes on, not the 0 in the record. A file that
        // is partly there continues at chunk 2, and a complete one skips put and goes straight to
        // finish.
        QTest::newRow("begin: resume at 2") << at("begin", 0) << false << "blob_begin" << with(ok, {{"next", 2}})
                                            << "active" << "put" << 2 << "";
        QTest::newRow("begin: all there") << at("begin", 0) << false << "blob_begin" << with(ok, {{"next", 4}})
                                          << "active" << "finish" << 4 << "";
        // There are four chunks, so 5 cannot be true. The record fails and keeps its old phase and
        // count.
        QTest::newRow("begin: beyond the chunks") << at("begin", 0) << false << "blob_begin"
                                                  << with(ok, {{"next", 5}}) << "failed" << "begin" << 0
                                                  << "invalid_progress";
        // A missing count is not taken as 0, which would silently start the upload over.
        QTest::newRow("begin: no next") << at("begin", 0) << false << "blob_begin" << ok << "failed" << "begin" << 0
                                        << "invalid_progress";
        QTest::newRow("put: advances") << at("put", 3) << true << "blob_put" << with(ok, {{"next", 4}}) << "active"
                                       << "finish" << 4 << "";
        // After chunk 3 the count has to move past 3. Accepting the same number would send this
        // chunk again without end.
        QTest::newRow("put: does not advance") << at("put", 3) << true << "blob_put" << with(ok, {{"next", 3}})
                                               << "failed" << "put" << 3 << "invalid_progress";
        // A passing error pauses the record and sets the phase back to begin, so the next try
        // first asks the server how far it got. The count 2 stays until that answer comes.
        QTest::newRow("put: transient error") << at("put", 2) << true << "blob_put"
                                              << QJsonObject{{"ok", false}, {"error", "server_busy"}} << "paused"
                                              << "begin" << 2 << "server_busy";
        // A lost connection is treated like a busy server: the chunk may or may not have arrived,
        // and begin finds out.
        QTest::newRow("put: connection lost") << at("put", 2) << true << "blob_put" << QJsonObject{} << "paused"
                                              << "begin" << 2 << "connection";
        // An error that will not pass by itself fails the record in its phase, with no return to
        // begin.
        QTest::newRow("put: permanent error") << at("put", 2) << true << "blob_put"
                                              << QJsonObject{{"ok", false}, {"error", "too_large"}} << "failed"
                                              << "put" << 2 << "too_large";
        // Without the sealed file there is nothing to send, so the step fails locally before any
        // request.
        QTest::newRow("put: no staging file") << at("put", 2) << false << "" << QJsonObject{} << "failed" << "put"
                                              << 2 << "local_io";
        QTest::newRow("finish: confirmed") << at("finish", 4) << false << "blob_finish"
                                           << with(ok, {{"complete", true}}) << "active" << "publish" << 4 << "";
        QTest::newRow("finish: not confirmed") << at("finish", 4) << false << "blob_finish"
                                               << with(ok, {{"complete", false}}) << "failed" << "finish" << 4
                                               << "integrity";
        QTest::newRow("finish: nothing said") << at("finish", 4) << false << "blob_finish" << ok << "failed"
                                              << "finish" << 4 << "integrity";
        // Only the JSON value true confirms the blob. The text "true" counts as no confirmation,
        // just like false or a missing field.
        QTest::newRow("finish: said as text") << at("finish", 4) << false << "blob_finish"
                                              << with(ok, {{"complete", "true"}}) << "failed" << "finish" << 4
                                              << "integrity";
        // The missing field is not read as false; the user has to choose the file again. The check
        // comes before the first request.
        QTest::newRow("upload without relayOnly")
            << record(without(document, "relayOnly"), "upload", "begin", upload) << false << ""
            << QJsonObject{} << "failed" << "begin" << 0 << "media_resend_required";
        QTest::newRow("picture outside the relay") << record(pictureManifest(blobA, false), "upload", "begin", upload)
                                                   << false << "" << QJsonObject{} << "failed" << "begin" << 0
                                                   << "media_resend_required";
        // Relay-only content must not enter the phases that store a blob on the server, so the
        // step stops before blob_begin.
        QTest::newRow("relay-only in a blob phase") << record(pictureManifest(blobA, true), "upload", "begin", upload)
                                                    << false << "" << QJsonObject{} << "failed" << "begin" << 0
                                                    << "invalid_state";
        QTest::newRow("unknown phase") << at("sideways", 0) << false << "" << QJsonObject{} << "failed" << "sideways"
                                       << 0 << "invalid_state";
        // With no targets to deliver to, the relay is done at once: the record completes and its
        // count jumps to all four chunks without a request.
        QTest::newRow("relay without targets completes") << record(pictureManifest(blobA, true), "upload", "relay", upload)
                                                         << false << "" << QJsonObject{} << "complete" << "relay" << 4
                                                         << "";
    }

    void stepOutcomes()
    {
        QFETCH(QJsonObject, start);
        QFETCH(bool, stagingFile);
        QFETCH(QString, op);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, status);
        QFETCH(QString, phase);
        QFETCH(int, next);
        QFETCH(QString, error);

        start.insert("scope", bobUid);
        stage({{blobA, start}});
        const QString staging = alice->transferStagingPath(blobA, true);
        // Removes a file left under the same blob id by an earlier row, so that the rows without a
        // staging file really have none.
        QFile::remove(staging);
        // The full sealed size is 100,000 plus 16 bytes for each of the four chunks, that is
        // 100,064. The content need not be sealed, as a put sends the bytes as they are in the
        // file.
        if (stagingFile)
            QVERIFY(writeFileBytes(staging, documentBytes(100000 + 4 * 16)));
        // Kept so that the server's own handler can be put back once the step is over; the later
        // tests use the same server.
        const LocalChatServer::Handler original = op.isEmpty() ? nullptr : bed->server().handler(op);
        // The lambda holds its own copy of the reply.
        if (!op.isEmpty() && !reply.isEmpty())
            bed->server().setHandler(op, [reply](const QJsonObject&, const QString&) { return reply; });
        if (!op.isEmpty() && reply.isEmpty()) {
            LocalChatServer::Fault close;
            close.close = true;
            bed->server().injectFault(op, close);
        }
        bed->server().clearReceived();

        const QJsonObject after = firstStepOf(blobA);
        if (!op.isEmpty())
            bed->server().setHandler(op, original);
        QFile::remove(staging);

        QCOMPARE(after.value("status").toString(), status);
        QCOMPARE(after.value("phase").toString(), phase);
        QCOMPARE(after.value("next").toInt(), next);
        QCOMPARE(after.value("error").toString(), error);
        // The field itself has to be missing after a success; an empty error left in the record
        // would not do.
        QCOMPARE(after.contains("error"), !error.isEmpty());
        QCOMPARE(bed->server().receivedFor(op).isEmpty(), op.isEmpty());
        if (op == "blob_put") {
            const QJsonObject sent = bed->server().receivedFor(op).first().request;
            // The pump sends the chunk that the stored count names, so the index in the request
            // equals next from before the step.
            const qint64 index = start.value("next").toInteger();
            QCOMPARE(sent.value("index").toInteger(), index);
            // Chunk 3 starts at 3 × 32,784 = 98,352, which leaves 1,712 of the 100,064 bytes. The
            // hash sent along is that of the sealed bytes, not of the plain file.
            const QByteArray box = QByteArray::fromBase64(sent.value("box").toString().toLatin1());
            // Chunk i of the staging file: 32,784 bytes, the last 1,712.
            QCOMPARE(box, documentBytes(100000 + 64).mid(index * 32784, index == 3 ? 1712 : 32784));
            QCOMPARE(sent.value("sha256").toString(), sha256Hex(box));
        }
        // A transient failure keeps the record out for a while.
        if (status == "paused")
            QVERIFY(!ChatClientProbe::transferPauses(*alice).value(blobA).hasExpired());
        // A failed record is kept out by its status and needs no pause.
        if (status == "failed")
            QVERIFY(!ChatClientProbe::transferPauses(*alice).contains(blobA));
    }

    // The rows differ only in how the server's box for chunk 1 is made. A good one moves the count
    // from 1 to 2; the others fail the download with integrity and leave the count at 1.
    void fetchedChunks_data()
    {
        QTest::addColumn<QString>("boxForm");  // "good", "line break", "other hash", "wrong chunk"
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("next");
        QTest::addColumn<QString>("error");

        QTest::newRow("good chunk") << "good" << "active" << 2 << "";
        QTest::newRow("line break in the box") << "line break" << "failed" << 1 << "integrity";
        QTest::newRow("hash differs") << "other hash" << "failed" << 1 << "integrity";
        QTest::newRow("chunk of another index") << "wrong chunk" << "failed" << 1 << "integrity";
    }

    void fetchedChunks()
    {
        QFETCH(QString, boxForm);
        QFETCH(QString, status);
        QFETCH(int, next);
        QFETCH(QString, error);

        const QJsonObject manifest = documentManifest(blobA);
        const QByteArray plain = documentBytes(100000);
        bool ok = false;
        // For "wrong chunk" the plain bytes from 65,536 on are sealed as chunk 2 and then served
        // as chunk 1. The box and its hash agree with each other, so only opening it under the
        // expected index can show the mix-up.
        const QByteArray box = cryptAttachmentChunk(true, manifest, boxForm == "wrong chunk" ? 2 : 1,
                                                    plain.mid(boxForm == "wrong chunk" ? 65536 : 32768, 32768), ok);
        QVERIFY(ok);
        QString text = QString::fromLatin1(box.toBase64());
        // Lenient Base64 decoding skips a line break and would give the right bytes. The step is
        // expected to refuse the text all the same.
        if (boxForm == "line break")
            text.insert(40, '\n');
        const QString hash = boxForm == "other hash" ? QString(64, '1') : sha256Hex(box);

        // The record has one chunk already and asks for index 1. Its message from Bob is stored
        // too, since a download whose message cannot be found fails before it fetches anything.
        stage({{blobA, record(manifest, "download", "get", {{"next", 1}, {"from", bobUid}, {"scope", bobUid},
                                                             {"id", "m-get"}, {"target", "/nowhere/x.pdf"}})}},
              {fromBob("m-get", manifest)});
        const QString staging = alice->transferStagingPath(blobA, false);
        // Stands for the sealed chunk 0 with its 32,784 bytes, so the file's length agrees with
        // next 1.
        QVERIFY(writeFileBytes(staging, QByteArray(32784, 's')));
        const LocalChatServer::Handler original = bed->server().handler("blob_get");
        // Only index 1 gets the prepared box. After a good chunk the pump goes on to index 2, and
        // the error given there ends the run; firstStepOf has kept the earlier record by then.
        bed->server().setHandler("blob_get", [&](const QJsonObject& request, const QString&) {
            return request.value("index").toInt() == 1 ? QJsonObject{{"ok", true}, {"box", text}, {"sha256", hash}}
                                                       : QJsonObject{{"ok", false}, {"error", "invalid_input"}};
        });
        const QJsonObject after = firstStepOf(blobA);
        // Must happen before the test returns, as the handler refers to its local variables.
        bed->server().setHandler("blob_get", original);

        QCOMPARE(after.value("status").toString(), status);
        QCOMPARE(after.value("next").toInt(), next);
        QCOMPARE(after.value("error").toString(), error);
        // On success the sealed box is appended as it came, right behind chunk 0. On failure
        // nothing may follow the first 32,784 bytes.
        QCOMPARE(readAll(staging).mid(32784), status == "active" ? box : QByteArray());
        // The file may be read and written by its owner only.
        if (status == "active")
            QCOMPARE(modeOf(staging), 0600);
        QFile::remove(staging);
    }

    // Each row combines the state of the own message with the phase of the record. The message's
    // id is fixed in the record beforehand, and this is what lets the pump tell a message already
    // sent from one still to send.
    void publication_data()
    {
        QTest::addColumn<QString>("rowStatus");  // the own row with the fixed id; empty: none yet
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("phaseAfter");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("sends");

        QTest::newRow("publish sends once") << "" << "publish" << false << "active" << "publication" << "" << 1;
        // After a crash between the send and the record: the fixed id finds the row, nothing goes twice.
        QTest::newRow("already published") << "accepted" << "publish" << false << "complete" << "publish" << "" << 0;
        QTest::newRow("accepted") << "accepted" << "publication" << false << "complete" << "publication" << "" << 0;
        // The message's own error is carried over into the transfer.
        QTest::newRow("failed") << "failed" << "publication" << false << "failed" << "publication" << "not_friend" << 0;
        // The retry mark makes the pump send again although a row with the fixed id exists.
        // Without it the failed row would settle the matter.
        QTest::newRow("failed, retried") << "failed" << "publish" << true << "active" << "publication" << "" << 1;
    }

    void publication()
    {
        QFETCH(QString, rowStatus);
        QFETCH(QString, phase);
        QFETCH(bool, retry);
        QFETCH(QString, status);
        QFETCH(QString, phaseAfter);
        QFETCH(QString, error);
        QFETCH(int, sends);

        const QJsonObject manifest = documentManifest(blobA);
        QJsonObject start = record(manifest, "upload", phase, {{"scope", bobUid}, {"id", "fixed-1"}});
        if (retry)
            start.insert("retry", true);
        QJsonArray rows;
        // The row carries an error even when it is accepted. The transfer must take it over only
        // from a failed message, so the accepted rows expect an empty error.
        if (!rowStatus.isEmpty())
            rows.append(QJsonObject{{"from", aliceUid}, {"to", bobUid}, {"id", "fixed-1"}, {"text", "notes.pdf"},
                                    {"status", rowStatus}, {"error", "not_friend"}, {"attachment", manifest}});
        stage({{blobA, start}}, rows);
        const QString staging = alice->transferStagingPath(blobA, true);
        QVERIFY(writeFileBytes(staging, "sealed"));
        ChatClientProbe::stopTimers(*alice);
        alice->pumpTransfers();
        // Read straight after the call, with no wait in between: the look for the message and the
        // queueing of a new one are done before pumpTransfers returns.
        const QJsonObject after = transferOf(*alice, blobA);
        QCOMPARE(after.value("status").toString(), status);
        QCOMPARE(after.value("phase").toString(), phaseAfter);
        QCOMPARE(after.value("error").toString(), error);
        // The mark is used up by the one retry. If it stayed, the next look at the message could
        // send it again.
        QVERIFY(!after.contains("retry"));
        // The sealed file is given up only once the message is accepted. While the publication is
        // open or has failed, it stays for a further try.
        QCOMPARE(QFile::exists(staging), status != "complete");
        QFile::remove(staging);
        int own = 0;
        for (const QJsonValue& value : ChatClientProbe::store(*alice).value("messages").toArray())
            own += value.toObject().value("id").toString() == "fixed-1" ? 1 : 0;
        // A retry reuses the row with the fixed id, so there is one such message in every case,
        // whether it was there before or has just been made.
        QCOMPARE(own, 1);
        // Each send leaves one entry in the outbox, which makes 0 or 1 here.
        QCOMPARE(int(ChatClientProbe::store(*alice).value("outbox").toArray().size()), sends);
        settle();
        QJsonObject store = ChatClientProbe::store(*alice);
        // Takes the queued message out again so that it does not go out during a later test.
        store.remove("outbox");
        QVERIFY(alice->saveStore(store));
    }

    // A message still pending says neither success nor failure, so its transfer has to wait. The
    // pump must not stop there: in the same call it moves on to blob b.
    void pendingPublicationIsPassedOver()
    {
        const QJsonObject waiting = record(documentManifest(blobA), "upload", "publication",
                                           {{"scope", bobUid}, {"id", "fixed-2"}});
        stage({{blobA, waiting}, {blobB, record(documentManifest(blobB), "upload", "finish", {{"scope", bobUid}})}},
              {QJsonObject{{"from", aliceUid}, {"to", bobUid}, {"id", "fixed-2"}, {"text", "notes.pdf"},
                           {"status", "pending"}}});
        alice->pumpTransfers();
        QCOMPARE(ChatClientProbe::lastPumpedTransfer(*alice), blobB);
        // Compares the whole record: passing over it writes nothing, not even a new status.
        QCOMPARE(transferOf(*alice, blobA), waiting);
        settle();
    }

    // The fate of the staging file depends on whether its content can be had again. A stored
    // attachment's partial file is removed, while a relayed copy or the device's own sent copy is
    // kept, since the server holds no blob to fetch it from.
    void vanishedDownloads_data()
    {
        QTest::addColumn<bool>("relayOnly");
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("ownUpload");  // the staging file is this device's own sent copy
        QTest::addColumn<bool>("fileKept");

        QTest::newRow("stored attachment, message deleted") << false << false << false << false;
        QTest::newRow("relay copy, group not listed") << true << true << false << true;
        QTest::newRow("relay copy, peer blocked") << true << false << false << true;
        QTest::newRow("own sent copy, group not listed") << true << true << true << true;
    }

    // A download whose message cannot be found fails, and the next record runs in the same run.
    void vanishedDownloads()
    {
        QFETCH(bool, relayOnly);
        QFETCH(bool, group);
        QFETCH(bool, ownUpload);
        QFETCH(bool, fileKept);

        const QJsonObject manifest = relayOnly ? pictureManifest(blobA, true) : documentManifest(blobA);
        const QString from = ownUpload ? aliceUid : bobUid;
        // Relay copies are stored under "local-" plus the blob id, so the key of the record and
        // the blob in its manifest differ here.
        const QString key = relayOnly ? "local-" + blobA : blobA;
        QJsonObject download = record(manifest, "download", relayOnly ? "assemble" : "get",
                                      {{"from", from}, {"scope", group ? QString(33, 'g') : bobUid},
                                       {"group", group}, {"id", "m-gone"}, {"target", "/nowhere/x"}});
        QJsonArray messages;
        QJsonArray groupMessages;
        QJsonObject row = fromBob("m-gone", manifest);
        row.insert("from", from);
        // The stored attachment gets no message at all, as if deleted. The relay cases do have
        // one, but it lies in a group that is not listed or comes from a blocked peer, which has
        // to count as not found too.
        if (group) {
            row.insert("gid", QString(33, 'g'));
            groupMessages.append(row);
        } else if (relayOnly) {
            messages.append(row);
        }
        stage({{key, download}, {blobB, record(documentManifest(blobB), "upload", "finish", {{"scope", bobUid}})}},
              messages, groupMessages);
        // The download comes first, the upload last.
        ChatClientProbe::lastPumpedTransfer(*alice) = blobB;
        if (!group && relayOnly) {
            // The block is added after stage(), which does not take a list of blocked users. The
            // next stage() removes it again.
            QJsonObject store = ChatClientProbe::store(*alice);
            store.insert("blocked", QJsonArray{QJsonObject{{"uid", bobUid}}});
            QVERIFY(alice->saveStore(store));
        }
        // The own sent copy lies at the path for uploads although its record is a download.
        const QString staging = alice->transferStagingPath(blobA, ownUpload);
        QVERIFY(writeFileBytes(staging, "the only copy"));

        alice->pumpTransfers();
        // The download has failed without a request, and the same call went on to start the upload
        // of blob b.
        QCOMPARE(ChatClientProbe::lastPumpedTransfer(*alice), blobB);
        const QJsonObject after = transferOf(*alice, key);
        QCOMPARE(after.value("status").toString(), QString("failed"));
        QCOMPARE(after.value("error").toString(), QString("unavailable"));
        QCOMPARE(QFile::exists(staging), fileKept);
        settle();
        QFile::remove(staging);
    }

    // A cancel during the staging job stops it at its next timer event, before anything is committed.
    void cancelledStagingJobCommitsNothing()
    {
        // No other record may be there, as the pump could otherwise be busy with something else
        // than the staging job.
        stage({});
        QTemporaryDir folder;
        const QString path = folder.filePath("film.bin");
        // Large enough that the job is still sealing when the cancel is stored. With a small file
        // it could be finished before.
        QVERIFY(writeFileBytes(path, documentBytes(32 * 1024 * 1024)));
        QSignalSpy staged(alice.get(), &ChatClient::attachmentStaged);
        const QString blob = alice->stageAttachment(false, aliceUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_VERIFY(ChatClientProbe::pumpBusy(*alice));
        QJsonObject cancelled = transferOf(*alice, blob);
        cancelled.insert("status", "cancelled");
        // The new run value also parts the record from the run under which the job was started.
        cancelled.insert("run", "cancel-run");
        alice->storeTransfer(blob, cancelled);
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::pumpBusy(*alice), 15000);
        // The job must not write its own result over the cancelled record: every field is as the
        // test stored it.
        QCOMPARE(transferOf(*alice, blob), cancelled);
        QVERIFY(!QFile::exists(alice->transferStagingPath(blob, true)));
        QCOMPARE(staged.size(), 0);
        // Looks for anything named after the blob next to the store file, hidden files included,
        // so an unfinished temporary file would be found as well.
        QCOMPARE(QDir(QFileInfo(ChatClientProbe::storePath(*alice)).path())
                     .entryList({"*" + blob + "*"}, QDir::Files | QDir::Hidden),
                 QStringList());
        settle();
    }

    // Of the messages stored here, only the received one with a sequence number is found, and only
    // under its sender's uid. The lookup returns the attachment with its key, so a message that is
    // pending, unnumbered, from someone else or from a group not listed has to give an empty
    // object.
    void attachmentLookup()
    {
        const QJsonObject manifest = documentManifest(blobA);
        QJsonObject groupRow = fromBob("m-group", manifest);
        groupRow.insert("gid", QString(33, 'g'));
        QJsonObject pending{{"from", aliceUid}, {"to", bobUid}, {"id", "m-own"}, {"text", "x"}, {"status", "pending"},
                            {"attachment", manifest}};
        stage({}, {fromBob("m-received", manifest), pending, fromBob("m-noseq", manifest, 0)}, {groupRow});
        const QJsonObject found = alice->findAttachmentMessage(false, bobUid, "m-received");
        QCOMPARE(found.value("attachment").toObject().value("key").toString(), keyOf('k'));
        QVERIFY(alice->findAttachmentMessage(false, aliceUid, "m-own").isEmpty());
        QVERIFY(alice->findAttachmentMessage(false, bobUid, "m-noseq").isEmpty());
        // Alice is the recipient of this message. The uid has to be that of the sender, so asking
        // with hers finds nothing.
        QVERIFY(alice->findAttachmentMessage(false, aliceUid, "m-received").isEmpty());
        QVERIFY(alice->findAttachmentMessage(true, bobUid, "m-group").isEmpty());
    }

    // Each row stores one transfer and says whether the window lists it and with how many bytes
    // done. Hidden are downloads from blocked peers, complete uploads without their message,
    // transfers of groups not listed, and all of them until the contacts are loaded.
    void transferRows_data()
    {
        QTest::addColumn<QJsonObject>("transfer");
        QTest::addColumn<bool>("blockBob");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<qint64>("done");  // -1: not listed
        QTest::addColumn<bool>("hasError");

        const QJsonObject fromBobDownload{{"from", "BOB"}, {"scope", "BOB"}, {"id", "m-received"}};
        QJsonObject large = documentManifest(blobA);
        // 2,000,000 bytes in chunks of 262,144 need eight chunks, the last one not full. Eight
        // times the chunk size is 2,097,152, more than the file has, so done must be cut to the
        // size.
        large.insert("size", 2000000);
        large.insert("chunkBytes", 262144);
        QTest::newRow("queued upload in stage") << record(documentManifest(blobA), "upload", "stage",
                                                          {{"scope", "BOB"}})
                                                << false << true << qint64(0) << false;
        QTest::newRow("done capped at the size") << record(large, "upload", "put", {{"scope", "BOB"}, {"next", 8},
                                                                                   {"error", "server_busy"}})
                                                 << false << true << qint64(2000000) << true;
        // Two chunks of 32,768 bytes are done, which gives 65,536.
        QTest::newRow("download of a visible message") << record(documentManifest(blobA), "download", "get",
                                                                 withField(fromBobDownload, "next", 2))
                                                       << false << true << qint64(65536) << false;
        QTest::newRow("download from a blocked peer") << record(documentManifest(blobA), "download", "get",
                                                                fromBobDownload)
                                                      << true << true << qint64(-1) << false;
        QTest::newRow("complete upload without its message")
            << record(documentManifest(blobA), "upload", "publication", {{"scope", "BOB"}, {"status", "complete"}})
            << false << true << qint64(-1) << false;
        QTest::newRow("group not listed") << record(documentManifest(blobA), "upload", "stage",
                                                    {{"scope", QString(33, 'g')}, {"group", true}})
                                          << false << true << qint64(-1) << false;
        QTest::newRow("before the contacts are loaded") << record(documentManifest(blobA), "upload", "stage",
                                                                  {{"scope", "BOB"}})
                                                        << false << false << qint64(-1) << false;
    }

    void transferRows()
    {
        QFETCH(QJsonObject, transfer);
        QFETCH(bool, blockBob);
        QFETCH(bool, listed);
        QFETCH(qint64, done);
        QFETCH(bool, hasError);

        // Puts Bob's real uid in place of the name used in the data rows. The scope of the group
        // row is left as it is.
        for (const char* field : {"from", "scope"}) {
            if (transfer.value(QLatin1String(field)).toString() == "BOB")
                transfer.insert(QLatin1String(field), bobUid);
        }
        // The received message is stored for all rows, but only the downloads refer to its id. The
        // complete upload has another id and so remains without a message.
        stage({{blobA, transfer}}, {fromBob("m-received", documentManifest(blobA))});
        if (blockBob) {
            QJsonObject store = ChatClientProbe::store(*alice);
            store.insert("blocked", QJsonArray{QJsonObject{{"uid", bobUid}}});
            QVERIFY(alice->saveStore(store));
        }
        ChatClientProbe::setContactsLoaded(*alice, listed);
        const QJsonArray rows = alice->transferRows();
        // Restored before the first check, because a failed check leaves the function and would
        // pass the changed flag on to later tests.
        ChatClientProbe::setContactsLoaded(*alice, true);
        QCOMPARE(rows.size(), done < 0 ? 0 : 1);
        if (done < 0)
            return;
        const QJsonObject row = rows.first().toObject();
        QCOMPARE(row.value("done").toInteger(), done);
        QCOMPARE(row.value("blob").toString(), blobA);
        QCOMPARE(row.value("name").toString(), QString("notes.pdf"));
        QCOMPARE(row.value("total"), transfer.value("manifest").toObject().value("size"));
        QCOMPARE(row.value("direction"), transfer.value("direction"));
        QCOMPARE(row.value("status"), transfer.value("status"));
        QCOMPARE(row.contains("error"), hasError);
        // The rows go to the window, which needs neither the manifest nor the key that opens the
        // file.
        QVERIFY(!row.contains("manifest"));
        QVERIFY(!row.contains("key"));
    }

    // Ends the session: keep it last. The record stays for the next session; nothing is committed.
    void sessionResetAbortsTheStagingJob()
    {
        stage({});
        QTemporaryDir folder;
        const QString path = folder.filePath("film.bin");
        QVERIFY(writeFileBytes(path, documentBytes(32 * 1024 * 1024)));
        QSignalSpy staged(alice.get(), &ChatClient::attachmentStaged);
        const QString blob = alice->stageAttachment(false, aliceUid, path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        // Read while the session is still open, as the folder is searched after the reset.
        const QString storePath = ChatClientProbe::storePath(*alice);
        QTRY_VERIFY(ChatClientProbe::pumpBusy(*alice));
        alice->resetSession();
        // The pump is free as soon as resetSession returns, without waiting for the job to wind
        // down.
        QVERIFY(!ChatClientProbe::pumpBusy(*alice));
        QVERIFY(ChatClientProbe::lastPumpedTransfer(*alice).isEmpty());
        // The unfinished staging file goes with the job; nothing is ever committed.
        QTRY_COMPARE(QDir(QFileInfo(storePath).path()).entryList({"*" + blob + "*"}, QDir::Files | QDir::Hidden),
                     QStringList());
        QCOMPARE(staged.size(), 0);
    }
};

// Qt Test runs the slots in the order in which they are declared, which keeps the session reset at
// the end. A new test belongs above it.
QTEST_MAIN(TransfersPumpTest)
#include "tst_transferspump.moc"
