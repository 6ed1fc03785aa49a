/*
 * Measures how long a client takes to apply one page of 100 sealed messages to stores of 1,000,
 * 10,000 and 100,000 rows. Stores and pages are made up locally, once for each size, and handed to
 * the client through the probe, so no server takes part. The history is put back before each run,
 * because a page changes the store it is applied to. An untimed run checks the result first,
 * QBENCHMARK then times the step, and a separate comparison with a bare save is printed once for
 * each size. The ratio is only reported; no limit is enforced.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/benchmarktiming.h"
#include "support/chatclientprobe.h"
#include "support/devicekeys.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <sodium.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace {

// The checks rely on it as well: the row count, the cursor and the arrival counter must each grow
// by this number.
constexpr int pageSize = 100;

} // namespace

// What one page of the private sync costs as history grows, beside the cost of
// saving the same store alone: a page should cost little more than its one save.
class SyncPageBenchmark : public QObject {
    Q_OBJECT

private:
    // Declared before the client, so the folder that holds its store file is removed only after
    // the client is gone.
    QTemporaryDir directory;
    // The signed-in device; the page's boxes are sealed to its public key.
    Device mine;
    // Its key is both the pinned one for "alice" in the store and the one named in each envelope,
    // so the two must stay the same.
    Device aliceId;
    // The device that seals the page's messages; the store lists its key among the verified
    // devices of "alice".
    Device alicePhone;
    // Only the key of a temporary device is kept. Stored rows and new messages carry the same
    // value.
    const QString aliceRecovery = Device().key();
    std::unique_ptr<ChatClient> client;
    // Stores, pages and the sizes already reported are keyed by row count, so that repeated calls
    // of the test function neither build nor print again.
    QHash<int, QJsonObject> stores;
    QHash<int, QJsonObject> pages;
    QSet<int> reported;

    QJsonObject storeOf(int rows) const
    {
        QJsonArray messages;
        for (int i = 1; i <= rows; ++i) {
            // Every third row is an own one: of 1,000 rows, 333 are own and 667 come from "alice".
            const bool own = i % 3 == 0;
            QJsonObject row{{"v", 1},
                            {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {"from", own ? "me" : "alice"},
                            {"to", own ? "alice" : "me"},
                            {"text", QString("stored message %1, long enough to look like a chat line").arg(i)},
                            {"status", own ? "accepted" : "received"},
                            {"seq", i},
                            {"created", 1700000000 + i}};
            // Only received rows carry an arrival number. It never exceeds the row count, which is
            // where the store's arrivalCounter stands.
            if (!own) {
                row.insert("arrival", i);
                row.insert("authorRecovery", aliceRecovery);
            }
            messages.append(row);
        }
        // The cursor and the counter both equal the row count, so the page goes on directly from
        // the last stored row. The outbox is empty, so there is nothing waiting to be sent.
        const QJsonObject store{
            {"pins", QJsonObject{{"me", mine.key()}, {"alice", aliceId.key()}}},
            {"verifiedDevices", QJsonObject{{"alice", QJsonArray{alicePhone.key()}}}},
            {"messages", messages},
            {"after", rows},
            {"arrivalCounter", rows},
            {"outbox", QJsonArray{}},
        };
        // As a signed-in client holds it: read back from its saved form.
        return QJsonDocument::fromJson(QJsonDocument(store).toJson(QJsonDocument::Compact)).object();
    }

    QJsonObject pageAfter(int rows) const
    {
        QJsonArray envelopes;
        for (int i = 1; i <= pageSize; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Sender, recipient and id stand both in the sealed payload and on the envelope and
            // have to agree; the id is therefore made once and used in both.
            const QJsonObject payload{{"v", 1},
                                      {"from", "alice"},
                                      {"to", "me"},
                                      {"id", id},
                                      {"text", QString("new message %1 of the page").arg(i)},
                                      {"fromDevice", alicePhone.key()},
                                      {"toDevice", mine.key()},
                                      {"recipientUid", "me"},
                                      {"authorRecovery", aliceRecovery}};
            // The sequence goes on from the cursor without a gap: after 1,000 rows it runs from
            // 1001 to 1100. The box is sealed with the secret key that belongs to senderKey.
            envelopes.append(QJsonObject{{"from", "alice"},
                                         {"to", "me"},
                                         {"id", id},
                                         {"seq", rows + i},
                                         {"created", 1800000000 + i},
                                         {"key", aliceId.key()},
                                         {"multi", true},
                                         {"senderKey", alicePhone.key()},
                                         {"box", sealBox(payload, mine.publicKey, alicePhone.secretKey)}});
        }
        return QJsonObject{{"ok", true}, {"messages", envelopes}, {"more", false}};
    }

private slots:
    void initTestCase()
    {
        // Returns 0 on the first call and 1 if the library was already initialised; only a
        // negative value is a failure.
        QVERIFY(sodium_init() >= 0);
        QVERIFY(directory.isValid());
        // Must be set before the client is created, so that it works in the temporary folder.
        qputenv("VL_PROFILE_DIR", directory.path().toUtf8());
        client = std::make_unique<ChatClient>();
        // The same device that the page is sealed to; with another one the boxes would not open.
        signInAsDevice(*client, mine);
        ChatClientProbe::setStorePath(*client, directory.path() + "/store.box");
    }

    void cleanupTestCase()
    {
        client.reset();
        stores.clear();
        pages.clear();
    }

    void pageIntoStore_data()
    {
        QTest::addColumn<int>("rows");
        // Each size is ten times the last, so a cost that grows with the history stands out.
        for (const int rows : {1000, 10000, 100000})
            QTest::addRow("%d rows", rows) << rows;
    }

    void pageIntoStore()
    {
        QFETCH(int, rows);
        // QBENCHMARK may run this function more than once: build and compare only the first time.
        if (!stores.contains(rows)) {
            stores.insert(rows, storeOf(rows));
            pages.insert(rows, pageAfter(rows));
        }
        const QJsonObject base = stores.value(rows);
        const QJsonObject page = pages.value(rows);
        QSignalSpy failed(client.get(), &ChatClient::failed);

        // Puts the bare history back first. Without that, a second run would start with the page's
        // messages already stored and the cursor beyond them. Qt's JSON objects share their data
        // until one is changed, so the assignment itself copies no rows.
        const auto takePage = [&] {
            ChatClientProbe::store(*client) = base;
            ChatClientProbe::takeSyncPage(*client, page, rows);
        };
        takePage();
        const QJsonObject afterPage = ChatClientProbe::store(*client);
        QCOMPARE(failed.size(), 0);
        // From 1,000 rows, all three values must become 1,100: none of the page's messages was
        // refused, and each was counted as an arrival.
        QCOMPARE(afterPage.value("messages").toArray().size(), rows + pageSize);
        QCOMPARE(afterPage.value("after").toInteger(), rows + pageSize);
        QCOMPARE(afterPage.value("arrivalCounter").toInteger(), rows + pageSize);

        QBENCHMARK {
            takePage();
        }
        // A page that was refused would be quick and would spoil the figure, so the timed runs
        // must not have failed either.
        QCOMPARE(failed.size(), 0);

        if (reported.contains(rows))
            return;
        reported.insert(rows);
        // Both start from the stored history alone and end holding a store of their own, and the
        // save alone writes the very store a page makes, so that memory is in the same state for each.
        QJsonObject made;
        const Timed pageTimed{[&] { ChatClientProbe::store(*client) = base; },
                              [&] { ChatClientProbe::takeSyncPage(*client, page, rows); }};
        const Timed saveTimed{[&] {
                                  takePage();
                                  // Takes the finished store out and puts the history back in one
                                  // step, so that the client holds the same history as before a
                                  // page.
                                  made = std::exchange(ChatClientProbe::store(*client), base);
                              },
                              [&] { client->saveStore(made); }};
        // The largest store gets fewer rounds to keep the run short. Both counts are odd, so there
        // is a middle value.
        const auto [paged, saved] = medianMs(rows >= 100000 ? 3 : 9, pageTimed, saveTimed);
        // Releases the last finished store, which for the largest size holds 100,100 rows.
        made = {};
        // A ratio near 1 means that the page cost about as much as its save.
        qInfo("%d stored rows: one %d-message page %.2f ms, saving the same store alone %.2f ms, ratio %.2f", rows,
              pageSize, paged, saved, paged / saved);
    }
};

// No widgets are used, so the benchmark runs without a graphical application.
QTEST_GUILESS_MAIN(SyncPageBenchmark)
#include "tst_syncpagebenchmark.moc"
