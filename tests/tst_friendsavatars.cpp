// Profiles and the avatar exchange end to end: Alice, Bob and Carol, real clients
// against the local chat server over TLS. The server only ever sees hashes and boxes.
#include "conversations/avatarcache.h"
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/deviceproof.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

namespace {

// A file that passes the avatar check: PNG signature, IHDR of 16 by 16, then filler.
QByteArray avatarFile(char filler)
{
    // The sixteen header bytes end where width and height begin, so the eight zeros must be
    // appended before the two big-endian writes at offsets 16 and 20, which fill bytes in place
    // and do not grow the array. The result is 224 bytes long, and two fillers give two different
    // images of the same size.
    QByteArray bytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    bytes.append(8, '\0');
    qToBigEndian(quint32(16), bytes.data() + 16);
    qToBigEndian(quint32(16), bytes.data() + 20);
    bytes.append(QByteArray(200, filler));
    return bytes;
}

QString base64(const QByteArray& bytes)
{
    // Latin-1 loses nothing here, because the base64 alphabet is plain ASCII.
    return QString::fromLatin1(bytes.toBase64());
}

// Whether any request the server received carries this text.
bool serverSaw(LocalChatServer& server, const QString& text)
{
    // Searches the requests only, not the server's replies. The compact form keeps layout
    // whitespace out of the searched text, and a match may lie inside a longer value.
    for (const LocalChatServer::Received& received : server.received()) {
        if (QString::fromUtf8(QJsonDocument(received.request).toJson(QJsonDocument::Compact)).contains(text))
            return true;
    }
    return false;
}

// Counts the requests for one operation that carry this client's present token. Tests take the
// number first and compare with it plus an offset, because the log also holds what earlier tests
// sent.
qsizetype requestsOf(LocalChatServer& server, const QString& op, ChatClient& client)
{
    qsizetype count = 0;
    for (const LocalChatServer::Received& received : server.receivedFor(op))
        count += received.request.value("token").toString() == ChatClientProbe::token(client);
    return count;
}

} // namespace

// One group of signed-in clients serves the whole run, and Qt Test calls the slots in the order
// they are declared. The first test gives Alice the picture that the following ones look for, and
// the last one removes it, so moving a test can break others. Group rows use a separate image
// whose hash alone is put on the server.
class FriendAvatarsTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so it is destroyed after them and the server outlives its
    // connections.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;  // owns the group
    std::unique_ptr<ChatClient> bob;    // a plain member, Alice's friend
    std::unique_ptr<ChatClient> carol;  // a plain member, Alice's friend, not Bob's
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString gid;
    LocalChatServer::Handler avatarPoll;  // the server's own, restored after each test
    const QByteArray aliceImage = avatarFile('a');
    const QByteArray groupImage = avatarFile('g');

    // Any name other than alice or bob yields Carol, a misspelt one included. The data rows also
    // use the scope "group", which must not be passed here; pushedAvatars picks the group id
    // before it would come to that.
    ChatClient* named(const QString& name)
    {
        return name == QLatin1String("alice") ? alice.get() : name == QLatin1String("bob") ? bob.get() : carol.get();
    }
    QString uidOf(const QString& name) { return ChatClientProbe::uid(*named(name)); }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        aliceUid = alice->userId();
        bobUid = bob->userId();
        carolUid = carol->userId();
        // Bob and Carol are deliberately not made friends. The group built next is what links
        // them, and wantsAndTheirThrottle depends on that.
        QVERIFY(bed->makeFriends(*alice, *carol));
        gid = buildGroup(*alice, "avatars", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
        // Taken before any test replaces it, so cleanup can put the working handler back.
        avatarPoll = bed->server().handler("avatar_poll");
    }

    void profileAvatarTravelsSealed()
    {
        // The spy is created before the update so that the signal cannot be missed.
        QSignalSpy loaded(alice.get(), &ChatClient::profileLoaded);
        alice->updateProfile({{"avatar", base64(aliceImage)}, {"nickname", "Alice"}});
        QVERIFY(loaded.wait(15000));
        const QJsonObject own = loaded.first().first().toJsonObject();
        QCOMPARE(own.value("avatar").toString(), base64(aliceImage));
        QCOMPARE(own.value("avatarHash").toString(), avatarHashOf(aliceImage));
        // The whole object is compared, so any further field would fail the test, a picture sent
        // beside its hash among them. The profile just loaded does hold the picture, though the
        // request carried only the hash.
        const QJsonObject fields = bed->server().receivedFor("profile_set").last().request.value("fields").toObject();
        QCOMPARE(fields, (QJsonObject{{"avatarHash", avatarHashOf(aliceImage)}, {"nickname", "Alice"}}));
        QCOMPARE(alice->localAvatar(false, aliceUid, avatarHashOf(aliceImage)), aliceImage);

        // Bob learns the hash from his contacts, asks, and Alice's device answers sealed.
        QVERIFY(QTest::qWaitFor([&] {
            // One poll is not enough: Bob has to learn the hash, ask for the image and fetch the
            // answer. Polling on each try moves him along, and qWaitFor processes events in
            // between, so Alice's client can answer meanwhile.
            ClientTestbed::pollOnce(*bob);
            return bob->avatarBytes(aliceUid) == aliceImage;
        }, 20000));
        // Users' images are filed under "u:" and the uid, together with the hash they belong to.
        QCOMPARE(ChatClientProbe::store(*bob).value("localAvatars").toObject().value("u:" + aliceUid).toObject()
                     .value("hash").toString(),
                 avatarHashOf(aliceImage));
        QVERIFY(!serverSaw(bed->server(), base64(aliceImage)));
        // Also catches a picture sent in part. The filler starts at byte 24, so this slice is
        // filler only. Its start, 30, and its length, 60, are multiples of 3, so its base64 is
        // exactly characters 40 to 119 of the full text and would be found inside it.
        QVERIFY(!serverSaw(bed->server(), base64(aliceImage.mid(30, 60))));

        QSignalSpy bobLoaded(bob.get(), &ChatClient::profileLoaded);
        bob->fetchProfile(aliceUid);
        QVERIFY(bobLoaded.wait(15000));
        QCOMPARE(bobLoaded.first().first().toJsonObject().value("avatar").toString(), base64(aliceImage));
        // An empty uid stands for the person's own account, and the request then names Bob's own
        // uid. The spy still holds Alice's profile as its first entry, so this step checks the
        // request instead.
        bob->fetchProfile(QString());
        QVERIFY(bobLoaded.wait(15000));
        QCOMPARE(bed->server().receivedFor("profile_get").last().request.value("identity").toString(), "uid:" + bobUid);
    }

    void editWithoutAvatarKeepsTheCache()
    {
        QSignalSpy loaded(alice.get(), &ChatClient::profileLoaded);
        alice->updateProfile({{"bio", "hello"}});
        QVERIFY(loaded.wait(15000));
        // The field has to be absent, not empty: an empty avatarHash is what removingTheAvatar
        // sends to take the picture away.
        QVERIFY(!bed->server().receivedFor("profile_set").last().request.value("fields").toObject().contains("avatarHash"));
        QCOMPARE(alice->localAvatar(false, aliceUid, avatarHashOf(aliceImage)), aliceImage);
        QCOMPARE(loaded.first().first().toJsonObject().value("avatar").toString(), base64(aliceImage));

        QSignalSpy failed(alice.get(), &ChatClient::failed);
        // The count is taken before the bad edit. Finding it unchanged after the error was
        // reported shows that the client turned the file down without sending a profile_set.
        const qsizetype sets = bed->server().receivedFor("profile_set").size();
        alice->updateProfile({{"avatar", base64("not a picture")}});
        QVERIFY(reported(failed, "头像文件无效。"));
        QCOMPARE(bed->server().receivedFor("profile_set").size(), sets);
    }

    void wantsAndTheirThrottle()
    {
        // Keeps Carol's own activity from adding wants to the count; cleanup switches her polling
        // on again.
        ClientTestbed::quiesce(*carol);
        // No test gives this image to a client, so the hash is well formed but no device can
        // answer for it.
        const QString hash = avatarHashOf(avatarFile('x'));
        const qsizetype before = requestsOf(bed->server(), "avatar_want", *carol);
        // Bob is no friend of Carol's: the want names the group they share.
        carol->requestAvatar(false, bobUid, hash);
        // The same scope and hash again, straight after the first, must not send a second want.
        // The wait below could pass before a late duplicate arrives, so the total and the
        // positions checked further down matter too.
        carol->requestAvatar(false, bobUid, hash);
        QTRY_COMPARE_WITH_TIMEOUT(requestsOf(bed->server(), "avatar_want", *carol), before + 1, 15000);
        QCOMPARE(bed->server().receivedFor("avatar_want").last().request.value("gid").toString(), gid);
        carol->requestAvatar(false, aliceUid, hash);
        // The throttle goes by scope as well as hash: the hash already asked for under Bob is
        // asked for again under Alice and under Carol herself. The malformed hash in the next call
        // sends nothing. Five calls thus make three requests.
        carol->requestAvatar(false, carolUid, hash);
        carol->requestAvatar(false, carolUid, "short");
        QTRY_COMPARE_WITH_TIMEOUT(requestsOf(bed->server(), "avatar_want", *carol), before + 3, 15000);
        QJsonArray carols;
        // Keeps Carol's wants in order of arrival. With before = 2, index 2 is the want for Bob, 3
        // the one for Alice and 4 the one for Carol; a leaked duplicate would shift these places.
        for (const LocalChatServer::Received& received : bed->server().receivedFor("avatar_want")) {
            if (received.request.value("token").toString() == ChatClientProbe::token(*carol))
                carols.append(received.request);
        }
        QCOMPARE(carols.size(), before + 3);
        QCOMPARE(carols.at(before + 1).toObject().value("scope").toString(), aliceUid);
        QCOMPARE(carols.at(before + 2).toObject().value("scope").toString(), carolUid);
        // Neither a friend nor the own account needs a shared group to justify the want, so gid is
        // left out, unlike in the want for Bob.
        QVERIFY(!carols.at(before + 1).toObject().contains("gid"));
        QVERIFY(!carols.at(before + 2).toObject().contains("gid"));
    }

    // Runs after each test and each data row, also after one that failed halfway. Without it a
    // stopped poll or a refusing avatar_poll handler would carry over into the next test.
    void cleanup()
    {
        ChatClientProbe::setPolling(*carol, true);
        bed->server().setHandler("avatar_poll", avatarPoll);
    }

    void pushedAvatars_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("scope");  // a name, or "group"
        QTest::addColumn<QString>("to");     // the receiving account named inside the payload
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<bool>("accepted");
        // Two rows are accepted, and each refused row departs from one of them in a single point:
        // the sender, an additional field, or the receiver named in the payload.
        QTest::newRow("group avatar from the owner") << "alice" << true << "group" << "carol" << QJsonObject() << true;
        QTest::newRow("group avatar from a plain member") << "bob" << true << "group" << "carol" << QJsonObject() << false;
        QTest::newRow("own avatar from its account") << "alice" << false << "alice" << "carol" << QJsonObject() << true;
        QTest::newRow("payload with an extra field")
            << "alice" << false << "alice" << "carol" << QJsonObject{{"note", "x"}} << false;
        // Only the sealed payload names Bob. The request around it still goes to Carol, so she has
        // to compare the inner receiver with herself.
        QTest::newRow("payload to another account") << "alice" << false << "alice" << "bob" << QJsonObject() << false;
        QTest::newRow("someone else's avatar") << "bob" << false << "alice" << "carol" << QJsonObject() << false;
    }

    void pushedAvatars()
    {
        QFETCH(QString, sender);
        QFETCH(bool, group);
        QFETCH(QString, scope);
        QFETCH(QString, to);
        QFETCH(QJsonObject, extra);
        QFETCH(bool, accepted);
        // The group's hash is set without its image, so no device of Alice's answers a want for it.
        if (group)
            QVERIFY(groupAvatarHashSet());
        else
            QVERIFY(QTest::qWaitFor([&] {
                ClientTestbed::pollOnce(*carol);
                return listsUid(carol->friends(), aliceUid)
                    && std::any_of(carol->friends().begin(), carol->friends().end(), [&](const QJsonValue& entry) {
                           return entry.toObject().value("avatarHash").toString() == avatarHashOf(aliceImage);
                       });
            }, 15000));
        const QByteArray image = group ? groupImage : aliceImage;
        const QString hash = avatarHashOf(image);
        const QString scopeId = group ? gid : uidOf(scope);
        // Empties Carol's image cache, which lives in the store shared by the rows. Otherwise the
        // image accepted in "own avatar from its account" would still be found in the refused rows
        // after it, which use the same scope and hash.
        QJsonObject store = ChatClientProbe::store(*carol);
        store.remove("localAvatars");
        QVERIFY(carol->saveStore(store));

        ChatClient& from = *named(sender);
        const QString targetKey = carol->devicePublicKey();
        // The payload repeats inside the box what the push says outside it, and binds the image to
        // both accounts and both device keys.
        QJsonObject payload{{"purpose", "velmor.avatar.v1"}, {"kind", group ? "group" : "user"},
                            {"scope", scopeId},              {"hash", hash},
                            {"from", uidOf(sender)},         {"to", uidOf(to)},
                            {"fromKey", from.devicePublicKey()},
                            {"targetKey", targetKey},        {"png", base64(image)}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        // Sealed to Carol's device key with the sender's real device secret, so the box itself is
        // well made and a refused row turns on what it says or who sent it.
        const QString box = sealBox(payload, decodeKey(targetKey), ChatClientProbe::deviceSecret(from));
        QVERIFY(!box.isEmpty());
        QSignalSpy changed(carol.get(), &ChatClient::changed);
        // Sends the push as a raw call, which lets a row send what it likes. The test asks only
        // that a reply came, not that the server agreed; if it kept no box, the wait for an empty
        // box count ends at once.
        const CallOutcome pushed = ClientTestbed::run(
            from, {{"op", "avatar_push"}, {"kind", payload.value("kind")}, {"scope", scopeId}, {"hash", hash},
                   {"to", carolUid}, {"targetKey", targetKey}, {"box", box}});
        QVERIFY(pushed.replied);
        // Carol's poll has taken the box and handled its reply.
        QTRY_VERIFY_WITH_TIMEOUT(bed->server().avatarBoxesFor(targetKey) == 0, 15000);
        // The server can let go of a box before Carol has opened it, so an empty box count alone
        // would be too early to look at her cache.
        QTRY_VERIFY_WITH_TIMEOUT(!ChatClientProbe::avatarPollInFlight(*carol), 15000);
        QCOMPARE(carol->localAvatar(group, scopeId, hash), accepted ? image : QByteArray());
    }

    // Images a poll reply brings are taken only when they hash to the announced hash and come
    // from a device listed for the sender and verified.
    void forgedAvatarRepliesAreRefused_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the announced image from a verified device") << "" << true;
        QTest::newRow("an image other than the announced one") << "other image" << false;
        QTest::newRow("a device neither listed nor verified") << "unlisted" << false;
        QTest::newRow("a device once verified, no longer listed") << "unlisted verified" << false;
        QTest::newRow("a listed device not verified") << "unverified" << false;
    }

    void forgedAvatarRepliesAreRefused()
    {
        QFETCH(QString, change);
        QFETCH(bool, accepted);
        const QString hash = avatarHashOf(aliceImage);
        QVERIFY(QTest::qWaitFor([&] {
            ClientTestbed::pollOnce(*carol);
            return std::any_of(carol->friends().begin(), carol->friends().end(), [&](const QJsonValue& entry) {
                return entry.toObject().value("uid").toString() == aliceUid
                    && entry.toObject().value("avatarHash").toString() == hash;
            });
        }, 15000));
        // Carol is driven by hand from here: her own polls would refresh what is staged.
        QVERIFY(ClientTestbed::quiesce(*carol));
        // Bob's device stands in for a device that is not Alice's.
        ChatClient& device = change.startsWith("unlisted") || change == "unverified" ? *bob : *alice;
        QJsonObject store = ChatClientProbe::store(*carol);
        store.remove("localAvatars");
        // Carol has checked Bob's device as one of Alice's only where the case says so.
        QJsonObject verified = store.value("verifiedDevices").toObject();
        QJsonArray keys;
        // Drops Bob's key from Alice's verified devices first. The rows share Carol's store, and
        // the key saved by "unlisted verified" would otherwise still count in "unverified".
        for (const QJsonValue& key : verified.value(aliceUid).toArray()) {
            if (key.toString() != bob->devicePublicKey())
                keys.append(key);
        }
        if (change == "unlisted verified")
            keys.append(device.devicePublicKey());
        verified.insert(aliceUid, keys);
        store.insert("verifiedDevices", verified);
        // Lists Bob's key among Alice's devices without verifying it. The JSON values are copies,
        // so the changed entry has to be put back into the array and the array into the store.
        if (change == "unverified") {
            QJsonArray friends = store.value("friends").toArray();
            for (qsizetype i = 0; i < friends.size(); ++i) {
                QJsonObject entry = friends.at(i).toObject();
                if (entry.value("uid").toString() != aliceUid)
                    continue;
                QJsonArray devices = entry.value("devices").toArray();
                devices.append(device.devicePublicKey());
                entry.insert("devices", devices);
                friends.replace(i, entry);
            }
            store.insert("friends", friends);
        }
        QVERIFY(carol->saveStore(store));

        // In the "other image" case the payload still announces the hash of Alice's image and only
        // the picture differs.
        const QByteArray image = change == "other image" ? avatarFile('z') : aliceImage;
        const QString targetKey = carol->devicePublicKey();
        const QJsonObject payload{{"purpose", "velmor.avatar.v1"}, {"kind", "user"},
                                  {"scope", aliceUid},             {"hash", hash},
                                  {"from", aliceUid},              {"to", carolUid},
                                  {"fromKey", device.devicePublicKey()},
                                  {"targetKey", targetKey},        {"png", base64(image)}};
        const QString box = sealBox(payload, decodeKey(targetKey), ChatClientProbe::deviceSecret(device));
        QVERIFY(!box.isEmpty());
        // The outer fields agree with the sealed ones in each row, so no refusal here can come
        // from a mismatch between the two.
        const QJsonObject element{{"kind", "user"}, {"scope", aliceUid}, {"hash", hash}, {"from", aliceUid},
                                  {"fromKey", device.devicePublicKey()}, {"box", box}};
        // The reply goes straight to Carol's handler without passing the server, and its effect is
        // checked right away with no further wait.
        ChatClientProbe::avatarPollReply(
            *carol, QJsonObject{{"ok", true}, {"avatars", QJsonArray{element}}, {"requests", QJsonArray()}});
        QCOMPARE(carol->localAvatar(false, aliceUid, hash), accepted ? aliceImage : QByteArray());
        // Looks under the image's real hash too, so a substituted picture must not be filed there
        // either. In the other rows both hashes are the same.
        QVERIFY(carol->localAvatar(false, aliceUid, avatarHashOf(image)).isEmpty() || accepted);
    }

    void failingPollIsReportedOnce()
    {
        const LocalChatServer::Handler original = bed->server().handler("avatar_poll");
        bed->server().setHandler("avatar_poll", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", false}, {"error", "unknown_operation"}};
        });
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        // Counts this one message only, so that other failures Bob may report do not disturb the
        // numbers. It reads the spy anew on each call.
        const auto reports = [&] {
            return std::count_if(failed.begin(), failed.end(), [](const QList<QVariant>& args) {
                return args.first().toString() == QStringLiteral("服务器返回 unknown_operation");
            });
        };
        const qsizetype before = requestsOf(bed->server(), "avatar_poll", *bob);
        QTRY_VERIFY_WITH_TIMEOUT(requestsOf(bed->server(), "avatar_poll", *bob) >= before + 3, 20000);
        // The server counts a request on arrival, before Bob has handled the reply. Waiting for
        // the poll to end makes sure a further report would already be in the spy.
        QTRY_VERIFY(!ChatClientProbe::avatarPollInFlight(*bob));
        QCOMPARE(reports(), 1);
        // A poll that succeeds ends the silence.
        bed->server().setHandler("avatar_poll", original);
        // The successful reply must have been handled, not merely requested, before the handler
        // fails again. Otherwise Bob would see one unbroken run of failures and stay silent.
        const qsizetype answered = requestsOf(bed->server(), "avatar_poll", *bob);
        QTRY_VERIFY_WITH_TIMEOUT(requestsOf(bed->server(), "avatar_poll", *bob) > answered
                                     && !ChatClientProbe::avatarPollInFlight(*bob), 15000);
        bed->server().setHandler("avatar_poll", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", false}, {"error", "unknown_operation"}};
        });
        // One report for each run of failures: the first run gave one, and this second run brings
        // the total to two.
        QTRY_VERIFY_WITH_TIMEOUT(reports() == 2, 15000);
        bed->server().setHandler("avatar_poll", original);
    }

    void ownDevicesServeEachOther()
    {
        std::unique_ptr<ChatClient> second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        // The new device knows the hash from its contacts; only Alice's first device has the image.
        QVERIFY(QTest::qWaitFor([&] {
            // The second device polls until it has asked and been answered, while the event loop
            // also serves Alice's first device.
            ClientTestbed::pollOnce(*second);
            return second->avatarBytes(aliceUid) == aliceImage;
        }, 30000));
        QVERIFY(!serverSaw(bed->server(), base64(aliceImage)));
    }

    void removingTheAvatar()
    {
        QSignalSpy loaded(alice.get(), &ChatClient::profileLoaded);
        // An empty avatar means removal: the hash goes out as an empty string and the cached image
        // leaves Alice's store.
        alice->updateProfile({{"avatar", ""}});
        QVERIFY(loaded.wait(15000));
        QCOMPARE(bed->server().receivedFor("profile_set").last().request.value("fields").toObject(),
                 (QJsonObject{{"avatarHash", ""}}));
        QVERIFY(!ChatClientProbe::store(*alice).value("localAvatars").toObject().contains("u:" + aliceUid));
        QCOMPARE(loaded.first().first().toJsonObject().value("avatar").toString(), QString());
        // The comma expression polls Bob before each look at his cache. The additional parentheses
        // keep the macro from reading the comma as an argument separator.
        QTRY_VERIFY_WITH_TIMEOUT((ClientTestbed::pollOnce(*bob), bob->avatarBytes(aliceUid).isEmpty()), 15000);
    }

private:
    // Sets the group's avatar hash once, by a raw edit that leaves no image anywhere.
    bool groupAvatarHashSet()
    {
        const QString hash = avatarHashOf(groupImage);
        // The edit is sent only while Carol's view lacks the hash, so later group rows normally
        // skip it. The wait afterwards runs in either case, because the rows need Carol herself to
        // know the hash.
        if (groupIn(carol->groups(), gid).value("policy").toObject().value("avatarHash").toString() != hash) {
            const CallOutcome edited = ClientTestbed::run(
                *alice, {{"op", "group_edit"}, {"gid", gid}, {"fields", QJsonObject{{"avatarHash", hash}}}});
            if (!edited.replied)
                return false;
        }
        return groupsUntil(*carol, [&] {
            return groupIn(carol->groups(), gid).value("policy").toObject().value("avatarHash").toString() == hash;
        });
    }
};

QTEST_GUILESS_MAIN(FriendAvatarsTest)
#include "tst_friendsavatars.moc"
