// Retrying an own failed message over TLS: texts go through the send path again,
// attachments restart their upload and are republished under the same id.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds. This is an upper bound: the waits poll and return as soon as their condition
// holds, so a large value costs time only when a check is going to fail.
constexpr int slow = 30000;

// Returns an array instead of a single row, so callers can tell a missing row (size 0) from a
// duplicated one (size 2). Callers that go straight to first() rely on the row being there.
QJsonArray rowsWithId(ChatClient& client, bool group, const QString& id)
{
    QJsonArray rows;
    for (const QJsonValue& value : ChatClientProbe::store(client).value(group ? "groupMessages" : "messages").toArray()) {
        if (value.toObject().value("id").toString() == id)
            rows.append(value);
    }
    return rows;
}

} // namespace

class TransferOperationsRetryTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients: members are destroyed in reverse order, so the server side
    // outlives the clients that talk to it.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString gid;
    QTemporaryDir files;
    QJsonObject storeBefore;  // what cleanup() puts back after a row that stages its own store

    // The next send of this operation by Alice is refused for good.
    void refuseNext(const QString& op)
    {
        LocalChatServer::Fault fault;
        fault.error = "forbidden";
        fault.uid = aliceUid;
        bed->server().injectFault(op, fault);
    }

    // The newest own row with this text once its status is "failed"; its id.
    QString failedRow(bool group, const QString& text)
    {
        // Stays empty if no such row turns up in time, which is why the result of the wait can be
        // dropped: callers check the returned id.
        QString id;
        (void)QTest::qWaitFor([&] {
            // Read anew on each poll, because the send is answered while the wait runs the event
            // loop and the status changes in between.
            const QJsonObject row = rowWithText(group ? alice->groupMessages() : alice->messages(), text);
            if (row.value("status").toString() == "failed")
                id = row.value("id").toString();
            return !id.isEmpty();
        }, slow);
        return id;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        carolUid = ChatClientProbe::uid(*carol);
        // registeredFriends() connects only Alice and Bob, so Carol's friendship is made
        // separately before the group is built with both of them.
        QVERIFY(bed->makeFriends(*alice, *carol));
        gid = buildGroup(*alice, "Retries", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
    }

    // Qt Test runs this after each data row, even when a check in it failed. An empty storeBefore
    // means that the row did not stage a store.
    void cleanup()
    {
        if (storeBefore.isEmpty())
            return;
        // Staging can leave work behind: the row that restarts its transfer ends with it queued.
        // The client has to be quiet before its store is replaced.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(alice->saveStore(storeBefore));
        // Without this, the cleanup of a later test would put back an outdated store.
        storeBefore = {};
    }

    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
        carol.reset();
    }

    void retriedTexts_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("mentionBob");
        QTest::newRow("private text") << false << false;
        QTest::newRow("group text with a mention") << true << true;
    }

    void retriedTexts()
    {
        QFETCH(bool, group);
        QFETCH(bool, mentionBob);
        const QString text = QString("try again %1").arg(QTest::currentDataTag());
        // Must be in place before the send, which returns true even though the server will refuse
        // it. The refusal shows up later, in the row's status.
        refuseNext(group ? "group_send" : "send");
        QVERIFY(group ? alice->sendGroupText(gid, text, {}, {}, mentionBob ? QStringList{bobUid} : QStringList{})
                      : alice->sendText(bobUid, text));
        const QString failed = failedRow(group, text);
        QVERIFY(!failed.isEmpty());

        QVERIFY(alice->retryMessage(group, failed));
        // A retried text does not keep its row: the failed id disappears and a row with a new id
        // is appended.
        QVERIFY(rowsWithId(*alice, group, failed).isEmpty());
        const QJsonArray rows = ChatClientProbe::store(*alice).value(group ? "groupMessages" : "messages").toArray();
        // Counting by text catches what the id check cannot: a second copy under another id.
        int withText = 0;
        for (const QJsonValue& value : rows)
            withText += value.toObject().value("text").toString() == text ? 1 : 0;
        QCOMPARE(withText, 1);
        // Taken from the store as it was right after the retry, before the event loop ran again,
        // so the last row is the resent one.
        const QJsonObject fresh = rows.last().toObject();
        QCOMPARE(fresh.value("text").toString(), text);
        QVERIFY(fresh.value("id").toString() != failed);
        QVERIFY(fresh.value("status").toString() != "failed");
        if (mentionBob)
            QCOMPARE(fresh.value("mentions").toArray(), (QJsonArray{bobUid}));
        // The fault was used up by the first send, so this one goes through. The lookup uses the
        // new id, as the failed one has no row any more.
        QTRY_COMPARE_WITH_TIMEOUT(rowsWithId(*alice, group, fresh.value("id").toString()).first().toObject()
                                      .value("status").toString(),
                                  QString("accepted"), slow);
    }

    // The mention of a member who left meanwhile makes the send path refuse; the failed row stays.
    void mentionOfMemberWhoLeft()
    {
        const QString text = "carol, are you there?";
        refuseNext("group_send");
        QVERIFY(alice->sendGroupText(gid, text, {}, {}, {carolUid}));
        const QString failed = failedRow(true, text);
        QVERIFY(!failed.isEmpty());
        // She leaves only after the first attempt failed: the same mention was valid for that send
        // and is refused on the retry. She stays out of the group for the rest of the run.
        carol->leaveGroup(gid);
        // The retry is judged by Alice's own view of the group, so it has to wait until Carol is
        // gone from there too.
        QVERIFY(groupsUntil(*alice, [&] { return memberIn(groupIn(alice->groups(), gid), carolUid).isEmpty(); }));
        // Created after the first failure, so what it records comes from the retry.
        QSignalSpy reports(alice.get(), &ChatClient::failed);
        QVERIFY(!alice->retryMessage(true, failed));
        QVERIFY(!reports.isEmpty());
        const QJsonArray rows = rowsWithId(*alice, true, failed);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().toObject().value("status").toString(), QString("failed"));
    }

    // A failed publication restarts the upload; the republished message takes the failed row's place.
    void retriedAttachmentIsRepublished()
    {
        const QString path = files.filePath("ledger.pdf");
        QVERIFY(writeFileBytes(path, documentBytes(70000, 5)));
        // Hits the publication, not the upload: the chunks travel under blob operations, and
        // "send" comes after them.
        refuseNext("send");
        const QString blob = alice->stageAttachment(false, bobUid, path, "file", {}, QString());
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("failed"), slow);
        const QString id = transferOf(*alice, blob).value("id").toString();
        QCOMPARE(rowsWithId(*alice, false, id).first().toObject().value("status").toString(), QString("failed"));

        QVERIFY(alice->retryMessage(false, id));
        // Unlike a text, an attachment keeps its failed row while the upload runs again. The row
        // changes only once the message is republished.
        QCOMPARE(rowsWithId(*alice, false, id).first().toObject().value("status").toString(), QString("failed"));
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
        QTRY_COMPARE_WITH_TIMEOUT(rowsWithId(*alice, false, id).first().toObject().value("status").toString(),
                                  QString("accepted"), slow);
        QCOMPARE(rowsWithId(*alice, false, id).size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!bob->findAttachmentMessage(false, aliceUid, id).isEmpty(), slow);
    }

    // Only a restarted transfer counts as a resend; anything else is not one.
    void nothingToRetry_data()
    {
        QTest::addColumn<QString>("rowStatus");
        QTest::addColumn<bool>("ownRow");
        QTest::addColumn<QString>("transferStatus");  // empty: no record
        QTest::addColumn<bool>("result");

        // The only row that expects true: own message, failed status and a failed transfer
        // together. The others change one of these conditions each.
        QTest::newRow("failed, transfer failed") << "failed" << true << "failed" << true;
        QTest::newRow("failed, transfer gone") << "failed" << true << "" << false;
        QTest::newRow("failed, transfer running") << "failed" << true << "active" << false;
        QTest::newRow("failed, transfer complete") << "failed" << true << "complete" << false;
        // The transfer is "failed" here and in the next two rows, so the refusal can come only
        // from the message's status or its sender.
        QTest::newRow("pending") << "pending" << true << "failed" << false;
        QTest::newRow("accepted") << "accepted" << true << "failed" << false;
        QTest::newRow("someone else's") << "failed" << false << "failed" << false;
    }

    void nothingToRetry()
    {
        QFETCH(QString, rowStatus);
        QFETCH(bool, ownRow);
        QFETCH(QString, transferStatus);
        QFETCH(bool, result);

        // The snapshot below is both the base for the staged store and what cleanup() restores, so
        // nothing may still be writing to it.
        QVERIFY(ClientTestbed::quiesce(*alice));
        const QJsonObject clean = ChatClientProbe::store(*alice);
        storeBefore = clean;
        const QString blob = QString(32, 'c');
        const QString id = "retry-row";
        const QJsonObject manifest{{"blob", blob}, {"name", "x.pdf"}, {"relayOnly", false}, {"kind", "file"},
                                   {"size", 10}, {"chunkBytes", 32768}};
        QJsonObject store = clean;
        QJsonArray messages = store.value("messages").toArray();
        messages.append(QJsonObject{{"from", ownRow ? aliceUid : bobUid}, {"to", ownRow ? bobUid : aliceUid},
                                    {"id", id}, {"text", "x.pdf"}, {"status", rowStatus}, {"error", "forbidden"},
                                    {"attachment", manifest}});
        store.insert("messages", messages);
        // Replaces the whole "transfers" object for this row. With an empty status the earlier
        // records stay, and none of them has this blob id.
        if (!transferStatus.isEmpty()) {
            store.insert("transfers", QJsonObject{{blob, QJsonObject{{"run", "r"}, {"manifest", manifest}, {"id", id},
                                                                     {"group", false}, {"scope", bobUid},
                                                                     {"direction", "upload"}, {"phase", "publish"},
                                                                     {"status", transferStatus}, {"next", 1}}}});
        }
        QVERIFY(alice->saveStore(store));
        QCOMPARE(alice->retryMessage(false, id), result);
        const QJsonArray rows = rowsWithId(*alice, false, id);
        QCOMPARE(rows.size(), 1);
        // Holds for the successful retry too: the restart touches the transfer and leaves the
        // message at "failed".
        QCOMPARE(rows.first().toObject().value("status").toString(), rowStatus);
        // Read before the event loop can move the transfer on, hence still "queued". Without a
        // record the lookup yields an empty string, which equals the empty transferStatus.
        QCOMPARE(transferOf(*alice, blob).value("status").toString(), result ? QString("queued") : transferStatus);
    }
};

QTEST_MAIN(TransferOperationsRetryTest)
#include "tst_transferoperationsretry.moc"
