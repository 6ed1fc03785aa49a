// A recall names its author: two senders give their messages the same id, one takes
// its own back, and only that one is withdrawn on every device. Alice (two devices),
// Bob and Carol, real clients against the local chat server over TLS.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QTest>

namespace {

constexpr int slow = 30000;

// The visible row of this author with this id, or an empty object.
QJsonObject rowOf(const QJsonArray& rows, const QString& from, const QString& id)
{
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() == from && row.value("id").toString() == id)
            return row;
    }
    return {};
}

bool shows(const QJsonObject& row, const QString& text)
{
    return row.value("text").toString() == text && row.value("status").toString() != QLatin1String("retracted");
}

bool withdrawn(const QJsonObject& row)
{
    return row.value("status").toString() == QLatin1String("retracted") && row.value("text").toString().isEmpty();
}

} // namespace

class RecallAuthorsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> alice2;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString gid;

    // Every recall the server holds for this client's account has been applied on it.
    bool recallsTaken(ChatClient& client)
    {
        const qsizetype events = bed->server().account(ChatClientProbe::uid(client))->recallStream.size();
        return ChatClientProbe::store(client).value("recallAfter").toInteger() == events;
    }

    // Holds every "recalls" answer to this account's devices until released.
    void holdRecallsOf(const QString& uid)
    {
        LocalChatServer::Fault hold;
        hold.hold = true;
        hold.times = -1;
        hold.uid = uid;
        bed->server().injectFault("recalls", hold);
    }

    void releaseRecalls()
    {
        bed->server().clearFault("recalls");
        bed->server().releaseHeld("recalls");
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        bob = bed->registeredClient("bob");
        carol = bed->registeredClient("carol");
        QVERIFY(alice && bob && carol);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        carolUid = ChatClientProbe::uid(*carol);
        alice2 = bed->addDevice(*alice, "alice");
        QVERIFY(alice2);
        QVERIFY(bed->makeFriends(*alice, *bob));
        QVERIFY(bed->makeFriends(*alice, *carol));
        // Bob and Carol check Alice's second device before they write to her.
        QVERIFY(bob->markDeviceVerified(aliceUid, alice2->devicePublicKey()));
        QVERIFY(carol->markDeviceVerified(aliceUid, alice2->devicePublicKey()));
        gid = buildGroup(*alice, "Same ids", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
        QVERIFY(groupsUntil(*alice2, [&] { return !memberIn(groupIn(alice2->groups(), gid), carolUid).isEmpty(); }));
    }

    void cleanup() { releaseRecalls(); }

    void cleanupTestCase()
    {
        alice.reset();
        alice2.reset();
        bob.reset();
        carol.reset();
    }

    // Alice and Bob write to each other under one id; Alice takes hers back.
    void privateRecallWithdrawsOnlyItsAuthorsMessage()
    {
        const QString id = QStringLiteral("same-private-id");
        const QString hers = QStringLiteral("alice: see you at noon");
        const QString his = QStringLiteral("bob: noon suits me");
        QVERIFY(alice->sendMessage(bobUid, hers, {}, {}, {{"fixedId", id}}));
        QVERIFY(bob->sendMessage(aliceUid, his, {}, {}, {{"fixedId", id}}));
        const QList<ChatClient*> devices{alice.get(), alice2.get(), bob.get()};
        for (ChatClient* device : devices) {
            QTRY_VERIFY_WITH_TIMEOUT(shows(rowOf(device->messages(), aliceUid, id), hers)
                                         && shows(rowOf(device->messages(), bobUid, id), his), slow);
        }
        QTRY_COMPARE_WITH_TIMEOUT(rowOf(storedRows(*alice), aliceUid, id).value("status").toString(),
                                  QString("accepted"), slow);

        // On Alice's device the reply to "withdraw" applies the recall, before any recall page.
        holdRecallsOf(aliceUid);
        alice->retractMessage(id);
        QTRY_VERIFY_WITH_TIMEOUT(withdrawn(rowOf(alice->messages(), aliceUid, id)), slow);
        QVERIFY(shows(rowOf(alice->messages(), bobUid, id), his));
        QVERIFY(!recallsTaken(*alice));
        releaseRecalls();

        // Everywhere else a recall page brings it.
        for (ChatClient* device : devices) {
            QTRY_VERIFY_WITH_TIMEOUT(recallsTaken(*device) && withdrawn(rowOf(device->messages(), aliceUid, id)),
                                     slow);
            QVERIFY(shows(rowOf(device->messages(), bobUid, id), his));
        }
        QVERIFY(!bed->server().account(bobUid)->recallStream.isEmpty());
    }

    // Bob and Carol post under one id in the group; Bob takes his back.
    void groupRecallWithdrawsOnlyItsAuthorsMessage()
    {
        const QString id = QStringLiteral("same-group-id");
        const QString his = QStringLiteral("bob: I bring the bread");
        const QString hers = QStringLiteral("carol: I bring the cheese");
        QVERIFY(bob->sendGroupMessage(gid, his, {}, {}, {}, {{"fixedId", id}}));
        QVERIFY(carol->sendGroupMessage(gid, hers, {}, {}, {}, {{"fixedId", id}}));
        const QList<ChatClient*> devices{alice.get(), alice2.get(), bob.get(), carol.get()};
        for (ChatClient* device : devices) {
            QTRY_VERIFY_WITH_TIMEOUT(shows(rowOf(device->groupMessages(), bobUid, id), his)
                                         && shows(rowOf(device->groupMessages(), carolUid, id), hers), slow);
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            rowOf(ChatClientProbe::store(*bob).value("groupMessages").toArray(), bobUid, id).value("status").toString(),
            QString("accepted"), slow);

        holdRecallsOf(bobUid);
        bob->retractGroupMessage(gid, id);
        QTRY_VERIFY_WITH_TIMEOUT(withdrawn(rowOf(bob->groupMessages(), bobUid, id)), slow);
        QVERIFY(shows(rowOf(bob->groupMessages(), carolUid, id), hers));
        QVERIFY(!recallsTaken(*bob));
        releaseRecalls();

        for (ChatClient* device : devices) {
            QTRY_VERIFY_WITH_TIMEOUT(recallsTaken(*device) && withdrawn(rowOf(device->groupMessages(), bobUid, id)),
                                     slow);
            QVERIFY(shows(rowOf(device->groupMessages(), carolUid, id), hers));
        }
    }
};

QTEST_GUILESS_MAIN(RecallAuthorsTest)
#include "tst_recallauthors.moc"
