// Cost of the largest history backup: writing it and reading it back whole.

#include "account/historybackup.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// Times writeHistoryBackup and readHistoryBackup on one document filled to just under
// maxHistoryBackupDocument. initTestCase builds the key and the document once, and both benchmarks
// share them along with one path in the temporary directory. The read benchmark first writes the
// file itself, outside the timed block, so it can be run without the write benchmark.
class HistoryBackupBenchmark : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    QString key;
    QJsonObject document;

    QString path() const { return directory.filePath("largest.vlhistory"); }

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        key = newBackupKey();
        QVERIFY(!key.isEmpty());
        // Rows of 1 KiB text until the compact document nearly reaches 64 MiB.
        const QJsonObject row{{"from", "100000000001"},
                              {"to", "100000000002"},
                              {"group", false},
                              {"text", QString(1000, QChar(0x6587))}};
        // Measured in UTF-8 bytes, where U+6587 takes three, so the text alone adds 3000. The
        // extra byte is the comma between two rows.
        const qsizetype rowSize = QJsonDocument(row).toJson(QJsonDocument::Compact).size() + 1;
        QJsonArray rows;
        // The first 200 bytes are set aside for the uid, server and date fields and the brackets
        // around the rows.
        for (qsizetype size = 200; size + rowSize <= maxHistoryBackupDocument; size += rowSize)
            rows.append(row);
        document = QJsonObject{{"uid", "100000000001"},
                               {"server", "127.0.0.1:4433"},
                               {"date", "2026-12-17T10:00:00Z"},
                               {"rows", rows}};
        const qsizetype size = QJsonDocument(document).toJson(QJsonDocument::Compact).size();
        QVERIFY(size <= maxHistoryBackupDocument);
        // The loop stops with less than one row of room left, and the unused part of the 200 bytes
        // is smaller than a second row.
        QVERIFY(size > maxHistoryBackupDocument - 2 * rowSize);
    }

    void write64MiB()
    {
        QString error;
        bool written = false;
        QBENCHMARK {
            written = writeHistoryBackup(path(), key, document, error);
        }
        QVERIFY2(written, qPrintable(error));
    }

    void read64MiB()
    {
        QString error;
        QVERIFY(writeHistoryBackup(path(), key, document, error));
        QJsonObject read;
        bool opened = false;
        QBENCHMARK {
            opened = readHistoryBackup(path(), key, read, error);
        }
        QVERIFY2(opened, qPrintable(error));
        QCOMPARE(read.value("rows").toArray().size(), document.value("rows").toArray().size());
    }
};

QTEST_GUILESS_MAIN(HistoryBackupBenchmark)
#include "tst_historybackupbenchmark.moc"
