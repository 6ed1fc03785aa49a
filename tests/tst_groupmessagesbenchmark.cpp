// Costs of the group hot paths: sealing and queueing one message for a large group,
// taking one full group sync page, and building the display rows of a long history.
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/devicekeys.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTest>

#include <sodium.h>

// Times three group operations of one registered client, then checks what each produced, so that a
// run that did no work can't pass for a fast one. Setup turns polling off, waits for the requests
// under way and keeps a copy of the client's store. Each benchmark starts from that copy and puts
// the data of its case into the store, so none depends on what another left there.
class GroupMessagesBenchmark : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> client;
    QString own;
    QJsonObject signedIn;

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        client = bed->registeredClient("bench");
        QVERIFY(client);
        // Polling stops before the wait. In the other order a new request could start after the
        // wait and change the store once it has been copied into signedIn.
        ChatClientProbe::setPolling(*client, false);
        QVERIFY(QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(*client) && !ChatClientProbe::groupsInFlight(*client);
        }, 15000));
        ChatClientProbe::setListsLoaded(*client);
        ChatClientProbe::setRecallsLoaded(*client, true);
        own = ChatClientProbe::uid(*client);
        signedIn = ChatClientProbe::store(*client);
    }

    void cleanupTestCase() { client.reset(); }

    void sealAndQueueForFiftyMembers()
    {
        QJsonArray members{QJsonObject{{"uid", own},
                                       {"key", ChatClientProbe::accountPublicKey(*client)},
                                       {"role", "owner"},
                                       {"devices", QJsonArray{client->devicePublicKey()}}}};
        QJsonObject verified;
        QJsonObject pins = signedIn.value("pins").toObject();
        // With the own entry this makes 50 members. Each of the 49 has three device keys: the
        // identity key, which is pinned, and two extra ones, which are listed as verified.
        for (int i = 0; i < 49; ++i) {
            const QString member = QString("member%1").arg(i);
            const Device identity;
            const QJsonArray extra{Device().key(), Device().key()};
            members.append(QJsonObject{{"uid", member},
                                       {"key", identity.key()},
                                       {"role", "member"},
                                       {"devices", QJsonArray{identity.key(), extra.at(0), extra.at(1)}}});
            verified.insert(member, extra);
            pins.insert(member, identity.key());
        }
        QJsonObject base = signedIn;
        base.insert("groups", QJsonArray{QJsonObject{{"gid", "gbench"}, {"epoch", 1}, {"members", members},
                                                     {"owner", own}, {"policy", QJsonObject()}}});
        base.insert("verifiedDevices", verified);
        base.insert("pins", pins);
        // Keep the queue local: the send itself is not what is measured.
        ChatClientProbe::rateLimits(*client).insert("group_send", QDateTime::currentSecsSinceEpoch() + 86400);
        // 280 characters of three UTF-8 bytes each, so 840 bytes of text.
        const QString text(280, QChar(0x4f60));
        bool queued = true;
        // The store is reset in each pass, or the outbox and the history would grow and later
        // passes would cost more. The send stands left of && so that it still runs after a pass
        // that failed.
        QBENCHMARK {
            ChatClientProbe::store(*client) = base;
            queued = client->sendGroupText("gbench", text) && queued;
        }
        QVERIFY(queued);
        const QJsonObject item = ChatClientProbe::store(*client).value("groupOutbox").toArray().first().toObject();
        // One entry for each member, the own uid included, and in it one box for each device:
        // member7 has its identity key and two extra keys, hence 3.
        QCOMPARE(item.value("boxes").toObject().size(), 50);
        QCOMPARE(item.value("boxes").toObject().value("member7").toObject().size(), 3);
        ChatClientProbe::rateLimits(*client).clear();
    }

    void takeFullSyncPage()
    {
        const Device sender;
        const QByteArray ownKey = QByteArray::fromBase64(client->devicePublicKey().toLatin1());
        QJsonArray items;
        // The seqs run from 1 to 100 without a gap, so they rise strictly from the cursor 0 that
        // is passed with the page.
        for (int i = 0; i < 100; ++i) {
            const QString id = QString("m%1").arg(i);
            const QJsonObject payload{{"v", 1},          {"gid", "gbench"},           {"epoch", 1},
                                      {"from", "sender"}, {"to", own},                 {"id", id},
                                      {"text", QString("message number %1 of the page").arg(i)},
                                      {"fromDevice", sender.key()}, {"toDevice", client->devicePublicKey()},
                                      {"recipientUid", own}};
            items.append(QJsonObject{{"seq", i + 1},     {"gid", "gbench"}, {"epoch", 1},
                                     {"from", "sender"}, {"id", id},        {"key", sender.key()},
                                     {"multi", true},    {"senderKey", sender.key()}, {"created", 1000 + i},
                                     {"box", sealBox(payload, ownKey, sender.secretKey)}});
        }
        const QJsonObject page{{"ok", true}, {"messages", items}, {"more", false}};
        // Going back to the signed-in store makes the 100 messages new in each pass. Otherwise
        // later passes would find their rows already stored.
        QBENCHMARK {
            ChatClientProbe::store(*client) = signedIn;
            ChatClientProbe::groupSyncPage(*client, page, 0);
        }
        QCOMPARE(ChatClientProbe::store(*client).value("groupMessages").toArray().size(), 100);
        QCOMPARE(ChatClientProbe::store(*client).value("groupAfter").toInteger(), 100);
    }

    void displayRowsOfTwentyThousand()
    {
        QJsonArray rows;
        // Rows with i % 10 == 9 are reactions, 2000 in all, and those with i % 10 == 4 are quotes.
        // The other rows are plain texts.
        for (int i = 0; i < 20000; ++i) {
            const QString gid = QString("g%1").arg(i % 20);
            QJsonObject row{{"gid", gid}, {"from", QString("u%1").arg(i % 37)}, {"id", QString("m%1").arg(i)},
                            {"text", QString("text of message %1").arg(i)}, {"status", "received"}, {"seq", i + 1}};
            if (i % 10 == 9) {
                // A reaction to the message before it, in that message's group.
                row.insert("gid", QString("g%1").arg((i - 1) % 20));
                row.insert("kind", "reaction");
                row.insert("add", true);
                row.insert("targetFrom", QString("u%1").arg((i - 1) % 37));
                row.insert("targetId", QString("m%1").arg(i - 1));
            } else if (i % 5 == 4) {
                // A quote points 20 rows back, which is the same group because groups repeat every
                // 20 rows. For i = 4 and i = 14 the target is negative (m-16, m-6) and matches no
                // row.
                row.insert("quoteFrom", QString("u%1").arg((i - 20) % 37));
                row.insert("quoteId", QString("m%1").arg(i - 20));
            }
            rows.append(row);
        }
        QJsonObject data = signedIn;
        data.insert("groupMessages", rows);
        ChatClientProbe::store(*client) = data;
        QJsonArray shown;
        QBENCHMARK {
            shown = client->visibleMessages(true);
        }
        // The 2000 reactions get no row of their own: 20000 - 2000 = 18000.
        QCOMPARE(shown.size(), 18000);
        QVERIFY(shown.at(8).toObject().contains("reactions"));
        // Row 9 reacts to row 8, and its text is the key under which the reaction is listed.
        QCOMPARE(shown.at(8).toObject().value("reactions").toObject().value("text of message 9").toArray().size(), 1);
        // Reactions 9 and 19 drop out before row 24, so it is shown at index 22. It quotes row 24
        // - 20 = 4.
        QCOMPARE(shown.at(22).toObject().value("quoteText").toString(), QString("text of message 4"));
    }
};

QTEST_MAIN(GroupMessagesBenchmark)
#include "tst_groupmessagesbenchmark.moc"
