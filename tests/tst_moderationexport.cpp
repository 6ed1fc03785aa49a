/*
 * Exports case attachments through a moderator's client against a local chat server and checks the
 * result signal, the requests sent and the files left behind. The client first asks for the case
 * and takes a small file from that reply; a larger one is fetched chunk by chunk and replaces the
 * target only after every check has passed. Server and clients are set up once and shared by the
 * tests. Each test or data row gets its own save folder holding an earlier file, and the server's
 * real handlers are restored after it, so a test may wrap them freely.
 */
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/evidencefixture.h"
#include "support/testhelpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lies at the target path before each export. Finding these bytes afterwards proves that a failed
// export replaced nothing.
const QByteArray earlier = "an earlier file at this path";

} // namespace

// Moderators save evidence attachments of a case to a local file.
class ModerationExportTest : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so being declared first keeps the server alive until
    // the clients are gone.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;  // reports
    std::unique_ptr<ChatClient> bob;    // sent the evidence
    std::unique_ptr<ChatClient> moderator;
    std::unique_ptr<QTemporaryDir> saves;
    // The server's own answers, which tests wrap to bend one reply.
    LocalChatServer::Handler caseHandler;
    LocalChatServer::Handler chunkHandler;

    LocalChatServer& server() { return bed->server(); }
    QString target() const { return saves->filePath("evidence-copy.pdf"); }
    QStringList chunkIndexes() const
    {
        QStringList indexes;
        for (const LocalChatServer::Received& received : bed->server().receivedFor("mod_chunk"))
            indexes << QString::number(received.request.value("index").toInt());
        return indexes;
    }
    // Starts an export and waits for its one signal; ok as signalled.
    bool exportOnce(const QString& receipt, const QString& blob)
    {
        // The spy has to exist before the call, because an export refused on its arguments signals
        // before the call returns.
        QSignalSpy exported(moderator.get(), &ChatClient::caseAttachmentExported);
        moderator->exportCaseAttachment(receipt, blob, target());
        if (!QTest::qWaitFor([&] { return exported.size() == 1; }, 30000))
            return false;
        // QCOMPARE and QVERIFY leave the enclosing function with a plain return, which does not
        // compile in a function returning bool. The void lambdas give them something to return
        // from; a failure is still recorded.
        [&] {
            QCOMPARE(exported.first().at(0).toString(), receipt);
            QCOMPARE(exported.first().at(1).toString(), blob);
        }();
        // Nothing more arrives once the export has ended.
        [&] { QVERIFY(ClientTestbed::quiesce(*moderator)); }();
        // The count is taken again after the client has settled, so a second signal for the same
        // export turns the result into false.
        return exported.size() == 1 && exported.first().at(2).toBool();
    }
    // The save folder holds only the target (or nothing): no temporary file stayed behind.
    void expectOnlyTarget(bool present)
    {
        // Hidden files are listed as well, because a temporary file whose name starts with a dot
        // would otherwise go unnoticed.
        const QStringList entries = QDir(saves->path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(entries, present ? QStringList{"evidence-copy.pdf"} : QStringList());
    }
    // A case filed directly: the evidence as given, one attachment per item.
    QString fileCase(const QList<QJsonObject>& attachments)
    {
        // The order of the items is kept; refusedEvidence() depends on which of two listings comes
        // first.
        QJsonArray evidence;
        for (const QJsonObject& attachment : attachments)
            evidence.append(QJsonObject{{"from", bob->userId()}, {"id", evidenceHex(8)}, {"text", ""},
                                        {"attachment", attachment}});
        // Filed at the server without going through the reporting client, so a test controls every
        // field of the descriptor, including malformed ones.
        return server().fileCase(alice->userId(), evidenceHex(16),
                                 {{"reporter", alice->userId()}, {"kind", "user"}, {"target", bob->userId()},
                                  {"evidence", evidence}});
    }
    // A reporter's sealed-blob descriptor of a stored attachment.
    static QJsonObject descriptor(const QJsonObject& manifest)
    {
        // Copies only these fields. Kind, thumbnail and relayOnly are absent here and appear only
        // when a row of refusedEvidence() adds them.
        return {{"mode", "sealed_blob"}, {"blob", manifest.value("blob")}, {"name", manifest.value("name")},
                {"mime", manifest.value("mime")}, {"size", manifest.value("size")},
                {"sha256", manifest.value("sha256")}, {"key", manifest.value("key")},
                {"chunkBytes", manifest.value("chunkBytes")}};
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        bob = bed->registeredClient("bob");
        QVERIFY(bob);
        moderator = bed->registeredClient("moderator");
        QVERIFY(moderator);
        server().grantModerator(moderator->userId());
        // Fetched before any test replaces them. The wrappers call them for the genuine reply, and
        // cleanup() puts them back.
        caseHandler = server().handler("mod_case");
        chunkHandler = server().handler("mod_chunk");
        for (ChatClient* client : {alice.get(), bob.get(), moderator.get()})
            QVERIFY(ClientTestbed::quiesce(*client));
    }

    // Runs before every data row, not just once per test function. The folder must be made first,
    // since target() builds its path from it.
    void init()
    {
        saves = std::make_unique<QTemporaryDir>();
        QVERIFY(writeRaw(target(), earlier));
        server().setInlineEvidenceLimit(49152);
        // Drops the requests of earlier tests, so chunkIndexes() sees only those of the current
        // export.
        server().clearReceived();
    }

    // Qt Test also calls this after a failed check has ended a test early, which is why the
    // handlers are restored here and not at the end of each test.
    void cleanup()
    {
        server().clearFault("mod_chunk");
        server().setHandler("mod_case", caseHandler);
        server().setHandler("mod_chunk", chunkHandler);
    }

    void chunkedExports_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("chunkBytes");
        QTest::addColumn<QStringList>("indexes");
        QStringList twelve;
        for (int i = 0; i < 12; ++i)
            twelve << QString::number(i);
        // 3,000,000 bytes fill 11 chunks of 262,144 and leave 116,416 for a twelfth, so the
        // indexes run from 0 to 11.
        QTest::newRow("3 MB document") << qint64(3'000'000) << qint64(262144) << twelve;
        // 70,000 bytes make two full chunks of 32,768 and one of 4,464. Several tests below use
        // this same split.
        QTest::newRow("three small chunks") << qint64(70'000) << qint64(32768) << QStringList{"0", "1", "2"};
        // An empty file still has one chunk, so index 0 is asked for and nothing else.
        QTest::newRow("empty file") << qint64(0) << qint64(32768) << QStringList{"0"};
    }

    // A reports B's document; the moderator's copy equals the original, chunk by chunk in order.
    void chunkedExports()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, chunkBytes);
        QFETCH(QStringList, indexes);
        // With -1 even a file of 0 bytes is over the inline limit, which forces every row through
        // the chunk requests.
        server().setInlineEvidenceLimit(-1);
        const EvidenceFile file = sealEvidence(server(), size, chunkBytes);
        QVERIFY(!file.manifest.isEmpty());
        const QString receipt = reportAttachment(*alice, bob->userId(), file.manifest);
        QVERIFY(!receipt.isEmpty());
        // Sealing adds 16 bytes, so the single chunk of an empty file consists of just those.
        if (size == 0)
            QCOMPARE(file.sealed.first().size(), 16);

        const QString blob = file.manifest.value("blob").toString();
        QVERIFY(exportOnce(receipt, blob));
        QCOMPARE(chunkIndexes(), indexes);
        const auto chunkRequest = server().receivedFor("mod_chunk").first().request;
        QCOMPARE(chunkRequest.value("receipt").toString(), receipt);
        QCOMPARE(chunkRequest.value("blob").toString(), blob);
        // toInt() in chunkIndexes() would read a missing or textual index as 0, so the type is
        // checked separately.
        QVERIFY(chunkRequest.value("index").isDouble());
        QCOMPARE(readAll(target()), file.plain);
        // Only the owner may read or write the saved evidence.
        QCOMPARE(modeOf(target()), 0600);
        expectOnlyTarget(true);
        // Chunk fetches are polls: only the case is logged.
        const QStringList log = clientLogMessages(*moderator);
        QVERIFY(log.contains("mod_case ok"));
        QVERIFY(!log.join('\n').contains("mod_chunk ok"));
    }

    // The expected indexes show where the export stops. A bad chunk 1 means chunk 2 is never asked
    // for, while the digest of the whole file can be judged only after all three have arrived.
    void failedChunks_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("indexes");
        QTest::newRow("wrong digest on chunk 1") << "digest" << QStringList{"0", "1"};
        QTest::newRow("wrong digest on chunk 1, no earlier file") << "digest" << QStringList{"0", "1"};
        QTest::newRow("chunk 1 does not open") << "sealed" << QStringList{"0", "1"};
        QTest::newRow("chunk 1 not Base64") << "base64" << QStringList{"0", "1"};
        QTest::newRow("chunk 1 refused") << "refused" << QStringList{"0", "1"};
        QTest::newRow("chunk 1 of another index") << "swapped" << QStringList{"0", "1"};
        QTest::newRow("whole file differs") << "whole" << QStringList{"0", "1", "2"};
    }

    // Any failure ends the export at once; the earlier file at the path stays as it was.
    void failedChunks()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, indexes);
        // The row's name steers the test: its ending decides whether the earlier file is removed
        // first, so renaming the row changes what it covers.
        const bool noEarlier = QByteArray(QTest::currentDataTag()).endsWith("no earlier file");
        if (noEarlier)
            QVERIFY(QFile::remove(target()));
        EvidenceFile file = sealEvidence(server(), 70'000, 32768);
        QJsonObject stored = file.manifest;
        // The false digest goes into the manifest before it is reported. Every chunk still passes
        // its own checks, and only the comparison over the whole file can fail.
        if (fault == "whole")
            stored.insert("sha256", sha256HexBytes("something else"));
        const QString receipt = reportAttachment(*alice, bob->userId(), stored);
        QVERIFY(!receipt.isEmpty());
        if (fault != "whole") {
            const QList<QByteArray> sealed = file.sealed;
            // Chunk 0 passes; chunk 1 comes back bent.
            server().setHandler("mod_chunk", [this, fault, sealed](const QJsonObject& request, const QString& uid) {
                // Starts from the genuine reply and changes only what the fault needs, so the
                // other checks on the chunk still pass.
                QJsonObject reply = chunkHandler(request, uid);
                if (request.value("index").toInt() != 1)
                    return reply;
                if (fault == "refused")
                    return QJsonObject{{"ok", false}, {"error", "not_found"}};
                if (fault == "digest") {
                    // The box stays intact while the digest belongs to altered bytes, so the two
                    // no longer match.
                    reply.insert("sha256", sha256HexBytes(flipped(sealed.at(1), 0)));
                } else if (fault == "base64") {
                    // An asterisk is not in the Base64 alphabet, so a strict decoder has to reject
                    // the box.
                    reply.insert("box", "*" + reply.value("box").toString());
                } else {
                    // Well-formed and with a matching digest, yet not chunk 1 of this file.
                    const QByteArray box = fault == "sealed" ? flipped(sealed.at(1), 40) : sealed.at(0);
                    // The digest is computed over the replaced box, which takes the digest check
                    // out of play. For "swapped" the box is chunk 0's, undamaged, so it is refused
                    // only if opening a chunk depends on its index.
                    reply.insert("box", QString::fromLatin1(box.toBase64()));
                    reply.insert("sha256", sha256HexBytes(box));
                }
                return reply;
            });
        }
        QSignalSpy failed(moderator.get(), &ChatClient::failed);
        QVERIFY(!exportOnce(receipt, file.manifest.value("blob").toString()));
        QCOMPARE(chunkIndexes(), indexes);
        QCOMPARE(QFile::exists(target()), !noEarlier);
        if (!noEarlier)
            QCOMPARE(readAll(target()), earlier);
        expectOnlyTarget(!noEarlier);
        // A refused chunk is the transport's to report; a bad chunk is the export's own outcome.
        QCOMPARE(failed.size(), fault == "refused" ? 1 : 0);
    }

    // The next chunk is asked for only once the previous one has been answered.
    void oneChunkRequestAtATime()
    {
        server().setInlineEvidenceLimit(-1);
        const EvidenceFile file = sealEvidence(server(), 70'000, 32768);
        const QString receipt = reportAttachment(*alice, bob->userId(), file.manifest);
        QVERIFY(!receipt.isEmpty());
        int answered = 0;
        QList<QPair<int, int>> arrivals;  // index asked for, chunks answered before it arrived
        server().setHandler("mod_chunk", [&](const QJsonObject& request, const QString& uid) {
            // The handler runs when a request arrives, while its reply is held back. The pair
            // therefore records how many chunks had been answered at that moment; a request sent
            // ahead would show up as {1, 0}.
            arrivals << qMakePair(request.value("index").toInt(), answered);
            return chunkHandler(request, uid);
        });
        server().holdReplies("mod_chunk");
        QSignalSpy exported(moderator.get(), &ChatClient::caseAttachmentExported);
        moderator->exportCaseAttachment(receipt, file.manifest.value("blob").toString(), target());
        for (int index = 0; index < 3; ++index) {
            QTRY_COMPARE(server().heldCount("mod_chunk"), 1);
            // Counted before the release, because the release lets the client send its next
            // request, and that one has to see the new number.
            ++answered;
            QCOMPARE(server().releaseHeld("mod_chunk"), 1);
        }
        server().releaseReplies("mod_chunk");
        QTRY_COMPARE(exported.size(), 1);
        QCOMPARE(exported.first().at(2).toBool(), true);
        QCOMPARE(arrivals, (QList<QPair<int, int>>{{0, 0}, {1, 1}, {2, 2}}));
        QCOMPARE(readAll(target()), file.plain);
    }

    // Sign-out under way: no signal, and the half-written copy goes with the export.
    void exportEndsSilentlyWithTheSession()
    {
        server().setInlineEvidenceLimit(-1);
        const EvidenceFile file = sealEvidence(server(), 70'000, 32768);
        const QString receipt = reportAttachment(*alice, bob->userId(), file.manifest);
        QVERIFY(!receipt.isEmpty());
        server().holdReplies("mod_chunk");
        QSignalSpy exported(moderator.get(), &ChatClient::caseAttachmentExported);
        moderator->exportCaseAttachment(receipt, file.manifest.value("blob").toString(), target());
        QTRY_COMPARE(server().heldCount("mod_chunk"), 1);
        // The first chunk is written to the temporary file before the session ends.
        server().releaseHeld("mod_chunk");
        // The second held request proves that chunk 0 has been dealt with, since the client asks
        // for chunk 1 only after that.
        QTRY_COMPARE(server().heldCount("mod_chunk"), 1);
        moderator->logout();
        // The reply to chunk 1 is let go only after the sign-out, so it must neither revive the
        // export nor cause a signal.
        server().releaseReplies("mod_chunk");
        QVERIFY(ClientTestbed::quiesce(*moderator));
        QCOMPARE(exported.size(), 0);
        QCOMPARE(readAll(target()), earlier);
        // Polled, as the temporary file may disappear a little later than the client settles;
        // expectOnlyTarget() looks only once.
        QTRY_VERIFY(QDir(saves->path()).entryList(QDir::Files | QDir::Hidden) == QStringList{"evidence-copy.pdf"});
        // The moderator is shared by all tests, so it has to be signed in again for those that
        // follow.
        QVERIFY(bed->signIn(*moderator, "moderator"));
        QVERIFY(ClientTestbed::quiesce(*moderator));
    }

    void inlineEvidence_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QJsonObject>("tamper");  // fields replaced in the inline attachment
        QTest::addColumn<bool>("ok");
        QTest::newRow("49,152 bytes") << qint64(49152) << QJsonObject() << true;
        // One byte more than the row above, with nothing tampered, so the size alone causes the
        // refusal.
        QTest::newRow("49,153 bytes") << qint64(49153) << QJsonObject() << false;
        QTest::newRow("one byte") << qint64(1) << QJsonObject() << true;
        QTest::newRow("size differs from the data") << qint64(1000) << QJsonObject{{"size", 999}} << false;
        QTest::newRow("digest differs") << qint64(1000) << QJsonObject{{"sha256", QString(64, 'a')}} << false;
        // "upper" is not a field of the attachment but a mark for the handler below, which turns
        // the genuine digest into capitals.
        QTest::newRow("digest in capitals") << qint64(1000) << QJsonObject{{"upper", true}} << false;
        QTest::newRow("data not Base64") << qint64(1000) << QJsonObject{{"data", "***"}} << false;
        // Null marks a field to be removed, not one to be sent as null.
        QTest::newRow("size missing") << qint64(1000) << QJsonObject{{"size", QJsonValue::Null}} << false;
    }

    // Small files come inline with the case; length and digest decide.
    void inlineEvidence()
    {
        QFETCH(qint64, size);
        QFETCH(QJsonObject, tamper);
        QFETCH(bool, ok);
        // The server's limit follows the row, so even 49,153 bytes arrive inline and it is the
        // client's own bound that refuses them.
        server().setInlineEvidenceLimit(size);
        const EvidenceFile file = sealEvidence(server(), size, 32768);
        const QString receipt = reportAttachment(*alice, bob->userId(), file.manifest);
        QVERIFY(!receipt.isEmpty());
        server().setHandler("mod_case", [this, tamper](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = caseHandler(request, uid);
            QJsonObject theCase = reply.value("case").toObject();
            QJsonObject submission = theCase.value("submission").toObject();
            QJsonArray evidence = submission.value("evidence").toArray();
            QJsonObject item = evidence.first().toObject();
            QJsonObject attachment = item.value("attachment").toObject();
            // Confirms that the file really came inline; otherwise the changes below would test
            // something else. The lambda is needed because the handler returns an object.
            [&] { QCOMPARE(attachment.value("mode").toString(), QString("inline")); }();
            for (auto it = tamper.begin(); it != tamper.end(); ++it) {
                if (it.key() == "upper")
                    attachment.insert("sha256", attachment.value("sha256").toString().toUpper());
                else if (it.value().isNull())
                    attachment.remove(it.key());
                else
                    attachment.insert(it.key(), it.value());
            }
            // Each nested JSON object taken out above is a copy, so the change has to be written
            // back level by level, from the attachment out to the reply.
            item.insert("attachment", attachment);
            evidence[0] = item;
            submission.insert("evidence", evidence);
            theCase.insert("submission", submission);
            reply.insert("case", theCase);
            return reply;
        });
        QCOMPARE(exportOnce(receipt, file.manifest.value("blob").toString()), ok);
        // Holds for refused rows too: bad inline data does not make the client fall back to
        // fetching chunks.
        QVERIFY(server().receivedFor("mod_chunk").isEmpty());
        QCOMPARE(readAll(target()), ok ? file.plain : earlier);
        if (ok)
            QCOMPARE(modeOf(target()), 0600);
        expectOnlyTarget(true);
    }

    // Each change is laid over a descriptor that passes as it stands, as the first row shows, so a
    // refusal can be traced to that one field.
    void refusedEvidence_data()
    {
        QTest::addColumn<QJsonObject>("change");  // fields replaced in the first evidence attachment
        QTest::addColumn<bool>("twice");          // the blob is listed again, correctly, after it
        QTest::addColumn<bool>("ok");
        QTest::newRow("as reported") << QJsonObject() << false << true;
        QTest::newRow("voice kind") << QJsonObject{{"kind", "voice"}} << false << true;
        QTest::newRow("picture") << QJsonObject{{"kind", "image"}} << false << false;
        // The kind is not needed to recognise a picture: the type alone, or in the next row the
        // name alone, is enough.
        QTest::newRow("picture by type") << QJsonObject{{"mime", "image/jpeg"}} << false << false;
        QTest::newRow("picture by name") << QJsonObject{{"name", "photo.png"}} << false << false;
        QTest::newRow("thumbnail") << QJsonObject{{"thumbnail", "AAAA"}} << false << false;
        QTest::newRow("relay only") << QJsonObject{{"relayOnly", true}} << false << false;
        QTest::newRow("5,000,001 bytes") << QJsonObject{{"size", 5000001}} << false << false;
        QTest::newRow("negative size") << QJsonObject{{"size", -1}} << false << false;
        // The number is the true size, but as a string, so a lenient conversion would let it pass.
        QTest::newRow("size as text") << QJsonObject{{"size", "70000"}} << false << false;
        // "AAAA" is valid Base64 but decodes to 3 bytes.
        QTest::newRow("key not 32 bytes") << QJsonObject{{"key", "AAAA"}} << false << false;
        QTest::newRow("chunk size unknown") << QJsonObject{{"chunkBytes", 65536}} << false << false;
        QTest::newRow("name with a path") << QJsonObject{{"name", "../evidence.pdf"}} << false << false;
        // The case no longer lists the blob that the export asks for, so there is nothing to
        // match.
        QTest::newRow("other blob") << QJsonObject{{"blob", QString(32, 'c')}} << false << false;
        // The first listing of a blob decides. A correct second one does not rescue a refused
        // first.
        QTest::newRow("first of two is a picture") << QJsonObject{{"kind", "image"}} << true << false;
        QTest::newRow("first of two is good") << QJsonObject() << true << true;
    }

    void refusedEvidence()
    {
        QFETCH(QJsonObject, change);
        QFETCH(bool, twice);
        QFETCH(bool, ok);
        server().setInlineEvidenceLimit(-1);
        const EvidenceFile file = sealEvidence(server(), 70'000, 32768);
        QJsonObject first = descriptor(file.manifest);
        for (auto it = change.begin(); it != change.end(); ++it)
            first.insert(it.key(), it.value());
        QList<QJsonObject> attachments{first};
        if (twice)
            attachments << descriptor(file.manifest);
        const QString receipt = fileCase(attachments);
        QCOMPARE(exportOnce(receipt, file.manifest.value("blob").toString()), ok);
        QCOMPARE(readAll(target()), ok ? file.plain : earlier);
        if (!ok)
            QVERIFY(server().receivedFor("mod_chunk").isEmpty());
        expectOnlyTarget(true);
    }

    void targetThatCannotBeWritten()
    {
        server().setInlineEvidenceLimit(-1);
        const EvidenceFile file = sealEvidence(server(), 1000, 32768);
        const QString receipt = fileCase({descriptor(file.manifest)});
        QSignalSpy exported(moderator.get(), &ChatClient::caseAttachmentExported);
        moderator->exportCaseAttachment(receipt, file.manifest.value("blob").toString(),
                                        saves->filePath("missing-folder/evidence.pdf"));
        QTRY_COMPARE(exported.size(), 1);
        QCOMPARE(exported.first().at(2).toBool(), false);
        // No chunk was requested, so the output file is opened before the first fetch and a bad
        // path costs no download.
        QVERIFY(server().receivedFor("mod_chunk").isEmpty());
    }

    void refusedBeforeAnyRequest_data()
    {
        QTest::addColumn<QString>("receipt");
        QTest::addColumn<QString>("blob");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("empty receipt") << "" << QString(32, 'a') << "copy.pdf" << true;
        QTest::newRow("empty blob") << "R-1" << "" << "copy.pdf" << true;
        QTest::newRow("empty path") << "R-1" << QString(32, 'a') << "" << true;
        QTest::newRow("signed out") << "R-1" << QString(32, 'a') << "copy.pdf" << false;
    }

    // The answer comes at once, before the call returns, and nothing is sent.
    void refusedBeforeAnyRequest()
    {
        QFETCH(QString, receipt);
        QFETCH(QString, blob);
        QFETCH(QString, path);
        QFETCH(bool, signedIn);
        // A client that never signs in. The pointer is kept in the test's scope because the
        // reference below refers to the object it owns.
        std::unique_ptr<ChatClient> signedOut = signedIn ? nullptr : bed->newClient();
        ChatClient& client = signedIn ? *moderator : *signedOut;
        QSignalSpy exported(&client, &ChatClient::caseAttachmentExported);
        // An empty path is passed on untouched, since filePath() would turn it into the path of
        // the folder.
        client.exportCaseAttachment(receipt, blob, path.isEmpty() ? path : saves->filePath(path));
        // Deliberately not a waiting check: the signal must already have been sent when the call
        // returns.
        QCOMPARE(exported.size(), 1);
        QCOMPARE(exported.first(), (QVariantList{receipt, blob, false}));
        QCOMPARE(ChatClientProbe::callsUnderWay(client), 0);
    }

    // A plain account's "mod_case" is refused, and so is its export.
    void nonModeratorGetsFalse()
    {
        const EvidenceFile file = sealEvidence(server(), 1000, 32768);
        const QString receipt = reportAttachment(*alice, bob->userId(), file.manifest);
        QSignalSpy exported(alice.get(), &ChatClient::caseAttachmentExported);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->exportCaseAttachment(receipt, file.manifest.value("blob").toString(), target());
        QTRY_COMPARE(exported.size(), 1);
        QCOMPARE(exported.first().at(2).toBool(), false);
        // The refused request is reported through failed() as well as by the export's own false
        // result, as with a refused chunk.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("服务器返回 forbidden"));
        QCOMPARE(readAll(target()), earlier);
        QVERIFY(server().receivedFor("mod_chunk").isEmpty());
    }

};

// Nothing here needs widgets or a display, so a core application is enough.
QTEST_GUILESS_MAIN(ModerationExportTest)
#include "tst_moderationexport.moc"
