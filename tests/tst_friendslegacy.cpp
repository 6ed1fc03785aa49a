// Friend search and friend requests against an older server: no "friendRevision" in
// the contacts, no "friend_find" and no friend activity. Real clients over TLS.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// Reads the newest recorded request of this operation. With none recorded it gives an empty
// object, so a later comparison of a value fails instead of last() running on an empty list.
QJsonObject lastRequest(LocalChatServer& server, const QString& op)
{
    const QList<LocalChatServer::Received> received = server.receivedFor(op);
    return received.isEmpty() ? QJsonObject() : received.last().request;
}

} // namespace

// The slots run in the order they are declared and share one server and its accounts.
// relationshipOfTheCard expects Dave to be a stranger, so legacyRowsAndRemarkFollowUp, which makes
// him Alice's friend, has to stay behind it.
class FriendsLegacyTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients because members are destroyed in reverse order: the server then
    // outlives the clients connected to it.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    std::unique_ptr<ChatClient> dave;
    QHash<QString, QString> uids;  // user name -> uid
    QString daveLink;

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Switched before the first registration, so no client has met the server in its other
        // mode.
        bed->server().setLegacyFriends(true);
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        dave = bed->registeredClient("dave");
        QVERIFY(dave);
        // The names come from the server's own accounts. A name that is not in the map later gives
        // an empty uid, which matches no card.
        for (ChatClient* client : {alice.get(), bob.get(), carol.get(), dave.get()})
            uids.insert(bed->server().account(client->userId())->username, client->userId());
        // Placed directly on the server, from Carol to Alice; this is what makes Carol "incoming"
        // in the card test.
        bed->server().makeFriendRequest(uids.value("carol"), uids.value("alice"));
        // Dave has an avatar hash the server knows, but nothing vouches for it to Alice.
        QVERIFY(ClientTestbed::run(*dave, {{"op", "profile_set"}, {"fields", QJsonObject{{"avatarHash", QString(64, 'a')}}}})
                    .replied);
        // The spy exists before the share is rotated, so the signal cannot be missed.
        QSignalSpy ready(dave.get(), &ChatClient::shareReady);
        dave->rotateShare();
        QVERIFY(ready.wait(15000));
        daveLink = ready.first().first().toString();
        QVERIFY(ClientTestbed::pollOnce(*alice));
        // The contacts just polled carried no revision, and the client holds -1 for that.
        QCOMPARE(ChatClientProbe::friendRevision(*alice), qint64(-1));
    }

    void relationshipOfTheCard_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("op");
        // A user name, not a uid; the test translates it through uids.
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("relationship");
        QTest::newRow("own account") << "alice" << "lookup" << "alice" << "self";
        QTest::newRow("a friend") << "bob" << "lookup" << "bob" << "friend";
        QTest::newRow("a request received") << "carol" << "lookup" << "carol" << "incoming";
        QTest::newRow("nobody yet") << "dave" << "lookup" << "dave" << "none";
        // The text "link" is exchanged for daveLink. A ticket goes out as share_resolve, while a
        // typed name goes out as lookup.
        QTest::newRow("a link") << "link" << "share_resolve" << "dave" << "none";
    }

    void relationshipOfTheCard()
    {
        QFETCH(QString, text);
        QFETCH(QString, op);
        QFETCH(QString, uid);
        QFETCH(QString, relationship);
        // Without this, requests of the previous row would count towards the single one expected
        // below.
        bed->server().clearReceived();
        QSignalSpy found(alice.get(), &ChatClient::friendFound);
        alice->findFriend(text == QLatin1String("link") ? daveLink : text);
        QVERIFY(found.wait(15000));
        const QJsonObject card = found.first().first().toJsonObject();
        QCOMPARE(card.value("uid").toString(), uids.value(uid));
        QCOMPARE(card.value("relationship").toString(), relationship);
        QCOMPARE(card.value("avatar").toString(), QString());
        // This covers Dave too, whose account does have a hash: the card must drop the key and
        // leave the avatar empty.
        QVERIFY(!card.contains("avatarHash"));
        QCOMPARE(bed->server().receivedFor(op).size(), 1);
        QVERIFY(bed->server().receivedFor("friend_find").isEmpty());
    }

    void cardWithoutNicknameIsNotFound()
    {
        const LocalChatServer::Handler original = bed->server().handler("lookup");
        // The wrapper passes on the real reply and takes out one key, so the missing nickname
        // alone causes the failure.
        bed->server().setHandler("lookup", [original](const QJsonObject& r, const QString& uid) {
            QJsonObject reply = original(r, uid);
            reply.remove("nickname");
            return reply;
        });
        QSignalSpy found(alice.get(), &ChatClient::friendFound);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->findFriend("dave");
        QTRY_VERIFY_WITH_TIMEOUT(reported(failed, "未找到该账号"), 15000);
        QVERIFY(found.isEmpty());
        bed->server().setHandler("lookup", original);
    }

    // Follows one request from Dave to Alice through to friendship. Its row has an id made of
    // "legacy:" and his uid, and although Dave sent the source "search", Alice sees "unknown".
    void legacyRowsAndRemarkFollowUp()
    {
        QSignalSpy sent(dave.get(), &ChatClient::friendRequestResult);
        dave->submitFriendRequest("alice", QStringLiteral("旧服务器上的附言"), "search", QString());
        QVERIFY(sent.wait(15000));
        const QString daveUid = uids.value("dave");
        QJsonObject row;
        QVERIFY(QTest::qWaitFor([&] {
            for (const QJsonValue& value : alice->friendActivityRows()) {
                if (value.toObject().value("id").toString() == "legacy:" + daveUid)
                    row = value.toObject();
            }
            // Polls while the row is absent; once found, the row stays in the outer variable for
            // the checks that follow.
            if (row.isEmpty())
                ClientTestbed::pollOnce(*alice);
            return !row.isEmpty();
        }, 15000));
        QCOMPARE(row.value("note").toString(), QStringLiteral("旧服务器上的附言"));
        QCOMPARE(row.value("direction").toString(), QString("in"));
        QCOMPARE(row.value("status").toString(), QString("pending"));
        QCOMPARE(row.value("source").toString(), QString("unknown"));
        // The default of -1 tells a missing key from a stored 0.
        QCOMPARE(row.value("created").toInteger(-1), 0);
        QCOMPARE(row.value("peer").toObject().value("uid").toString(), daveUid);
        QVERIFY(!row.value("peer").toObject().contains("note"));
        QVERIFY(!row.value("peer").toObject().contains("noteWire"));

        // Holding this reply freezes the client between accepting and finishing, so the state in
        // between can be checked.
        bed->server().holdReplies("friend_remark");
        QSignalSpy decided(alice.get(), &ChatClient::friendRequestResult);
        alice->decideFriendRequest(row.value("id").toString(), true, "Dave D");
        QTRY_VERIFY_WITH_TIMEOUT(bed->server().heldCount("friend_remark") == 1, 15000);
        const QJsonObject accept = lastRequest(bed->server(), "accept");
        QVERIFY(!accept.contains("requestId"));
        QCOMPARE(accept.value("remark").toString(), QString("Dave D"));
        // The remark goes out twice, inside accept and again as friend_remark.
        QCOMPARE(lastRequest(bed->server(), "friend_remark").value("remark").toString(), QString("Dave D"));
        // The result must wait for the remark's reply: nothing is announced while that is held,
        // and "accepted" follows its release.
        QVERIFY(decided.isEmpty());
        bed->server().releaseReplies("friend_remark");
        QVERIFY(decided.wait(15000));
        QCOMPARE(decided.first().at(0).toString(), QString("accepted"));
        QCOMPARE(decided.first().at(1).toString(), daveUid);
        QTRY_VERIFY_WITH_TIMEOUT(listsUid(alice->friends(), daveUid), 15000);
        // Every try polls first, as the remark may come with later contacts than those that first
        // listed Dave.
        QTRY_VERIFY_WITH_TIMEOUT(
            (ClientTestbed::pollOnce(*alice),
             std::any_of(alice->friends().begin(), alice->friends().end(), [&](const QJsonValue& entry) {
                 return entry.toObject().value("uid").toString() == daveUid
                     && entry.toObject().value("remark").toString() == QLatin1String("Dave D");
             })),
            15000);
    }
};

QTEST_GUILESS_MAIN(FriendsLegacyTest)
#include "tst_friendslegacy.moc"
