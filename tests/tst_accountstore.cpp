/*
 * Checks the files a chat client keeps for an account: the device key and its scope, the lock
 * files, and the sealed store behind a session. The session tests first get the device secret from
 * loadDeviceKey, then hand it to openSession with an invented login reply, so key loading comes
 * before opening. Earlier state is planted as files on disk or through ChatClientProbe, and
 * outcomes are read from signals, the in-memory store and raw file bytes. Fresh clients get a
 * numbered profile directory of their own, while the master key path is shared and set up once
 * before the tests run. The last test needs no client and checks how shownUid picks the UID to
 * display.
 */
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "core/dataprotection.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"
#include "support/testhelpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QUuid>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

namespace {

// Plants a file, replacing what was there. It returns void because QVERIFY leaves the enclosing
// function with a bare return, so a failed open ends this helper and not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes)
{
    // The tests may plant files before the account directory exists, and QFile does not create
    // missing parents.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class AccountStoreTest : public QObject {
    Q_OBJECT

private:
    // Holds the profiles and the master key, and is removed with the test object.
    QTemporaryDir temporary;
    // Number of the last profile handed out. It grows before use, so the first is profile-1 and a
    // number does not come back within a run.
    int profiles = 0;

    // Builds a client on a new empty profile. The environment variable is set before construction
    // so that the constructor already sees it. Callers that plant files or start a second client
    // can take the directory through the pointer; null means it is not wanted.
    std::unique_ptr<ChatClient> newClient(QString* profile = nullptr)
    {
        const QString directory = temporary.path() + QString("/profile-%1").arg(++profiles);
        qputenv("VL_PROFILE_DIR", directory.toUtf8());
        if (profile)
            *profile = directory;
        auto client = std::make_unique<ChatClient>();
        client->setServer("chat.example.org", 8443, QString());
        return client;
    }

    // Starts another client on a profile that already exists, leaving the counter alone. The
    // server address has to stay equal to the one in newClient, so that both clients mean the same
    // account.
    std::unique_ptr<ChatClient> clientOn(const QString& profile)
    {
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        auto client = std::make_unique<ChatClient>();
        client->setServer("chat.example.org", 8443, QString());
        return client;
    }

    // The smallest reply the session tests use. The store's file name is hashed from the uid, and
    // the key becomes the pin for that uid. Without a "publicUid" the session falls back to the
    // uid, so "1001" is what the store records.
    static QJsonObject loginReply(const QString& key = keyOf('k'))
    {
        return QJsonObject{{"username", "alice"}, {"uid", "1001"}, {"key", key}, {"devices", QJsonArray{}}};
    }

    // Gives the device secret for "alice", creating it on first use under the "primary" scope. The
    // result is empty when loading fails. It also writes the device files into the account
    // directory, so a test that needs an untouched directory must not call it.
    static QByteArray secretFor(ChatClient& client)
    {
        QByteArray secret;
        // The first flag permits creating a missing key; the last one, when false, keeps a new
        // scope from being a random UUID.
        if (!client.loadDeviceKey("alice", true, secret, false))
            return {};
        return secret;
    }

private slots:
    void initTestCase()
    {
        // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so
        // only a negative value is an error.
        QVERIFY(sodium_init() >= 0);
        // Must come before the first key is loaded, otherwise protection would work with the
        // master key at its default place instead of the temporary one.
        DataProtection::setMasterKeyPathForTesting(temporary.path() + "/user-data/master.key");
    }

    // A null existingScope means that no scope file is planted. A row with an error expects
    // refusal and leaves expectedScope empty; the other rows expect a key and name the scope that
    // must be on disk afterwards.
    void deviceScopeRules_data()
    {
        QTest::addColumn<QByteArray>("existingScope");
        QTest::addColumn<QString>("existingFile");
        QTest::addColumn<bool>("freshScope");
        QTest::addColumn<QString>("expectedScope");  // "uuid" for a new random UUID
        QTest::addColumn<QString>("error");
        // These three rows decide the scope when no scope file exists. A UUID needs both
        // freshScope and a directory without a store: with abc.box present the result is "primary"
        // although freshScope is true.
        QTest::newRow("fresh directory at sign-in") << QByteArray() << QString() << true << "uuid" << QString();
        QTest::newRow("registration") << QByteArray() << QString() << false << "primary" << QString();
        QTest::newRow("store file present at sign-in") << QByteArray() << "abc.box" << true << "primary" << QString();
        // The scope file is compared exactly, without trimming: "primary" plus a line feed is
        // eight bytes and is refused, not repaired.
        QTest::newRow("primary with line feed") << QByteArray("primary\n") << QString() << true << QString()
                                                << "设备标识无效。";
        // Well formed as a UUID, yet refused, since it identifies no particular device.
        QTest::newRow("nil uuid") << QByteArray("00000000-0000-0000-0000-000000000000") << QString() << true
                                  << QString() << "设备标识无效。";
        QTest::newRow("uuid with line feed") << QByteArray("0f8fad5b-d9cb-469f-a165-70867728950e\n") << QString()
                                             << true << QString() << "设备标识无效。";
        QTest::newRow("uuid with trailing text") << QByteArray("0f8fad5b-d9cb-469f-a165-70867728950e x") << QString()
                                                 << true << QString() << "设备标识无效。";
        // Braces are accepted and must survive unchanged. The scope text goes into the entropy as
        // it stands, so normalising it would make a key protected under the braced form
        // unreadable.
        QTest::newRow("uuid in braces kept") << QByteArray("{0f8fad5b-d9cb-469f-a165-70867728950e}") << QString()
                                             << true << "{0f8fad5b-d9cb-469f-a165-70867728950e}" << QString();
    }

    void deviceScopeRules()
    {
        QFETCH(QByteArray, existingScope);
        QFETCH(QString, existingFile);
        QFETCH(bool, freshScope);
        QFETCH(QString, expectedScope);
        QFETCH(QString, error);
        auto client = newClient();
        const QString directory = client->accountDirectory("alice");
        // Tests for null rather than empty, so a row could also plant an empty scope file.
        if (!existingScope.isNull())
            writeFile(directory + "/device-scope", existingScope);
        // The content is no sealed store; for the scope rule the name ending in .box is enough.
        if (!existingFile.isEmpty())
            writeFile(directory + "/" + existingFile, "x");

        // Spies have to exist before the call, because a signal emitted during it would otherwise
        // go unrecorded.
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QByteArray secret;
        const bool loaded = client->loadDeviceKey("alice", true, secret, freshScope);
        if (!error.isEmpty()) {
            QVERIFY(!loaded);
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), error);
            // A refused scope must not leave a new key behind.
            QVERIFY(!QFile::exists(directory + "/device.dpapi"));
            return;
        }
        QVERIFY(loaded);
        QCOMPARE(secret.size(), 32);
        const QString scope = QString::fromUtf8(readAll(directory + "/device-scope"));
        if (expectedScope == "uuid") {
            // The value is random, so only its form can be checked. QUuid::fromString accepts text
            // with and without braces, hence the separate test that new scopes carry none.
            QVERIFY(!QUuid::fromString(scope).isNull());
            QVERIFY(!scope.contains('{'));
        } else {
            QCOMPARE(scope, expectedScope);
        }
        // Rebuilds the entropy by hand to pin down the format on disk. For "primary" it is
        // serverKey/hash; for another scope it is serverKey/hash/scope. Changing this layout would
        // lock users out of device keys they already have.
        QString entropy = ChatClientProbe::serverKey(*client) + "/" + sha256Hex("alice");
        if (scope != "primary")
            entropy += "/" + scope;
        QByteArray unprotected;
        QVERIFY(DataProtection::unprotect(readAll(directory + "/device.dpapi"), entropy.toUtf8(), unprotected));
        QCOMPARE(unprotected, secret);

        // Later loads find the same key under the written scope.
        QByteArray again;
        // Creation is forbidden here, so success proves that the key was found. freshScope is true
        // even for the "primary" rows, which shows that a written scope outranks the flag.
        QVERIFY(client->loadDeviceKey("alice", false, again, true));
        QCOMPARE(again, secret);
    }

    void noRegisteredDeviceInProfile()
    {
        auto client = newClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QByteArray secret;
        // With creation forbidden, an empty profile is an error and not a reason to make a key.
        QVERIFY(!client->loadDeviceKey("alice", false, secret, true));
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().first().toString().startsWith("本配置中没有已登记设备"));
    }

    void deviceLockHeldElsewhere()
    {
        auto client = newClient();
        const QString directory = client->accountDirectory("alice");
        // A lock file cannot be created in a missing directory, and no earlier call has loaded a
        // key here.
        QDir().mkpath(directory);
        QLockFile other(directory + "/device.lock");
        // A timeout of zero makes the attempt return at once. A second QLockFile on the same path
        // fails even within one process, so no second process is needed.
        QVERIFY(other.tryLock(0));
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QByteArray secret;
        QVERIFY(!client->loadDeviceKey("alice", true, secret, false));
        QCOMPARE(failed.first().first().toString(), QString("另一客户端正在访问设备密钥，请重试。"));
        // The same client succeeds on retry, so the failed attempt left nothing behind that blocks
        // it.
        other.unlock();
        QVERIFY(client->loadDeviceKey("alice", true, secret, false));
    }

    // Follows a new store from memory to disk: opening fills it without writing, saving an equal
    // document does nothing, and the first real difference creates the sealed file.
    void firstSessionWritesNothingUntilAChange()
    {
        auto client = newClient();
        // Set before openSession, which copies the id into the new store.
        ChatClientProbe::serverInstanceId(*client) = "0123456789abcdef0123456789abcdef";
        const QByteArray secret = secretFor(*client);
        QSignalSpy authenticated(client.get(), &ChatClient::authenticated);
        QSignalSpy changed(client.get(), &ChatClient::changed);
        client->openSession(loginReply(), secret, "token-1");
        QCOMPARE(authenticated.size(), 1);
        QCOMPARE(changed.size(), 1);
        QVERIFY(ChatClientProbe::pollTimerActive(*client));
        const QString path = ChatClientProbe::storePath(*client);
        // The file is named after the uid and not the username, while the directory is asked for
        // by username.
        QCOMPARE(QFileInfo(path).fileName(), sha256Hex("1001") + ".box");
        QVERIFY(!QFile::exists(path));

        QJsonObject store = ChatClientProbe::store(*client);
        QCOMPARE(store.value("pins").toObject().value("1001").toString(), keyOf('k'));
        QCOMPARE(store.value("publicUid").toString(), QString("1001"));
        QCOMPARE(store.value("serverInstanceId").toString(), QString("0123456789abcdef0123456789abcdef"));
        QCOMPARE(store.value("legacyHistoryIdentities").toObject(), QJsonObject());

        // An equal document is neither written nor announced.
        QVERIFY(client->saveStore(store));
        QCOMPARE(changed.size(), 1);
        QVERIFY(!QFile::exists(path));

        // An empty list still makes the document differ from the one in memory, so this save
        // writes and raises the count of changed from 1 to 2.
        store.insert("friends", QJsonArray{});
        QVERIFY(client->saveStore(store));
        QCOMPARE(changed.size(), 2);
        const QByteArray sealed = readAll(path);
        QByteArray plaintext;
        // The device secret alone opens the file, and its plaintext is the whole store as JSON.
        QVERIFY(openLocal(sealed, secret, plaintext));
        QCOMPARE(QJsonDocument::fromJson(plaintext).object(), store);
        // Masks out the two read bits for group and others; both must be clear.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());

        const QFileInfo before(path);
        // Repeats the unchanged save now that a file exists, where the bytes on disk must stay as
        // they were.
        QVERIFY(client->saveStore(store));
        QCOMPARE(readAll(path), sealed);
        QCOMPARE(QFileInfo(path).lastModified(), before.lastModified());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        // The first two rows share a message although their causes differ: one cannot be
        // decrypted, the other decrypts to JSON that is not an object.
        QTest::newRow("store under another key") << "foreign" << "本地聊天记录无法解密。请保留原文件。";
        QTest::newRow("store not an object") << "array" << "本地聊天记录无法解密。请保留原文件。";
        QTest::newRow("identity key changed") << "pin" << "账号原始公钥发生变化，请核对服务地址与身份。";
        QTest::newRow("server instance changed") << "instance" << "服务器实例已改变；请核对地址并使用独立的本地配置。";
        QTest::newRow("recovery key changed") << "recovery" << "账户恢复公钥已变化，请核对服务器与账号身份。";
    }

    // Plants a store, makes one thing disagree with it, and expects openSession to fail once
    // without signing in or touching the file.
    void refusals()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QString profile;
        auto client = newClient(&profile);
        const QByteArray secret = secretFor(*client);
        const QString path = client->accountDirectory("alice") + "/" + sha256Hex("1001") + ".box";
        // The baseline from an earlier session. A session with pin 'k', instance 1111… and
        // recovery key 'r' agrees with it, so each situation departs from it in a single point.
        const QJsonObject previous{{"pins", QJsonObject{{"1001", keyOf('k')}}},
                                   {"serverInstanceId", "11111111111111111111111111111111"},
                                   {"accountRecoveryPublic", keyOf('r')}};
        // "foreign" has the right content under a key of 32 'z' bytes; "array" has the right key
        // around the wrong content. The remaining situations keep the file intact and change what
        // the session reports.
        if (situation == "foreign")
            writeFile(path, sealLocal(QJsonDocument(previous).toJson(), QByteArray(32, 'z')));
        else if (situation == "array")
            writeFile(path, sealLocal("[1,2]", secret));
        else
            writeFile(path, sealLocal(QJsonDocument(previous).toJson(), secret));
        const QByteArray original = readAll(path);

        QString key = keyOf('k');
        if (situation == "pin")
            key = keyOf('q');
        ChatClientProbe::serverInstanceId(*client) =
            situation == "instance" ? "22222222222222222222222222222222" : "11111111111111111111111111111111";
        ChatClientProbe::accountRecoveryPublic(*client) = situation == "recovery" ? keyOf('s') : keyOf('r');

        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy authenticated(client.get(), &ChatClient::authenticated);
        client->openSession(loginReply(key), secret, "token-1");
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), error);
        QCOMPARE(authenticated.size(), 0);
        QVERIFY(ChatClientProbe::token(*client).isEmpty());
        // Compared byte for byte: the user is told to keep the original, so a refusal must not
        // rewrite it.
        QCOMPARE(readAll(path), original);
        // Nothing stays locked after a refusal.
        QLockFile lock(client->accountDirectory("alice") + "/client.lock");
        QVERIFY(lock.tryLock(0));
    }

    void storeWithoutServerIdPassesAndCopiesPinsOnce()
    {
        QString profile;
        auto client = newClient(&profile);
        const QByteArray secret = secretFor(*client);
        const QString path = client->accountDirectory("alice") + "/" + sha256Hex("1001") + ".box";
        const QJsonObject pins{{"1001", keyOf('k')}, {"2002", keyOf('b')}};
        // The stored id "aa" would clash with a reported one, but this client has none set yet.
        writeFile(path, sealLocal(QJsonDocument(QJsonObject{{"pins", pins}, {"serverInstanceId", "aa"}}).toJson(), secret));

        // A server that reports no instance id is not compared and nothing is recorded.
        client->openSession(loginReply(), secret, "token-1");
        QVERIFY(!ChatClientProbe::token(*client).isEmpty());
        QVERIFY(!ChatClientProbe::store(*client).contains("legacyHistoryIdentities"));
        // Ends the session, and with it the account lock, before the file is replaced and opened
        // again.
        client->resetSession();

        // Now the store has pins but no id, and the server reports "bb". This opens too, and both
        // pins, 1001 and 2002, are copied into legacyHistoryIdentities.
        writeFile(path, sealLocal(QJsonDocument(QJsonObject{{"pins", pins}}).toJson(), secret));
        ChatClientProbe::serverInstanceId(*client) = "bb";
        QJsonObject reply = loginReply();
        // A "publicUid" in the reply takes precedence over the uid 1001.
        reply.insert("publicUid", "alice#42");
        client->openSession(reply, secret, "token-2");
        const QJsonObject store = ChatClientProbe::store(*client);
        QCOMPARE(store.value("legacyHistoryIdentities").toObject(), pins);
        QCOMPARE(store.value("publicUid").toString(), QString("alice#42"));
    }

    void devicesSeededFromReply()
    {
        auto client = newClient();
        const QByteArray secret = secretFor(*client);
        // The client's own entry is recognised by the public key derived from its secret, so the
        // test derives it the same way.
        const QString own = QString::fromLatin1(publicKeyOf(secret).toBase64());
        QJsonObject reply = loginReply();
        // The number 7 is not a key. It keeps its place with an empty key, so three inputs give
        // three entries and only the middle one is current.
        reply.insert("devices", QJsonArray{keyOf('o'), own, 7});
        client->openSession(reply, secret, "token-1");
        const QJsonArray devices = ChatClientProbe::ownDevices(*client);
        QCOMPARE(devices.size(), 3);
        QCOMPARE(devices.at(0).toObject().value("current").toBool(), false);
        QCOMPARE(devices.at(1).toObject().value("current").toBool(), true);
        QCOMPARE(devices.at(1).toObject().value("id").toString(), own);
        QCOMPARE(devices.at(2).toObject().value("key").toString(), QString());
        QCOMPARE(devices.at(0).toObject().value("status").toString(), QString("active"));
        QCOMPARE(client->devicePublicKey(), own);
        client->resetSession();
        QVERIFY(client->devicePublicKey().isEmpty());
    }

    // Both clients share one profile and one secret, so the lock is what stops the second.
    void secondClientOnSameAccountRefused()
    {
        QString profile;
        auto first = newClient(&profile);
        const QByteArray secret = secretFor(*first);
        first->openSession(loginReply(), secret, "token-1");
        QVERIFY(!ChatClientProbe::token(*first).isEmpty());

        auto second = clientOn(profile);
        QSignalSpy failed(second.get(), &ChatClient::failed);
        second->openSession(loginReply(), secret, "token-2");
        QCOMPARE(failed.first().first().toString(), QString("该账号已在另一个客户端打开。"));
        QVERIFY(ChatClientProbe::token(*second).isEmpty());

        // The lock goes with the first session.
        first->resetSession();
        // The refused client object can be used again without being rebuilt.
        second->openSession(loginReply(), secret, "token-2");
        QVERIFY(!ChatClientProbe::token(*second).isEmpty());
    }

    // The key is empty before a session and has 64 characters afterwards. It is worked out when
    // asked for: changing the instance id from "aa" to "bb" alters it without a new session.
    void accountKeyFollowsServerInstance()
    {
        auto client = newClient();
        QVERIFY(client->accountKey().isEmpty());
        const QByteArray secret = secretFor(*client);
        ChatClientProbe::serverInstanceId(*client) = "aa";
        client->openSession(loginReply(), secret, "t");
        const QString first = client->accountKey();
        QCOMPARE(first.size(), 64);
        ChatClientProbe::serverInstanceId(*client) = "bb";
        QVERIFY(client->accountKey() != first);
    }

    // Every text names an account by the UID the store knows for it, the own one as the header does.
    void shownUids_data()
    {
        QTest::addColumn<QJsonObject>("store");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("shown");
        // Puts an unrelated entry first, so a lookup that took the first element would answer
        // "P-other" and fail.
        const auto one = [](const char* uid, const char* publicUid) {
            return QJsonArray{QJsonObject{{"uid", "other"}, {"publicUid", "P-other"}},
                              QJsonObject{{"uid", uid}, {"publicUid", publicUid}}};
        };
        const QJsonObject own{{"publicUid", "P1001"}};
        QTest::newRow("own account") << own << "1001" << "P1001";
        QTest::newRow("own account, store without one") << QJsonObject() << "1001" << "1001";
        // A number is no usable text, so the raw uid is shown instead of an empty name.
        QTest::newRow("own account, not a text") << QJsonObject{{"publicUid", 7}} << "1001" << "1001";
        QTest::newRow("friend") << QJsonObject{{"friends", one("2002", "P2002")}} << "2002" << "P2002";
        QTest::newRow("friend request") << QJsonObject{{"requests", one("2002", "P2002")}} << "2002" << "P2002";
        QTest::newRow("blocked") << QJsonObject{{"blocked", one("2002", "P2002")}} << "2002" << "P2002";
        QTest::newRow("message request") << QJsonObject{{"strangerInbox", one("2002", "P2002")}} << "2002" << "P2002";
        QTest::newRow("group member")
            << QJsonObject{{"groups", QJsonArray{QJsonObject{{"gid", "g"}, {"members", one("2002", "P2002")}}}}} << "2002"
            << "P2002";
        // An empty public UID counts as unknown and does not end the search: friends yields "", so
        // the answer comes from blocked.
        QTest::newRow("empty public uid, known elsewhere")
            << QJsonObject{{"friends", one("2002", "")}, {"blocked", one("2002", "P2002")}} << "2002" << "P2002";
        QTest::newRow("unknown account") << QJsonObject{{"friends", one("2002", "P2002")}} << "3003" << "3003";
        // The store's own publicUid applies only when the uid asked for equals the own one, 1001
        // in these rows.
        QTest::newRow("another account's uid is not the own") << own << "2002" << "2002";
    }

    void shownUids()
    {
        QFETCH(QJsonObject, store);
        QFETCH(QString, uid);
        QFETCH(QString, shown);
        QCOMPARE(shownUid(store, "1001", uid), shown);
        // An entry without a UID of its own is looked up the same way; one with it keeps it.
        QCOMPARE(shownUid(store, "1001", QJsonObject{{"uid", uid}}), shown);
        QCOMPARE(shownUid(store, "1001", QJsonObject{{"uid", uid}, {"publicUid", "given"}}), QString("given"));
    }
};

// Supplies main with an application object. The .moc include after it is required because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(AccountStoreTest)
#include "tst_accountstore.moc"
