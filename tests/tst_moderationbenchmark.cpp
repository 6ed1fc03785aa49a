/*
 * Measures how long a moderator's client takes to fetch, open, check and save a large reported
 * file from the local test server, then compares the saved copy with the original.
 */
#include "core/chatclient.h"
#include "support/clienttestbed.h"
#include "support/evidencefixture.h"
#include "support/testhelpers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// A moderator saving a large evidence file: case, chunk requests, opening, digests, the save file.
class ModerationBenchmark : public QObject {
    Q_OBJECT

private slots:
    // Registration, sealing and reporting stay outside the measured block. At 262,144 bytes a
    // chunk the file makes 18 chunks, the last one of 43,552 bytes.
    void exportChunkedAttachment()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        auto moderator = bed.registeredClient("moderator");
        QVERIFY(moderator);
        bed.server().grantModerator(moderator->userId());
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*moderator));

        // The largest file the blob store keeps below the relay limit.
        const EvidenceFile file = sealEvidence(bed.server(), 4'500'000, 262144);
        const QString receipt = reportAttachment(*alice, "100000009999", file.manifest);
        QVERIFY(!receipt.isEmpty());
        const QString blob = file.manifest.value("blob").toString();
        QTemporaryDir saves;
        const QString target = saves.filePath("evidence.pdf");

        QSignalSpy exported(moderator.get(), &ChatClient::caseAttachmentExported);
        // The block may run several times; a signal left from the previous pass would end the wait
        // at once.
        QBENCHMARK {
            exported.clear();
            moderator->exportCaseAttachment(receipt, blob, target);
            QTRY_COMPARE_WITH_TIMEOUT(exported.size(), 1, 60000);
        }
        // Checked after the measurement, on the last pass.
        QCOMPARE(exported.first().at(2).toBool(), true);
        QCOMPARE(readAll(target), file.plain);
    }
};

QTEST_GUILESS_MAIN(ModerationBenchmark)
#include "tst_moderationbenchmark.moc"
