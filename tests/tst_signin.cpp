/*
 * Drives ChatClient through registration, password sign-in, device approval and recovery against
 * the server that ClientTestbed runs. A test registers alice where it needs an account, acts on a
 * client, waits for its signals, then compares the requests the server recorded with state read
 * through ChatClientProbe. Others hand finishAuth() prepared replies, or call the key, name and
 * code helpers directly. Spies are created before the call they watch, because some signals are
 * emitted inside it. init() builds a new testbed before each test function and data row, so
 * accounts, recorded requests and replaced handlers do not carry over.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/deviceproof.h"
#include "devices/recoverykey.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QUuid>

#include <sodium.h>

namespace {

const QString password = "correct horse battery staple";

// The platform word a device of this build gives at sign-in.
#if defined(Q_OS_WIN)
const QString thisPlatform = QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
const QString thisPlatform = QStringLiteral("macos");
#else
const QString thisPlatform = QStringLiteral("linux");
#endif

// Standard base64 with padding, the form decodeKey() accepts. 32 bytes give 43 characters and one
// '=', so chop(1) on the result removes only the padding and no bits of the key.
QString base64Of(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Stands in for another device's key. The device-list checks need entries that decode to 32 bytes
// and differ from one another, and 256 random bits make a repeat practically impossible.
QString randomKey()
{
    QByteArray bytes(32, '\0');
    randombytes_buf(bytes.data(), 32);
    return base64Of(bytes);
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the table for the
// slot it is named after. QFETCH names and types must match the addColumn calls there. QVERIFY and
// QCOMPARE return from the function they stand in when they fail, so the lines after them may rely
// on what they checked.
class SignInTest : public QObject {
    Q_OBJECT

private:
    // Holds the server together with the profiles. Clients are locals of the test functions, so
    // they are gone before init() replaces the testbed they came from.
    std::unique_ptr<ClientTestbed> bed;

    // Registers "alice" on a profile of its own and returns the recovery code.
    QString registerAlice(ChatClient& client)
    {
        // QVERIFY cannot be used here, because it returns without a value and this function
        // returns a QString. Failure is reported as an empty string instead, which is why callers
        // check isEmpty() before they go on.
        QSignalSpy code(&client, &ChatClient::recoveryKeyGenerated);
        QSignalSpy authenticated(&client, &ChatClient::authenticated);
        client.registerUser("@alice", password);
        if (!QTest::qWaitFor([&] { return code.size() == 1; }, 15000))
            return {};
        // Checked without a further wait: the sign-in must already have completed, exactly once,
        // when the code is delivered.
        if (authenticated.size() != 1)
            return {};
        return code.first().first().toString();
    }

private slots:
    void init()
    {
        // The new testbed is built before the assignment destroys the previous one, so for a
        // moment both exist.
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
    }

    void registerThenSignInAgain()
    {
        // Registers, checks what reached the server and the local store, then signs in twice more
        // on the same profile: once with the recovery code unconfirmed and once after it has been
        // confirmed.
        auto client = bed->newClient();
        const QString code = registerAlice(*client);
        // Five characters of prefix, "VLR1-", and 48 more make the 53.
        QCOMPARE(code.size(), 53);
        QVERIFY(code.startsWith("VLR1-"));

        const auto registered = bed->server().receivedFor("register");
        QCOMPARE(registered.size(), 1);
        // The name was typed as "@alice". The leading '@' must be gone both here and in the
        // identity of the login that follows registration.
        QCOMPARE(registered.first().request.value("username").toString(), QString("alice"));
        QCOMPARE(bed->server().receivedFor("login").first().request.value("identity").toString(),
                 QString("username:alice"));
        // The recovery key travels inside the register request, so no separate recovery_set call
        // may follow. The same check at the end covers the later sign-ins.
        QVERIFY(bed->server().receivedFor("recovery_set").isEmpty());
        const QString uid = ChatClientProbe::uid(*client);
        const auto* account = bed->server().account(uid);
        QVERIFY(account);
        // The account's first device key is also its identity key, and the client pins it under
        // its own uid. The three comparisons tie together the pin, the recovery key and the device
        // key as the server and the client each hold them.
        QCOMPARE(ChatClientProbe::store(*client).value("pins").toObject().value(uid).toString(), account->identityKey);
        QCOMPARE(ChatClientProbe::store(*client).value("accountRecoveryPublic").toString(), account->recoveryKey);
        QCOMPARE(client->devicePublicKey(), account->identityKey);

        // Signing in again on the same profile delivers the same code until it is confirmed.
        client->logout();
        // Created after the registration, so the counts below start with the second sign-in. The
        // spies stay attached, which makes them running totals: authenticated reaches 2 at the
        // third sign-in while the count of delivered codes stays at 1.
        QSignalSpy authenticated(client.get(), &ChatClient::authenticated);
        QSignalSpy changed(client.get(), &ChatClient::changed);
        QSignalSpy again(client.get(), &ChatClient::recoveryKeyGenerated);
        client->login("@alice", password);
        QTRY_COMPARE(authenticated.size(), 1);
        QVERIFY(changed.size() >= 1);
        QCOMPARE(again.size(), 1);
        QCOMPARE(again.first().first().toString(), code);

        // The unconfirmed code survives a logout in this file in the account's directory. Clearing
        // it is what stops later sign-ins from delivering the code again.
        const QString box = client->accountDirectory("alice") + "/recovery-pending.box";
        QVERIFY(QFile::exists(box));
        client->clearPendingRecoveryKey();
        QVERIFY(!QFile::exists(box));
        client->logout();
        client->login("alice", password);
        QTRY_COMPARE(authenticated.size(), 2);
        // A check that something did not happen means little while calls are still running, so the
        // client is left to finish them before the code count is read again.
        QVERIFY(ClientTestbed::quiesce(*client));
        QCOMPARE(again.size(), 1);
        QVERIFY(bed->server().receivedFor("recovery_set").isEmpty());
    }

    // A refused registration must not make the client throw its new keys away. The second attempt
    // has to send the same device key and the same recovery key as the first.
    void refusedRegistrationOffersTheSameKeysAgain()
    {
        auto first = bed->newClient("shared");
        QVERIFY(!registerAlice(*first).isEmpty());
        auto second = bed->newClient("other");
        QSignalSpy failed(second.get(), &ChatClient::failed);
        second->registerUser("alice", password);
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("服务器返回 username_taken"));
        second->registerUser("alice", password);
        QTRY_COMPARE(failed.size(), 2);
        const auto attempts = bed->server().receivedFor("register");
        // The server records requests from both clients in one list: index 0 is the successful
        // registration of the first client, 1 and 2 are the two refused attempts of the second.
        QCOMPARE(attempts.size(), 3);
        QCOMPARE(attempts.at(1).request.value("key"), attempts.at(2).request.value("key"));
        QCOMPARE(attempts.at(1).request.value("recoveryKey"), attempts.at(2).request.value("recoveryKey"));
        // Guards against a false pass: equal keys in attempts 1 and 2 would prove little if
        // separate profiles shared a key anyway.
        QVERIFY(attempts.at(0).request.value("key") != attempts.at(1).request.value("key"));
    }

    // The right password on a profile the account does not know yet leaves the device pending. The
    // client reports the request and keeps its details, but does not count as signed in.
    void secondProfileWaitsForApproval()
    {
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());

        auto laptop = bed->newClient();
        QSignalSpy pending(laptop.get(), &ChatClient::pendingLoginChanged);
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        QSignalSpy authenticated(laptop.get(), &ChatClient::authenticated);
        laptop->requestDeviceApproval("alice", password, "Anna's PC/laptop #2");
        QTRY_COMPARE(requested.size(), 1);
        QCOMPARE(pending.size(), 1);
        QCOMPARE(authenticated.size(), 0);
        const QJsonObject login = ChatClientProbe::pendingLogin(*laptop);
        QCOMPARE(login.value("status").toString(), QString("pending"));
        // The key announced by the signal must be the one kept in the pending login, since that is
        // the key a trusted device is asked to approve.
        QCOMPARE(login.value("key").toString(), requested.first().first().toString());
        // '/' turns into a blank, and '#' with the blank before it ends up as a single blank,
        // while the apostrophe stays. deviceNames() tests these rules on their own.
        QCOMPARE(login.value("deviceName").toString(), QString("Anna's PC laptop 2"));
        QCOMPARE(login.value("requestId").toString().size(), 64);
        QCOMPARE(bed->server().receivedFor("device_prove").last().request.value("pairingVersion").toInt(), 2);
        // Every proof names the platform the device runs on: the approving side shows it.
        for (const LocalChatServer::Received& proof : bed->server().receivedFor("device_prove"))
            QCOMPARE(proof.request.value("platform").toString(), thisPlatform);
        QCOMPARE(login.value("platform").toString(), thisPlatform);
        // A fresh profile keys itself under a scope of its own.
        const QString scope = QString::fromUtf8(readAll(laptop->accountDirectory("alice") + "/device-scope"));
        QVERIFY(!QUuid::fromString(scope).isNull());
    }

    // With pairing version 1 both ways of signing in produce a link, but they report the waiting
    // device differently: adding a device counts as a success, a plain sign-in as a failure.
    void pairingLinkForFirstVersion_data()
    {
        QTest::addColumn<bool>("addDevice");
        QTest::newRow("plain sign-in") << false;
        QTest::newRow("adding a device") << true;
    }

    void pairingLinkForFirstVersion()
    {
        QFETCH(bool, addDevice);
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        // Set after alice has registered, so only the laptop's sign-in meets the older version.
        bed->server().setPairingVersion(1);

        auto laptop = bed->newClient();
        QSignalSpy ready(laptop.get(), &ChatClient::pairingReady);
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        QSignalSpy failed(laptop.get(), &ChatClient::failed);
        if (addDevice)
            laptop->requestDeviceApproval("alice", password, QString());
        else
            laptop->login("alice", password);
        // The outcome goes out together with the link.
        QTRY_COMPARE(ready.size(), 1);
        // Only the link is waited for. The other signals are compared straight afterwards, so they
        // have to be emitted by the time the link is.
        if (addDevice) {
            QCOMPARE(requested.size(), 1);
            QCOMPARE(failed.size(), 0);
        } else {
            QCOMPARE(requested.size(), 0);
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), QString("本机设备仍在等待受信设备批准。"));
        }

        const QString link = ready.first().first().toString();
        // Base64 keys may hold '+', which form decoding reads as a blank. It has to be
        // percent-encoded in the link, or the key could arrive changed.
        QVERIFY(!link.contains('+'));
        const QUrl url(link);
        QCOMPARE(url.scheme(), QString("velmor"));
        QCOMPARE(url.host(), QString("device-pair"));
        const QUrlQuery query(url);
        QStringList names;
        for (const auto& item : query.queryItems(QUrl::FullyDecoded))
            names << item.first;
        // The list comparison fixes the order of the parameters as well as their names, and fails
        // on an extra or repeated one.
        QCOMPARE(names, QStringList({"v", "serverId", "origin", "uid", "key", "nonce", "expires"}));
        const auto* account = bed->server().account(ChatClientProbe::uid(*alice));
        // The laptop is the device the server added last, so its entry must be pending and carry
        // the key that the link offers.
        QCOMPARE(query.queryItemValue("key", QUrl::FullyDecoded), account->devices.last().key);
        QCOMPARE(account->devices.last().status, QString("pending"));
        QCOMPARE(query.queryItemValue("origin", QUrl::FullyDecoded), laptop->endpoint());
        QCOMPARE(query.queryItemValue("serverId", QUrl::FullyDecoded), bed->server().serverId());
    }

    // A recovery code lets a new profile in without another device approving it. The client signs
    // in, proves that it holds the recovery key, and then signs in again, now as an active device.
    void recoverySignInOnFreshProfile()
    {
        auto alice = bed->newClient();
        const QString code = registerAlice(*alice);
        QVERIFY(!code.isEmpty());
        const QString uid = ChatClientProbe::uid(*alice);

        auto fresh = bed->newClient();
        QSignalSpy authenticated(fresh.get(), &ChatClient::authenticated);
        QSignalSpy failed(fresh.get(), &ChatClient::failed);
        // The blanks and the line feed imitate a pasted code and must be stripped before the code
        // is checked.
        fresh->recoverWithKey("alice", password, "  " + code + "\n");
        // Waits for success but prints the client's own error text if it does not come, which says
        // more than a timeout.
        QTRY_VERIFY2(authenticated.size() == 1, qPrintable(failed.isEmpty() ? QString() : failed.first().first().toString()));
        QCOMPARE(failed.size(), 0);
        QCOMPARE(ChatClientProbe::uid(*fresh), uid);
        // Unlike a plain sign-in, recovery leaves the client holding the account's recovery
        // secret, here 32 bytes long.
        QCOMPARE(ChatClientProbe::recoverySecret(*fresh).size(), 32);
        QCOMPARE(bed->server().receivedFor("recovery_prove").size(), 1);
        QVERIFY(bed->server().activeKeys(uid).contains(fresh->devicePublicKey()));
        // The renewed sign-in names the account by its uid.
        QCOMPARE(bed->server().receivedFor("login").last().request.value("identity").toString(), "uid:" + uid);
    }

    // The code is well formed, because formatRecoveryKey() made it, so parsing does not stop it.
    // The refusal has to come from comparing it with the account.
    void recoveryCodeOfAnotherAccountIsRefused()
    {
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        QByteArray otherSeed(32, '\x11');
        auto fresh = bed->newClient();
        QSignalSpy authenticated(fresh.get(), &ChatClient::authenticated);
        QSignalSpy failed(fresh.get(), &ChatClient::failed);
        fresh->recoverWithKey("alice", password, formatRecoveryKey(otherSeed));
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(authenticated.size(), 0);
    }

    // Each row names an operation, the reply fields to overwrite and the message expected. The
    // login rows must fail before a challenge is used, the device_challenge rows before a proof is
    // sent.
    void unusableServerReplies_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("patch");
        QTest::addColumn<QString>("message");
        const QString unsupported = "服务器未提供受支持的设备身份证明。";
        const QString badChallenge = "设备认证挑战无效。";
        QByteArray key(32, '\x7f');
        // 43 characters instead of 44. Decoders that tolerate missing padding would still get 32
        // bytes from it, so the row fails if the client decodes leniently.
        QString unpadded = base64Of(key);
        unpadded.chop(1);
        QString wrapped = base64Of(key);
        // QByteArray::fromBase64() skips characters outside its alphabet by default, so a plain
        // decode would accept this text too.
        wrapped.insert(20, '\n');
        QTest::newRow("login key without padding") << "login" << QJsonObject{{"key", unpadded}} << unsupported;
        QTest::newRow("login key with a line break") << "login" << QJsonObject{{"key", wrapped}} << unsupported;
        QTest::newRow("login without ticket") << "login" << QJsonObject{{"ticket", ""}} << unsupported;
        QTest::newRow("challenge of 257 bytes") << "device_challenge" << QJsonObject{{"challenge", QString(257, 'c')}}
                                                << badChallenge;
        QTest::newRow("empty challenge") << "device_challenge" << QJsonObject{{"challenge", ""}} << badChallenge;
        QTest::newRow("challenge not text") << "device_challenge" << QJsonObject{{"challenge", 12}} << badChallenge;
        QTest::newRow("all-zero ephemeral") << "device_challenge"
                                            << QJsonObject{{"ephemeral", base64Of(QByteArray(32, '\0'))}} << badChallenge;
        QTest::newRow("ephemeral not strict") << "device_challenge" << QJsonObject{{"ephemeral", unpadded}} << badChallenge;
    }

    void unusableServerReplies()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, patch);
        QFETCH(QString, message);
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        alice->logout();

        // Let the real operation answer, then spoil the fields under test.
        const LocalChatServer::Handler real = bed->server().handler(op);
        bed->server().setHandler(op, [real, patch](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = real(request, uid);
            for (auto it = patch.begin(); it != patch.end(); ++it)
                reply.insert(it.key(), it.value());
            return reply;
        }, false);
        // Registration already sent a device_prove. Without this the isEmpty() check below would
        // fail for the wrong reason.
        bed->server().clearReceived();
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->login("alice", password);
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
        QVERIFY(bed->server().receivedFor("device_prove").isEmpty());
        QVERIFY(ChatClientProbe::token(*alice).isEmpty());
    }

    // A wrong password is reported through two signals, once each: credentialRejected for the
    // credentials and failed with the server's error.
    void wrongPassword()
    {
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        alice->logout();
        QSignalSpy rejected(alice.get(), &ChatClient::credentialRejected);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->login("alice", "wrong password");
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(rejected.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("服务器返回 invalid_credentials"));
    }

    // Starts a second sign-in without waiting for the first. The first must be dropped before its
    // proof, so one session results and not two.
    void onlyTheLatestSignInCompletes()
    {
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        alice->logout();
        QSignalSpy authenticated(alice.get(), &ChatClient::authenticated);
        alice->login("alice", password);
        alice->login("alice", password);
        QTRY_COMPARE(authenticated.size(), 1);
        // Every call either sign-in started has ended, and whatever followed from them too.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QCOMPARE(authenticated.size(), 1);
        QCOMPARE(bed->server().receivedFor("device_prove").size(), 2);  // one at registration, one now
    }

    // An empty message means that the reply must be accepted. The shape numbers select the changes
    // made in acceptedReplyChecks().
    void acceptedReplyChecks_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("message");
        QTest::newRow("same key twice") << 0 << "认证服务器返回的设备名单无效。";
        QTest::newRow("nine keys") << 1 << "本机不在已认证设备名单。";
        QTest::newRow("eight keys") << 2 << QString();
        QTest::newRow("without token") << 3 << "设备认证响应与本机身份不一致。";
        QTest::newRow("own key missing") << 4 << "本机不在已认证设备名单。";
        QTest::newRow("unpadded key still decodes") << 5 << QString();
        QTest::newRow("entry not a key") << 6 << "认证服务器返回的设备名单无效。";
        QTest::newRow("names another device") << 7 << "设备认证响应与本机身份不一致。";
        QTest::newRow("names another account") << 8 << "设备认证响应与本机身份不一致。";
    }

    // Passes prepared replies straight to finishAuth(), so shapes a normal server would not send
    // can be tested. The outcome is there when the call returns, and nothing has to be waited for.
    void acceptedReplyChecks()
    {
        QFETCH(int, shape);
        QFETCH(QString, message);
        auto client = bed->newClient();
        QByteArray secret;
        QVERIFY(client->loadDeviceKey("carol", true, secret, false));
        const QString own = base64Of(publicKeyOf(secret));
        // The list starts with this device's own key, and shapes 3, 7 and 8 keep it like that.
        // Shape 1 adds eight keys for nine in all and is refused although the own key is present;
        // shape 2 adds seven for eight in all and passes, so eight is the limit.
        QJsonArray devices{own};
        QString unpadded = randomKey();
        unpadded.chop(1);
        switch (shape) {
        case 0: devices = QJsonArray{own, randomKey(), own}; break;
        case 1: for (int i = 0; i < 8; ++i) devices.append(randomKey()); break;
        case 2: for (int i = 0; i < 7; ++i) devices.append(randomKey()); break;
        case 4: devices = QJsonArray{randomKey()}; break;
        // The device list is read more leniently than the login key: an entry without padding is
        // accepted here, while unusableServerReplies() expects the same form to be refused as a
        // login key.
        case 5: devices.append(unpadded); break;
        case 6: devices.append("not a key!"); break;
        default: break;
        }
        const QJsonObject loginReply{{"username", "carol"}, {"uid", "77"}, {"key", own}, {"ticket", "t"}};
        QJsonObject prove{{"uid", "77"}, {"device", own}, {"token", "session"}, {"devices", devices}};
        if (shape == 3)
            prove.remove("token");
        // The list holds only the own key for this shape, so a random key is used. Either way the
        // reply names a device other than this one.
        if (shape == 7)
            prove.insert("device", devices.size() > 1 ? devices.at(1) : QJsonValue(randomKey()));
        if (shape == 8)
            prove.insert("uid", "78");
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy authenticated(client.get(), &ChatClient::authenticated);
        client->finishAuth(loginReply, secret, prove, "t", password, false, {});
        if (message.isEmpty()) {
            QCOMPARE(authenticated.size(), 1);
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), message);
            QCOMPARE(authenticated.size(), 0);
            // No session opened: no token, no account, no sealed store.
            QVERIFY(ChatClientProbe::token(*client).isEmpty());
            QVERIFY(ChatClientProbe::uid(*client).isEmpty());
            QVERIFY(ChatClientProbe::storePath(*client).isEmpty());
        }
    }

    // A sign-in killed after the scope was written but before the key leaves a
    // scope alone; the next sign-in makes the key under that scope.
    void scopeLeftWithoutKeyIsAFreshStart()
    {
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        auto laptop = bed->newClient();
        const QString directory = laptop->accountDirectory("alice");
        // A fixed value, so that the file can be compared afterwards. Had the client replaced the
        // scope with a new one, the text would differ.
        const QString scope = "0f8fad5b-d9cb-469f-a165-70867728950e";
        QVERIFY(QDir().mkpath(directory));
        QVERIFY(writeRaw(directory + "/device-scope", scope.toUtf8()));

        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        QSignalSpy failed(laptop.get(), &ChatClient::failed);
        laptop->login("alice", password);
        QTRY_COMPARE(requested.size(), 1);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(QString::fromUtf8(readAll(directory + "/device-scope")), scope);
        QByteArray secret;
        // Loads the key back from the profile. It must be the key the server was asked to approve,
        // which shows that the key was really stored and not only held in memory.
        QVERIFY(laptop->loadDeviceKey("alice", false, secret, true));
        QCOMPARE(base64Of(publicKeyOf(secret)), requested.first().first().toString());
    }

    // A server that takes the recovery proof but keeps the device pending
    // must not keep the sign-in proving for ever.
    void recoveryStillPendingAfterProofEnds()
    {
        auto alice = bed->newClient();
        const QString code = registerAlice(*alice);
        QVERIFY(!code.isEmpty());
        // Answers ok but leaves the device's state alone, so the renewed sign-in finds it still
        // pending.
        bed->server().setHandler("recovery_prove", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}};
        }, false);
        auto fresh = bed->newClient();
        QSignalSpy failed(fresh.get(), &ChatClient::failed);
        QSignalSpy authenticated(fresh.get(), &ChatClient::authenticated);
        fresh->recoverWithKey("alice", password, code);
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("恢复挑战无效或已过期。"));
        QCOMPARE(bed->server().receivedFor("recovery_prove").size(), 1);
        QCOMPARE(bed->server().receivedFor("login").size(), 3);  // registration, recovery, the one renewal
        QCOMPARE(authenticated.size(), 0);
    }

    // Confirming the code is harmless to repeat: the first call finds the file already removed,
    // the second finds nothing left to clear, and neither reports a failure.
    void pendingRecoveryBoxAlreadyGone()
    {
        auto client = bed->newClient();
        QVERIFY(!registerAlice(*client).isEmpty());
        const QString box = client->accountDirectory("alice") + "/recovery-pending.box";
        QVERIFY(QFile::remove(box));
        QSignalSpy failed(client.get(), &ChatClient::failed);
        client->clearPendingRecoveryKey();
        client->clearPendingRecoveryKey();
        QCOMPARE(failed.size(), 0);
    }

    void pendingLoginKeepsItsOwnPassword()
    {
        auto alice = bed->newClient();
        QVERIFY(!registerAlice(*alice).isEmpty());
        auto laptop = bed->newClient();
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        const QString typed = QString(password);
        laptop->login("alice", typed);
        QTRY_COMPARE(requested.size(), 1);
        // Taken by reference, so the buffer examined is the client's own. constData() does not
        // detach, whereas a detaching call could separate shared strings and hide the very sharing
        // this test looks for.
        const QString& kept = ChatClientProbe::pendingPassword(*laptop);
        QCOMPARE(kept, typed);
        // Shared storage would leave the wipe at sign-out zeroing only a copy.
        QVERIFY(kept.constData() != typed.constData());
    }

    // The account's recovery key comes from a seed of 0x02 bytes, but the client is given one of
    // 0x01 bytes. The other reply fields agree with the device, so the mismatch alone must stop
    // the sign-in and leave no secret, token or store behind.
    void recoverySeedOfAnotherKeyKeepsNoSecret()
    {
        auto client = bed->newClient();
        QByteArray secret;
        QVERIFY(client->loadDeviceKey("dave", true, secret, false));
        const QString own = base64Of(publicKeyOf(secret));
        QByteArray accountKey;
        const QByteArray accountSecret = recoveryKeyPair(QByteArray(32, '\x02'), accountKey);
        QCOMPARE(accountSecret.size(), crypto_sign_SECRETKEYBYTES);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy authenticated(client.get(), &ChatClient::authenticated);
        client->finishAuth({{"username", "dave"}, {"uid", "78"}, {"key", own}, {"recoveryKey", base64Of(accountKey)}},
                           secret, {{"uid", "78"}, {"device", own}, {"token", "s"}, {"devices", QJsonArray{own}}}, "t",
                           password, true, QByteArray(32, '\x01'));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("恢复密钥与账户不匹配。"));
        QCOMPARE(authenticated.size(), 0);
        QVERIFY(ChatClientProbe::recoverySecret(*client).isEmpty());
        QVERIFY(ChatClientProbe::token(*client).isEmpty());
        QVERIFY(ChatClientProbe::storePath(*client).isEmpty());
    }

    // An account that reports no recovery key gets the same refusal as a wrong seed. A missing key
    // must not be taken as nothing to compare.
    void recoveryAgainstAccountWithoutRecoveryKey()
    {
        auto client = bed->newClient();
        QByteArray secret;
        QVERIFY(client->loadDeviceKey("dave", true, secret, false));
        const QString own = base64Of(publicKeyOf(secret));
        QSignalSpy failed(client.get(), &ChatClient::failed);
        client->finishAuth({{"username", "dave"}, {"uid", "78"}, {"key", own}, {"recoveryKey", ""}}, secret,
                           {{"uid", "78"}, {"device", own}, {"token", "s"}, {"devices", QJsonArray{own}}}, "t",
                           password, true, QByteArray(32, '\x01'));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("恢复密钥与账户不匹配。"));
    }

    // A request whose expiry equals the current second already counts as expired. If the clock
    // moves on before finishAuth() reads it, the expiry lies in the past and the expected result
    // is the same.
    void pendingLoginRequestExpiringNow()
    {
        auto client = bed->newClient();
        QByteArray secret;
        QVERIFY(client->loadDeviceKey("erin", true, secret, false));
        const QString own = base64Of(publicKeyOf(secret));
        const QJsonObject pending{{"pending", true}, {"pairingVersion", 2}, {"uid", "79"}, {"key", own},
                                  {"requestId", QString(64, 'a')}, {"serverId", QString(32, 'b')},
                                  {"expires", QDateTime::currentSecsSinceEpoch()}};
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy pendingSpy(client.get(), &ChatClient::pendingLoginChanged);
        client->finishAuth({{"username", "erin"}, {"uid", "79"}}, secret, pending, "t", password, false, {});
        QCOMPARE(failed.first().first().toString(), QString("设备认证挑战无效。"));
        QCOMPARE(pendingSpy.size(), 0);
    }

    // decodeKey() must accept one spelling of a key only. Otherwise two different texts could
    // stand for the same key, and comparing keys as strings would go wrong.
    void decodeKeyForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        const QString good = base64Of(QByteArray(32, '\xfb'));  // holds '+' and '/'
        QTest::newRow("strict") << good << true;
        QString unpadded = good;
        unpadded.chop(1);
        QTest::newRow("without padding") << unpadded << false;
        // Bytes of 0xfb encode as "+/v7" repeated, so the replacement really changes the text, to
        // "-_v7".
        QTest::newRow("url alphabet") << QString(good).replace('+', '-').replace('/', '_') << false;
        // 31, 32 and 33 bytes all encode to 44 characters, with two, one and no '='. The length of
        // the text cannot tell them apart, so the decoded size has to be checked.
        QTest::newRow("31 bytes") << base64Of(QByteArray(31, 'a')) << false;
        QTest::newRow("33 bytes") << base64Of(QByteArray(33, 'a')) << false;
        QTest::newRow("inner blank") << QString(good).insert(10, ' ') << false;
        QTest::newRow("trailing line feed") << good + "\n" << false;
        QString loose = base64Of(QByteArray(32, '\0'));
        // Index 42 is the last character before the '='. It carries four bits of the key and two
        // spare ones; 'B' is 000001 and sets a spare bit, so a lenient decoder returns the same 32
        // bytes as for 'A'.
        loose[42] = 'B';  // non-canonical trailing bits
        QTest::newRow("non-canonical bits") << loose << false;
        QTest::newRow("empty") << QString() << false;
    }

    void decodeKeyForms()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QCOMPARE(decodeKey(text).size(), accepted ? 32 : 0);
    }

    // The requested name is tried first, then the host name, then the platform word, moving on
    // when nothing usable is left. Apostrophes, dots, hyphens, parentheses and Chinese letters are
    // kept in the rows below.
    void deviceNames_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("sent");
        QTest::newRow("symbols become blanks") << "Anna's PC/laptop #2" << "host" << "Anna's PC laptop 2";
        QTest::newRow("blank request uses host") << "   " << "Work-Box.local" << "Work-Box.local";
        QTest::newRow("symbols only") << "" << "#$%@!" << thisPlatform;
        // The letters a to w are 23 characters and the blank is the 24th. The cut comes after
        // trimming, so that blank stays at the end.
        QTest::newRow("cut at 24 keeps a blank") << "abcdefghijklmnopqrstuvw xyz" << "h" << "abcdefghijklmnopqrstuvw ";
        QTest::newRow("Chinese letters") << "王的电脑 (家)" << "h" << "王的电脑 (家)";
        QTest::newRow("runs collapse") << "  a\t\tb   c  " << "h" << "a b c";
    }

    void deviceNames()
    {
        QFETCH(QString, requested);
        QFETCH(QString, host);
        QFETCH(QString, sent);
        QCOMPARE(sanitizedDeviceName(requested, host), sent);
    }

    // One good code, with and without blanks around it, and variations of it that must each be
    // refused.
    void recoveryCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("accepted");
        const QString good = formatRecoveryKey(QByteArray(32, '\xfe'));
        QTest::newRow("canonical") << good << true;
        QTest::newRow("surrounding blanks and line breaks") << " \n" + good + " \r\n" << true;
        // Cut back to 53 characters after the insertion, so the length is right and the blank
        // itself has to be the reason for refusal.
        QTest::newRow("blank inside") << QString(good).insert(20, ' ').left(53) << false;
        QTest::newRow("lower-case prefix") << "vlr1-" + good.mid(5) << false;
        QTest::newRow("52 characters") << good.left(52) << false;
        QTest::newRow("54 characters") << good + "A" << false;
        QTest::newRow("plus sign") << QString(good).replace(10, 1, "+") << false;
        QTest::newRow("slash") << QString(good).replace(10, 1, "/") << false;
        QString changed = good;
        // The last of the 53 characters. 'A' becomes 'B' and anything else becomes 'A', so the
        // code differs from the good one whatever the seed gives.
        changed[52] = changed[52] == 'A' ? 'B' : 'A';
        QTest::newRow("changed check character") << changed << false;
    }

    void recoveryCodes()
    {
        QFETCH(QString, code);
        QFETCH(bool, accepted);
        QCOMPARE(parseRecoveryKey(code).size(), accepted ? 32 : 0);
        if (accepted)
            return;
        // For a refused code the client must also fail at once: the signal is there when
        // recoverWithKey() returns, and no call to the server has been started. That is why alice
        // need not be registered here.
        auto client = bed->newClient();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        client->recoverWithKey("alice", password, code);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("账户恢复密钥格式或校验码错误。"));
        QCOMPARE(ChatClientProbe::callsUnderWay(*client), 0);
    }

    // Random seeds cover characters that the fixed seeds above do not produce. The code must be 53
    // characters for each seed and parse back to the same bytes.
    void recoveryCodeRoundTrip()
    {
        for (int i = 0; i < 50; ++i) {
            QByteArray seed(32, '\0');
            randombytes_buf(seed.data(), 32);
            const QString code = formatRecoveryKey(seed);
            QCOMPARE(code.size(), 53);
            QCOMPARE(parseRecoveryKey(code), seed);
        }
    }
};

// Q_OBJECT is used in a .cpp here, so the moc code has to be included after the class, or its
// meta-object is undefined at link time.
QTEST_MAIN(SignInTest)
#include "tst_signin.moc"
