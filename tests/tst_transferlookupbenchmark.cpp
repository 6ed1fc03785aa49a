// What finding the messages of transfers and files costs as history grows: the
// transfer list and the group file list beside one build of the lookup over the
// same rows, and assembling a 64 MiB relay copy beside the same with one row stored.
// Set VELMOR_BENCHMARK_LARGE for 100,000 stored rows besides 10,000.
#include "core/chatclient.h"
#include "support/benchmarktiming.h"
#include "support/chatclientprobe.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <sodium.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace {

// 64 MiB make 256 chunks of this size. The film's manifest and the loop that seals it both use
// this constant, so the staged copy is cut the way its manifest says.
constexpr qint64 chunkBytes = 262144;
// The number of transfer records, and also of private rows with an attachment; listedFiles plays
// the second part for the group rows.
constexpr int shownRecords = 20;
constexpr int listedFiles = 100;

QJsonObject attachmentOf(const QString& blob)
{
    return QJsonObject{{"blob", blob}, {"name", "report.pdf"}, {"kind", "file"}, {"size", 1000},
                       {"mime", "application/pdf"}, {"sha256", QString(64, '0')}};
}

} // namespace

class TransferLookupBenchmark : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    std::unique_ptr<ChatClient> client;
    QSet<QString> reported;  // QBENCHMARK may run a test function more than once
    QString filmBlob;        // the relay copy, sealed once for every run
    QJsonObject filmManifest;
    QString filmHash;
    qint64 filmSize = 0;

    // True the first time for each function and data row, with a tag such as
    // "assembleRelayCopy/10000 rows", so the median measurements are not repeated when the
    // function runs again.
    bool firstReport()
    {
        const QString tag = QString::fromLatin1(QTest::currentTestFunction()) + '/' + QTest::currentDataTag();
        if (reported.contains(tag))
            return false;
        reported.insert(tag);
        return true;
    }

    // One letter and 31 padded digits make 32 characters: blobAt(true, 50) is a b, 29 zeros and
    // 50. The letter keeps equal positions in the two lists apart.
    static QString blobAt(bool group, int i) { return QString("%1%2").arg(group ? 'b' : 'a').arg(i, 31, 10, QChar('0')); }

    // Half the rows private with Alice, half in group g1; the rows at the given positions
    // carry attachments. `variant` changes the last row of each list only.
    static QJsonObject storeOf(int rows, int variant)
    {
        QJsonObject store{{"groups", QJsonArray{QJsonObject{{"gid", "g1"}, {"name", "Team"}}}},
                          {"blocked", QJsonArray{}}};
        for (const bool group : {false, true}) {
            const int count = rows / 2;
            const int attached = group ? listedFiles : shownRecords;
            QJsonArray messages;
            for (int i = 1; i <= count; ++i) {
                QJsonObject row{{"v", 1},
                                {"id", QString("row-%1").arg(i)},
                                {"from", "alice"},
                                {"text", QString("stored message %1, long enough to look like a chat line").arg(i)},
                                {"status", "received"},
                                {"seq", i},
                                {"created", 1700000000 + i}};
                if (group)
                    row.insert("gid", "g1");
                else
                    row.insert("to", "me");
                // With 10,000 rows each list has 5,000, and attachments sit at every 250th private
                // row and every 50th group row. The second condition stops at the wanted number
                // when the division leaves a remainder. At least 200 rows are needed, or the
                // group's step would be 0.
                if (i % (count / attached) == 0 && i / (count / attached) <= attached)
                    row.insert("attachment", attachmentOf(blobAt(group, i)));
                if (i == count)
                    row.insert("text", QString("last message, variant %1").arg(variant));
                messages.append(row);
            }
            store.insert(group ? "groupMessages" : "messages", messages);
        }
        // The trip through JSON text gives a store made by the parser, which shares no data with
        // the arrays and strings built above.
        return QJsonDocument::fromJson(QJsonDocument(store).toJson(QJsonDocument::Compact)).object();
    }

    static QJsonObject withRecords(QJsonObject store, int rows)
    {
        QJsonObject transfers;
        const int count = rows / 2;
        for (int k = 1; k <= shownRecords; ++k) {
            const bool group = k % 2 == 0;
            const int attached = group ? listedFiles : shownRecords;
            // Odd k are private and even k group, each pair using the same multiple of its list's
            // step: with 10,000 rows, k = 3 names private row 500 and k = 4 group row 100. storeOf
            // gives these rows their attachments, so each record has a message to be found.
            const int i = (k + 1) / 2 * (count / attached);
            const QString blob = blobAt(group, i);
            transfers.insert(blob, QJsonObject{{"manifest", attachmentOf(blob)},
                                               {"id", QString("row-%1").arg(i)},
                                               {"from", "alice"},
                                               {"group", group},
                                               {"scope", group ? "g1" : "alice"},
                                               {"direction", "download"},
                                               {"status", "paused"},
                                               {"next", 0}});
        }
        store.insert("transfers", transfers);
        return store;
    }

    static QJsonArray fileListing(int rows)
    {
        QJsonArray files;
        const int count = rows / 2;
        for (int k = 1; k <= listedFiles; ++k) {
            // The positions at which storeOf puts the group's attachments, so that each listed
            // file has its row in groupMessages.
            const int i = k * (count / listedFiles);
            files.append(QJsonObject{{"blob", blobAt(true, i)}, {"from", "alice"}, {"id", QString("row-%1").arg(i)}});
        }
        return files;
    }

    // The lookup built once over each list of a store that has just changed.
    void buildLookups(bool both)
    {
        (void)client->findAttachmentMessage(true, "alice", "none");
        // Transfer records point into both lists, while group files concern the group's list
        // alone, so the caller asks for the second build only when it measures transfer rows.
        if (both)
            (void)client->findAttachmentMessage(false, "alice", "none");
    }

private slots:
    void initTestCase()
    {
        // Must come before randombytes_buf below. A result of 1 means the library was already
        // initialised, so only negative values are failures.
        QVERIFY(sodium_init() >= 0);
        QVERIFY(directory.isValid());
        qputenv("VL_PROFILE_DIR", directory.path().toUtf8());
        client = std::make_unique<ChatClient>();
        ChatClientProbe::signIn(*client, "me", "token");
        QByteArray secret(32, '\0');
        randombytes_buf(secret.data(), size_t(secret.size()));
        ChatClientProbe::deviceSecret(*client) = secret;
        ChatClientProbe::setStorePath(*client, directory.path() + "/store.box");
        ChatClientProbe::setListsLoaded(*client);
        ChatClientProbe::setRecallsLoaded(*client, true);
    }

    // The client goes while the temporary directory holding its store path still exists.
    void cleanupTestCase() { client.reset(); }

    void lookups_data()
    {
        QTest::addColumn<bool>("files");
        QTest::addColumn<int>("rows");
        for (const bool files : {false, true}) {
            for (const int rows : benchmarkStoreSizes())
                QTest::addRow("%s, %d rows", files ? "group files" : "transfer rows", rows) << files << rows;
        }
    }

    // Each run starts from a store whose last rows have just changed, as after a poll.
    void lookups()
    {
        QFETCH(bool, files);
        QFETCH(int, rows);
        // The two stores differ only in the text of each list's last row. Both are built before
        // any timing, and switching between them is a cheap assignment, since QJsonObject shares
        // its data.
        const QJsonObject stores[2] = {withRecords(storeOf(rows, 0), rows), withRecords(storeOf(rows, 1), rows)};
        ChatClientProbe::groupFilesCache(*client).insert("g1", fileListing(rows));
        int turn = 0;
        const auto changeStore = [&] { ChatClientProbe::store(*client) = stores[++turn % 2]; };
        // A failing QCOMPARE returns from this lambda only, not from the test function. That is
        // why the test checks currentTestFailed after the first call, before it starts to measure.
        const std::function<void()> listed = [&] {
            if (files)
                QCOMPARE(client->groupFiles("g1").size(), listedFiles);
            else
                QCOMPARE(client->transferRows().size(), shownRecords);
        };
        changeStore();
        listed();
        if (QTest::currentTestFailed())
            return;
        QBENCHMARK {
            changeStore();
            listed();
        }

        if (!firstReport())
            return;
        // The first function of a Timed prepares and runs before the clock starts. The change of
        // store is therefore left out of these figures, while the QBENCHMARK block above includes
        // it.
        const Timed listTimed{changeStore, listed};
        const Timed buildTimed{changeStore, [&] { buildLookups(!files); }};
        const auto [list, build] = medianMs(rows >= 100000 ? 5 : 9, listTimed, buildTimed);
        ChatClientProbe::store(*client) = {};
        qInfo("%d stored rows: %s %.2f ms, one lookup build over the same rows %.2f ms, ratio %.2f", rows,
              files ? "groupFiles with 100 files" : "transferRows with 20 records", list, build, list / build);
    }

    void assembleRelayCopy_data()
    {
        QTest::addColumn<int>("rows");
        for (const int rows : benchmarkStoreSizes())
            QTest::addRow("%d rows", rows) << rows;
    }

    void assembleRelayCopy()
    {
        QFETCH(int, rows);
        // An empty filmBlob means that the film has not been made yet. Later runs and data rows
        // reuse the staged copy, its manifest and its hash.
        if (filmBlob.isEmpty()) {
            const QByteArray video = documentBytes(64 * 1024 * 1024, 9);
            QByteArray key(32, '\0');
            randombytes_buf(key.data(), size_t(key.size()));
            filmBlob = QUuid::createUuid().toString(QUuid::Id128);
            filmHash = sha256Hex(video);
            filmSize = video.size();
            filmManifest = QJsonObject{{"blob", filmBlob},        {"relayOnly", true},
                                       {"chunkBytes", chunkBytes}, {"key", QString::fromLatin1(key.toBase64())},
                                       {"kind", "video"},         {"name", "film.mp4"},
                                       {"mime", "video/mp4"},     {"size", filmSize},
                                       {"thumbnail", ""},         {"sha256", filmHash}};
            QVERIFY(validAttachmentManifest(filmManifest));
            // The file is closed at the end of this block, so the sealed bytes are flushed to the
            // staging path before the first download starts.
            QFile copy(client->transferStagingPath(filmBlob, false));
            QVERIFY(copy.open(QIODevice::WriteOnly));
            // Chunks are sealed with their index and written in that order. For 67,108,864 bytes
            // the last index is 255; mid() would return a shorter piece if the size were no
            // multiple of chunkBytes.
            for (qint64 i = 0; i * chunkBytes < video.size(); ++i) {
                bool ok = false;
                const QByteArray sealed =
                    cryptAttachmentChunk(true, filmManifest, int(i), video.mid(i * chunkBytes, chunkBytes), ok);
                QVERIFY(ok);
                QCOMPARE(copy.write(sealed), sealed.size());
            }
        }
        const QString blob = filmBlob;
        const QJsonObject manifest = filmManifest;

        const QJsonObject film{{"from", "alice"}, {"to", "me"},         {"id", "film"},   {"text", "film.mp4"},
                               {"status", "received"}, {"type", "video"}, {"localMedia", true},
                               {"attachment", manifest}};
        QJsonObject one = film;
        one.insert("seq", 1);
        const QJsonObject alone{{"messages", QJsonArray{one}}};
        // With 10,000 rows the private list holds 5,000 messages with seq 1 to 5,000. The film is
        // appended as the last one, and its seq of 10,000 keeps it the highest in the list.
        QJsonObject full = storeOf(rows, 0);
        QJsonArray messages = full.value("messages").toArray();
        QJsonObject last = film;
        last.insert("seq", rows);
        messages.append(last);
        full.insert("messages", messages);

        const QString target = directory.filePath(blob + ".mp4");
        const auto start = [&] { QCOMPARE(client->downloadAttachment(false, "alice", "film", target), blob); };
        // Runs the event loop until the record named "local-" and the blob is complete, for at
        // most five minutes.
        const auto finish = [&] {
            QVERIFY(QTest::qWaitFor(
                [&] { return transferOf(*client, "local-" + blob).value("status").toString() == QLatin1String("complete"); },
                300000));
        };
        // Returns a function that removes the target file and replaces the whole store. Neither
        // store has a transfers entry, so the record of an earlier run goes too; otherwise finish
        // could see its complete status at once. The store is captured by value because the
        // returned function outlives this call's parameter.
        const auto reset = [&](const QJsonObject& store) {
            return [&, store] {
                QFile::remove(target);
                ChatClientProbe::store(*client) = store;
            };
        };
        // One untimed run first proves that the assembled file has the film's size and hash, so
        // the timings below are of a download that works.
        reset(full)();
        start();
        finish();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(QFileInfo(target).size(), filmSize);
        QCOMPARE(sha256Hex(readAll(target)), filmHash);

        QBENCHMARK_ONCE {
            reset(full)();
            start();
            finish();
        }
        if (!firstReport())
            return;

        // The assemble job alone: the download record is stored before the clock starts, and
        // the job runs from the pump's next turn to its stored result.
        const auto stored = [&](const QJsonObject& store) {
            return [&, store] {
                reset(store)();
                start();
            };
        };
        // Here reset and start belong to the preparation and only finish is timed. The second
        // measurement below moves start into the timed part.
        const auto [jobWithHistory, jobWithOne] =
            medianMs(3, Timed{stored(full), finish}, Timed{stored(alone), finish});
        // And the whole download from the request on, with the record's first save.
        const auto whole = [&] {
            start();
            finish();
        };
        const auto [withHistory, withOne] = medianMs(3, Timed{reset(full), whole}, Timed{reset(alone), whole});
        ChatClientProbe::store(*client) = {};
        QFile::remove(target);
        // A ratio near 1 means that the stored history adds little to the cost of assembling the
        // file.
        qInfo("assembling a 64 MiB relay copy: %d stored rows %.2f ms, one stored row %.2f ms, ratio %.2f", rows,
              jobWithHistory, jobWithOne, jobWithHistory / jobWithOne);
        qInfo("the same download from its request on: %d stored rows %.2f ms, one stored row %.2f ms, ratio %.2f",
              rows, withHistory, withOne, withHistory / withOne);
    }
};

// The guiless main supplies a QCoreApplication, which is enough for the event loop that finish
// waits in and needs no display.
QTEST_GUILESS_MAIN(TransferLookupBenchmark)
#include "tst_transferlookupbenchmark.moc"
