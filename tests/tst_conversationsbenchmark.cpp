// Costs of the conversation list and the local search, both rebuilt from the whole
// store: 200 conversations and 20,000 display rows.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"

#include <QJsonArray>
#include <QTest>

// Fills one client's store directly with generated rows, then times two calls that read it. The
// data is written once in initTestCase and both benchmarks only read it, so they can run in either
// order. Each checks its result after the timed block, which keeps the check out of the
// measurement.
class ConversationsBenchmark : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> client;

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        client = bed->registeredClient("bench");
        QVERIFY(client);
        // The client is brought to rest before its store is overwritten below.
        QVERIFY(ClientTestbed::quiesce(*client));
        ChatClientProbe::setListsLoaded(*client);
        ChatClientProbe::setRecallsLoaded(*client, true);
        const QString own = ChatClientProbe::uid(*client);

        // 150 friends and 50 groups; 14,000 private and 6,000 group rows spread over them.
        QJsonArray friends;
        QJsonArray groups;
        QJsonObject options;
        for (int i = 0; i < 150; ++i) {
            const QString uid = QString("friend%1").arg(i);
            friends.append(QJsonObject{{"uid", uid}, {"username", uid}, {"nickname", QString("Nick %1").arg(i)}});
            // Friends 0, 40, 80 and 120 are pinned. The read marks lie near the middle of the
            // private arrivals, which run up to 14000.
            options.insert("p:" + uid, QJsonObject{{"readArrival", 7000 + i}, {"pinned", i % 40 == 0}});
        }
        for (int i = 0; i < 50; ++i) {
            const QString gid = QString("group%1").arg(i);
            groups.append(QJsonObject{{"gid", gid}, {"name", QString("Group %1").arg(i)}, {"members", QJsonArray()}});
            options.insert("g:" + gid, QJsonObject{{"mentionsOnly", true}, {"readArrival", 17000}});
        }
        QJsonArray messages;
        for (int i = 0; i < 14000; ++i) {
            const QString peer = QString("friend%1").arg(i % 150);
            // A third of the rows are the user's own. As 150 is a multiple of 3, a chat is all own
            // or all received: row 153 goes to friend3 and, like row 3, is own.
            const bool mine = i % 3 == 0;
            messages.append(QJsonObject{{"from", mine ? own : peer}, {"to", mine ? peer : own},
                                        {"id", QString("p%1").arg(i)},
                                        {"text", QString("message %1 about the\nweekend plans").arg(i)},
                                        {"status", mine ? "accepted" : "received"}, {"seq", i + 1},
                                        {"arrival", mine ? 0 : i + 1}, {"created", 1700000000 + i}});
        }
        QJsonArray groupMessages;
        for (int i = 0; i < 6000; ++i) {
            // Each group gets 120 rows from three authors; group0 hears from friend0, friend50 and
            // friend100.
            groupMessages.append(QJsonObject{{"from", QString("friend%1").arg(i % 150)},
                                             {"gid", QString("group%1").arg(i % 50)},
                                             {"id", QString("g%1").arg(i)}, {"text", QString("group note %1").arg(i)},
                                             {"status", "received"}, {"seq", i + 1}, {"arrival", 14000 + i},
                                             {"created", 1700010000 + i},
                                             {"mentions", QJsonArray{i % 7 == 0 ? own : QString("*x")}}});
        }
        // A reference, so the inserts change the client's store itself.
        QJsonObject& store = ChatClientProbe::store(*client);
        store.insert("friends", friends);
        store.insert("groups", groups);
        store.insert("options", options);
        store.insert("messages", messages);
        store.insert("groupMessages", groupMessages);
    }

    // The client goes before the test bed it was made by.
    void cleanupTestCase() { client.reset(); }

    void conversationList()
    {
        QJsonArray list;
        QBENCHMARK {
            list = client->conversationList();
        }
        // 150 friends plus 50 groups, with a pinned one on top.
        QCOMPARE(list.size(), 200);
        QVERIFY(list.first().toObject().value("pinned").toBool());
    }

    void searchMessages()
    {
        QJsonArray found;
        QBENCHMARK {
            found = client->searchMessages("WEEKEND", 0, 0, false, QString());
        }
        // Capital letters still match "weekend" in every private row, while the group notes lack
        // the word; the result is not cut short.
        QCOMPARE(found.size(), 14000);
    }
};

QTEST_GUILESS_MAIN(ConversationsBenchmark)
#include "tst_conversationsbenchmark.moc"
