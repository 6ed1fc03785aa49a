// What the poll replies that touch stored rows cost as history grows, each beside
// the cost of saving the same store alone: a reply should cost little more than its
// one save, however many rows the store holds. Set VELMOR_BENCHMARK_LARGE for 100,000
// stored rows besides 10,000.
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/benchmarktiming.h"
#include "support/chatclientprobe.h"
#include "support/devicekeys.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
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

// Travels through the data table as an int: replyIntoStore_data casts it to int and replyIntoStore
// casts it back.
enum class Reply { Receipts, Status, Recalls, Expiry, Deferred, CloudText };

} // namespace

// One signed-in client serves all rows of the table. For each row, measure builds a store and a
// reply, runs the reply once to check its effect, then times it against saving the resulting
// store. The builders share one numbering: row i has id row-i, seq i and array index i - 1, and is
// own when i is divisible by 3.
class PollRepliesBenchmark : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    // The client signs in as mine. minePhone is its second own device and seals the grants;
    // aliceId is the identity key pinned for Alice, and alicePhone is her verified device, which
    // seals the deferred messages.
    Device mine;
    Device minePhone;
    Device aliceId;
    Device alicePhone;
    std::unique_ptr<ChatClient> client;
    // Taken once, so that due media (now - 60) and grants (now + 3600) are dated from the same
    // moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSet<QString> reported;  // QBENCHMARK may run a test function more than once

    static QString rowId(int i) { return QString("row-%1").arg(i); }

    // A store of private history: every third row is own, the rest from Alice, seq 1..rows.
    // Rows at the given positions are made due relay media.
    QJsonObject storeOf(int rows, const QList<int>& dueMedia = {}) const
    {
        QJsonArray messages;
        for (int i = 1; i <= rows; ++i) {
            // Rows 3, 6, 9 and so on are own. Of 10,000 rows that makes 3,333 own and 6,667
            // received. signalReply and recallPage rely on the same rule.
            const bool own = i % 3 == 0;
            QJsonObject row{{"v", 1},
                            {"id", rowId(i)},
                            {"from", own ? "me" : "alice"},
                            {"to", own ? "alice" : "me"},
                            {"text", QString("stored message %1, long enough to look like a chat line").arg(i)},
                            {"status", own ? "accepted" : "received"},
                            {"seq", i},
                            {"created", 1700000000 + i}};
            // Own rows carry no arrival number.
            if (!own)
                row.insert("arrival", i);
            messages.append(row);
        }
        // toObject returns a copy, so the changed row has to be put back with replace. An end time
        // of now - 60 is already past when the sweep runs.
        for (const int i : dueMedia) {
            QJsonObject row = messages.at(i - 1).toObject();
            row.insert("localMedia", true);
            row.insert("disappears", now - 60);
            row.insert("attachment", QJsonObject{{"blob", QUuid::createUuid().toString(QUuid::Id128)},
                                                 {"relayOnly", true},
                                                 {"name", "clip.mp4"}});
            messages.replace(i - 1, row);
        }
        // The sync cursor and the arrival counter stand at the last row. Alice's phone and the own
        // phone are listed as verified, which the deferred messages and the grants depend on.
        const QJsonObject store{
            {"pins", QJsonObject{{"me", mine.key()}, {"alice", aliceId.key()}}},
            {"verifiedDevices", QJsonObject{{"alice", QJsonArray{alicePhone.key()}}, {"me", QJsonArray{minePhone.key()}}}},
            {"messages", messages},
            {"groupMessages", QJsonArray{}},
            {"after", rows},
            {"arrivalCounter", rows},
            {"outbox", QJsonArray{}},
            {"deferred", QJsonArray{}},
        };
        // As a signed-in client holds it: read back from its saved form.
        return QJsonDocument::fromJson(QJsonDocument(store).toJson(QJsonDocument::Compact)).object();
    }

    // Positions spread over the whole history.
    static QList<int> spread(int rows, int count, int step = 1)
    {
        // For 10,000 rows and a count of 100 the first position is 10000 * 1 / 101 = 99 and the
        // last 10000 * 100 / 101 = 9900. The product is taken in 64 bits so it can't overflow an
        // int. A step rounds down to its multiple, 100 becoming 99 for a step of 3, and the lower
        // bound of 1 keeps a result of 0 from pointing before the first row.
        QList<int> positions;
        for (int k = 0; k < count; ++k)
            positions << std::max(1, int(qint64(rows) * (k + 1) / (count + 1)) / step * step);
        return positions;
    }

    QJsonObject signalReply(int rows, bool receipts) const
    {
        QJsonArray answered;
        // The newest 32 rows of the kind asked about: received ones for receipts, own ones for status.
        for (int i = rows; i >= 1 && answered.size() < 32; --i) {
            // Skips own rows for receipts and received rows for status. With 10,000 rows, receipts
            // take 10000, 9998, 9997 and so on, while status takes 9999, 9996 down to 9906.
            if ((i % 3 == 0) == receipts)
                continue;
            QJsonObject row{{"group", false}, {"seq", i}, {"read", true}};
            // The status check in measure counts the rows that gained this key.
            if (!receipts)
                row.insert("delivered", true);
            answered.append(row);
        }
        return QJsonObject{{"ok", true}, {"rows", answered}};
    }

    QJsonObject recallPage(int rows) const
    {
        QJsonArray events;
        // Events have a numbering of their own, 1 to 100, separate from the seq of the messages
        // they recall. The check expects the recall cursor to end at 100.
        int seq = 0;
        // The sender is worked out by the same divisible-by-3 rule as in storeOf, so sender and id
        // together name a row that exists.
        for (const int i : spread(rows, 100)) {
            events.append(QJsonObject{{"seq", ++seq},
                                      {"kind", "private"},
                                      {"from", i % 3 == 0 ? "me" : "alice"},
                                      {"id", rowId(i)}});
        }
        return QJsonObject{{"ok", true}, {"events", events}, {"more", false}};
    }

    // Messages held back from a device that is now verified, to be placed among the history.
    QJsonArray deferredMessages(int rows) const
    {
        QJsonArray deferred;
        int k = 0;
        // These numbers are already taken by stored rows: the first late message gets seq 99, as
        // row-99 has. The order check therefore allows equal neighbours.
        for (const int seq : spread(rows, 100)) {
            const QString id = QString("late-%1").arg(++k);
            // The sealed payload repeats the sender, recipient and id of the outer entry and names
            // both device keys. The box is sealed with alicePhone's secret for mine, matching
            // fromDevice and toDevice.
            const QJsonObject payload{{"v", 1},
                                      {"from", "alice"},
                                      {"to", "me"},
                                      {"id", id},
                                      {"text", QString("held message %1").arg(k)},
                                      {"fromDevice", alicePhone.key()},
                                      {"toDevice", mine.key()},
                                      {"recipientUid", "me"}};
            deferred.append(QJsonObject{{"kind", "private"},
                                        {"from", "alice"},
                                        {"to", "me"},
                                        {"id", id},
                                        {"seq", seq},
                                        {"created", 1700000000 + seq},
                                        {"key", aliceId.key()},
                                        {"multi", true},
                                        {"senderKey", alicePhone.key()},
                                        {"box", sealBox(payload, mine.publicKey, alicePhone.secretKey)}});
        }
        return deferred;
    }

    // History granted by another own device, verified here, placed among the stored rows.
    QJsonObject cloudTextReply(int rows) const
    {
        QJsonArray grants;
        int k = 0;
        for (const int seq : spread(rows, 100)) {
            const QString id = QString("granted-%1").arg(++k);
            // The binding ties the text to this server, owner, conversation and seq. Its serverId
            // has to equal the id set in initTestCase, and its two keys are those the box is
            // sealed with.
            const QJsonObject binding{{"purpose", "Velmor text grant v1"},
                                      {"serverId", "bench-server"},
                                      {"owner", "me"},
                                      {"group", false},
                                      {"scope", "alice"},
                                      {"from", "alice"},
                                      {"id", id},
                                      {"body", QJsonObject{{"text", QString("granted text %1").arg(k)}}},
                                      {"seq", seq},
                                      {"recipientKey", mine.key()},
                                      {"grantorKey", minePhone.key()}};
            grants.append(QJsonObject{{"kind", "grant"},
                                      {"key", minePhone.key()},
                                      {"from", "alice"},
                                      {"id", id},
                                      {"scope", "alice"},
                                      {"seq", seq},
                                      {"created", 1700000000 + seq},
                                      {"expires", now + 3600},
                                      {"box", sealBox(binding, mine.publicKey, minePhone.secretKey)}});
        }
        // Both more flags are false, so the reply is a complete single page. grantNext equals the
        // number of grants, and next is the same value that measure passes to cloudTextPage.
        return QJsonObject{{"ok", true},
                           {"items", QJsonArray{}},
                           {"grants", grants},
                           {"next", 9007199254740991LL},
                           {"grantNext", 100},
                           {"more", false},
                           {"grantMore", false}};
    }

    // Runs one reply against a store of the given size, checks what it did, and prints its
    // cost beside saving the store it made.
    void measure(Reply kind, int rows)
    {
        // Each case fills in these variables: base is the store before the reply, take applies the
        // reply to the client, and check inspects the store that results. The code after the
        // switch is the same for all kinds.
        QJsonObject base;
        QJsonObject reply;
        std::function<void()> take;
        std::function<void(const QJsonObject&)> check;
        const char* what = "";
        switch (kind) {
        case Reply::Receipts:
        case Reply::Status: {
            const bool receipts = kind == Reply::Receipts;
            what = receipts ? "a receipts reply of 32 rows" : "a status reply of 32 rows";
            base = storeOf(rows);
            reply = signalReply(rows, receipts);
            // The flag belongs to this case block while the function runs after the switch, so it
            // is captured by value; a reference would dangle.
            take = [this, reply, receipts] { ChatClientProbe::applyMessageSignals(*client, reply, receipts); };
            check = [receipts](const QJsonObject& store) {
                const QJsonArray messages = store.value("messages").toArray();
                int marked = 0;
                // storeOf writes neither key, so the count is exactly the number of rows the reply
                // marked.
                for (const QJsonValue& value : messages)
                    marked += value.toObject().contains(receipts ? "ack" : "delivered") ? 1 : 0;
                QCOMPARE(marked, 32);
            };
            break;
        }
        case Reply::Recalls:
            what = "a recall page of 100 events";
            base = storeOf(rows);
            reply = recallPage(rows);
            take = [this, reply] { ChatClientProbe::recallsPage(*client, reply, 0); };
            check = [](const QJsonObject& store) {
                int retracted = 0;
                // Stored rows start as accepted or received, so each retracted one was changed by
                // this page.
                for (const QJsonValue& value : store.value("messages").toArray())
                    retracted += value.toObject().value("status").toString() == QLatin1String("retracted") ? 1 : 0;
                QCOMPARE(retracted, 100);
                QCOMPARE(store.value("recallAfter").toInteger(), 100);
            };
            break;
        case Reply::Expiry:
            what = "an expiry sweep with 100 due media";
            // The 100 spread positions are distinct at these sizes, so the sweep has to leave
            // 9,900 of 10,000 rows.
            base = storeOf(rows, spread(rows, 100));
            take = [this] { client->expireMessages(); };
            check = [rows](const QJsonObject& store) {
                QCOMPARE(store.value("messages").toArray().size(), rows - 100);
            };
            break;
        case Reply::Deferred: {
            what = "a deferred release of 100 messages";
            base = storeOf(rows);
            base.insert("deferred", deferredMessages(rows));
            take = [this] { client->releaseDeferred(); };
            check = [rows](const QJsonObject& store) {
                const QJsonArray messages = store.value("messages").toArray();
                QCOMPARE(messages.size(), rows + 100);
                QVERIFY(store.value("deferred").toArray().isEmpty());
                // Released messages must land in seq order among the history and not be appended
                // at its end, where seq 99 would follow 10000.
                qint64 previous = 0;
                for (const QJsonValue& value : messages) {
                    const qint64 seq = value.toObject().value("seq").toInteger();
                    QVERIFY(seq >= previous);
                    previous = seq;
                }
            };
            break;
        }
        case Reply::CloudText:
            what = "a cloud text page of 100";
            base = storeOf(rows);
            reply = cloudTextReply(rows);
            take = [this, reply] { ChatClientProbe::cloudTextPage(*client, reply, false, 9007199254740991LL, 0, false); };
            check = [rows](const QJsonObject& store) {
                const QJsonArray messages = store.value("messages").toArray();
                QCOMPARE(messages.size(), rows + 100);
                qint64 previous = 0;
                int recovered = 0;
                for (const QJsonValue& value : messages) {
                    const qint64 seq = value.toObject().value("seq").toInteger();
                    QVERIFY(seq >= previous);
                    previous = seq;
                    // Only recovered rows carry this flag, which tells the 100 granted ones from
                    // the history around them.
                    recovered += value.toObject().value("cloudRecovered").toBool() ? 1 : 0;
                }
                QCOMPARE(recovered, 100);
            };
            break;
        }

        // Puts the starting store back first. Without that, a second run would find the reply
        // already applied and measure far less work.
        const auto takeReply = [&] {
            ChatClientProbe::store(*client) = base;
            take();
        };
        takeReply();
        const QJsonObject made = ChatClientProbe::store(*client);
        // Catches a reply that was ignored altogether, which would otherwise be timed as a very
        // cheap one.
        QVERIFY(made != base);
        check(made);
        // A failed QCOMPARE inside check returns only from that lambda, so the failure has to be
        // looked up here before timing goes on.
        if (QTest::currentTestFailed())
            return;

        // This figure includes putting the starting store back. The medians below have the reset
        // as a separate step.
        QBENCHMARK_ONCE {
            takeReply();
        }
        // The data tag names both kind and size, so a repeated run of the same row skips the
        // second timing and the printed line.
        if (reported.contains(QTest::currentDataTag()))
            return;
        reported.insert(QTest::currentDataTag());

        // Both start from the stored history alone, and the save alone writes the very store the
        // reply makes.
        const Timed replyTimed{[&] { ChatClientProbe::store(*client) = base; }, [&] { take(); }};
        const Timed saveTimed{[&] { ChatClientProbe::store(*client) = base; }, [&] { client->saveStore(made); }};
        const auto [replied, saved] = medianMs(rows >= 100000 ? 3 : 7, replyTimed, saveTimed);
        // Lets go of the large store before the next row builds its own.
        ChatClientProbe::store(*client) = {};
        // A ratio near 1 means the reply costs about as much as its save: 12 ms against 10 ms
        // prints 1.20.
        qInfo("%d stored rows: %s %.2f ms, saving the same store alone %.2f ms, ratio %.2f", rows, what, replied,
              saved, replied / saved);
    }

private slots:
    void initTestCase()
    {
        // sodium_init returns 0 the first time, 1 if it was already done and -1 on failure, so
        // both non-negative values are accepted.
        QVERIFY(sodium_init() >= 0);
        QVERIFY(directory.isValid());
        // Set before the client is constructed, so the client finds the temporary profile from its
        // start.
        qputenv("VL_PROFILE_DIR", directory.path().toUtf8());
        client = std::make_unique<ChatClient>();
        signInAsDevice(*client, mine);
        // The grants built by cloudTextReply name this same server id.
        ChatClientProbe::serverInstanceId(*client) = "bench-server";
        // Lists the phone as an active own device, since it is the grantor of the cloud text
        // grants.
        ChatClientProbe::ownDevices(*client).append(QJsonObject{{"key", minePhone.key()}, {"status", "active"}});
        ChatClientProbe::setStorePath(*client, directory.path() + "/store.box");
        ChatClientProbe::setListsLoaded(*client);
        ChatClientProbe::setRecallsLoaded(*client, true);
    }

    void cleanupTestCase() { client.reset(); }

    void replyIntoStore_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("rows");
        const std::pair<Reply, const char*> kinds[] = {
            {Reply::Receipts, "receipts"}, {Reply::Status, "status"},       {Reply::Recalls, "recalls"},
            {Reply::Expiry, "expiry"},     {Reply::Deferred, "deferred"}, {Reply::CloudText, "cloud text"}};
        // Tags come out as "receipts, 10000 rows", unique for each pair, which the reported set in
        // measure depends on.
        for (const auto& [kind, name] : kinds) {
            for (const int rows : benchmarkStoreSizes())
                QTest::addRow("%s, %d rows", name, rows) << int(kind) << rows;
        }
    }

    void replyIntoStore()
    {
        QFETCH(int, kind);
        QFETCH(int, rows);
        measure(Reply(kind), rows);
    }
};

QTEST_GUILESS_MAIN(PollRepliesBenchmark)
#include "tst_pollrepliesbenchmark.moc"
