/*
 * Exercises a ChatClient against the server of a ClientTestbed: password change, account deletion,
 * reports with evidence, message expiry and the handling of malformed blob ids. Most tests set the
 * scene by copying the client's store, inserting rows and saving it back, or by replacing a server
 * handler, and then call the client. Results are read from signals, the store, files on disk and
 * what the server recorded. Signal spies have to exist before the call they observe, because
 * several refusals are emitted before that call returns.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

namespace {

// Has to differ from ClientTestbed::password, or the login with the old one would still succeed.
// Its 22 characters lie within the 12 to 128 that the refusal text below asks for.
const QString newPassword = "a brand new passphrase";

// Creates the file, or truncates an existing one, and leaves a single byte in it. The folder must
// exist already. A failed QVERIFY marks the test as failed but returns from this helper alone, so
// the caller goes on.
void touch(const QString& path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// A complete manifest in which the blob id is the one varying part. Its 1000 bytes are fewer than
// one chunk of 32768, so the file is a single chunk. The key is the same for every blob, which
// lets the evidence test look it up through a manifest with an empty id.
QJsonObject fileManifest(const QString& blob)
{
    return QJsonObject{{"blob", blob}, {"name", "notes.pdf"}, {"mime", "application/pdf"}, {"size", 1000},
                       {"sha256", QString(64, 'e')}, {"key", QString::fromLatin1(QByteArray(32, 'k').toBase64())},
                       {"kind", "file"}, {"chunkBytes", 32768}, {"relayOnly", false}};
}

} // namespace

class AccountLifecycleTest : public QObject {
    Q_OBJECT

private:
    // Declared before alice, so that destruction in reverse order also releases the client before
    // the server it talks to.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    QString aliceUid;

private slots:
    // Qt Test runs this before each test function and again for each data row, so no row sees the
    // store, the account or the replaced handlers of another.
    void init()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        aliceUid = ChatClientProbe::uid(*alice);
        // No poll of the tick adds a failure to the ones the tests count.
        QVERIFY(ClientTestbed::quiesce(*alice));
    }

    // The client goes while its server is still there; the bed itself stays until the next init()
    // replaces it.
    void cleanup() { alice.reset(); }

    // The client that changes the password and a second device of the same account must both lose
    // their sessions, and from then on the new password alone signs in.
    void passwordChangeEndsEverySession()
    {
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        // The second device asks only when the test says: its own poll would learn of the change first.
        QVERIFY(ClientTestbed::quiesce(*second));
        // Records the order of the two signals as well as the state at the second one:
        // "changed-after-reset" would mean that the token was already empty when passwordChanged
        // was emitted. The expected list therefore requires the token to be dropped after that
        // signal, not before it.
        QStringList order;
        connect(alice.get(), &ChatClient::savedCredentialRevoked, this, [&] { order << "revoked"; });
        connect(alice.get(), &ChatClient::passwordChanged, this, [&] {
            order << (ChatClientProbe::token(*alice).isEmpty() ? "changed-after-reset" : "changed");
        });
        alice->changePassword(ClientTestbed::password, newPassword);
        QTRY_COMPARE(order, QStringList({"revoked", "changed"}));
        // The token was still set inside the passwordChanged handler; it has to be gone by the
        // time the wait above returns.
        QVERIFY(ChatClientProbe::token(*alice).isEmpty());

        // The other device learns it at its next request.
        QSignalSpy revoked(second.get(), &ChatClient::savedCredentialRevoked);
        second->refresh();
        QTRY_COMPARE(revoked.size(), 1);
        QTRY_VERIFY(ChatClientProbe::token(*second).isEmpty());

        // Waiting for the refusal before the next login keeps the two attempts apart, so the
        // authenticated signal counted below belongs to the new password.
        QSignalSpy rejected(alice.get(), &ChatClient::credentialRejected);
        alice->login("alice", ClientTestbed::password);
        QTRY_COMPARE(rejected.size(), 1);
        QSignalSpy authenticated(alice.get(), &ChatClient::authenticated);
        alice->login("alice", newPassword);
        QTRY_COMPARE(authenticated.size(), 1);
    }

    // Each row is refused for one reason, and a user sees a text for it. The word "short" has 5
    // characters where 12 are needed; an unchanged password is long enough but shares that text,
    // since both rules are explained in one sentence.
    void passwordChangeRefusals_data()
    {
        QTest::addColumn<bool>("capable");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("message");
        QTest::newRow("server without the feature") << false << ClientTestbed::password << newPassword
                                                    << "此服务器尚未提供修改密码功能。";
        QTest::newRow("wrong current password") << true << "wrong" << newPassword << "当前密码不正确。";
        QTest::newRow("too short") << true << ClientTestbed::password << "short"
                                   << "请使用与旧密码不同的 12 至 128 个字符，且不能只含空格或包含控制字符。";
        QTest::newRow("same as before") << true << ClientTestbed::password << ClientTestbed::password
                                        << "请使用与旧密码不同的 12 至 128 个字符，且不能只含空格或包含控制字符。";
    }

    void passwordChangeRefusals()
    {
        QFETCH(bool, capable);
        QFETCH(QString, current);
        QFETCH(QString, next);
        QFETCH(QString, message);
        // This ping reply carries nothing beyond ok, v and auth, so the client finds no sign of
        // the password feature in it. The passwords of that row are otherwise acceptable, which
        // leaves the missing feature as the reason for the refusal.
        if (!capable) {
            bed->server().setHandler("ping", [](const QJsonObject&, const QString&) {
                return QJsonObject{{"ok", true}, {"v", 1}, {"auth", "device-proof-v1"}};
            }, false);
        }
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QSignalSpy changed(alice.get(), &ChatClient::passwordChanged);
        alice->changePassword(current, next);
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
        // A refusal must leave the session as it was: no passwordChanged, and the token still in
        // place.
        QCOMPARE(changed.size(), 0);
        QVERIFY(!ChatClientProbe::token(*alice).isEmpty());
    }

    // Without a session changePassword returns silently, whereas retireAccount reports a failure.
    // No event loop runs between the calls and the checks, so that failure has to be emitted
    // inside retireAccount itself.
    void changeWithoutSessionSendsNothing()
    {
        ChatClient signedOut;
        QSignalSpy failed(&signedOut, &ChatClient::failed);
        signedOut.changePassword("a", "b");
        QCOMPARE(failed.size(), 0);
        signedOut.retireAccount("1", "x");
        QCOMPARE(failed.first().first().toString(), QString("请核对当前 UID 并输入密码。"));
    }

    // Deletion has to remove the store and the client's own staging files, yet leave alone what
    // merely resembles them. Files are put beside the store first, one for each side of that line.
    void deletionWipesWhatItShould()
    {
        const QString storePath = ChatClientProbe::storePath(*alice);
        const QString directory = QFileInfo(storePath).absolutePath();
        QJsonObject staged = ChatClientProbe::store(*alice);
        // Named exactly like a staging file, but a stored transfer gives it as its source, so it
        // has to survive the deletion.
        const QString kept = storePath + "." + QString(32, 'a') + ".upload";
        staged.insert("transfers", QJsonObject{{QString(32, 'a'), QJsonObject{{"source", kept}}}});
        QVERIFY(alice->saveStore(staged));
        QVERIFY(QFile::exists(storePath));
        // A staging file is recognised by the store path, a dot, 32 lower-case hex digits and a
        // known suffix. This one fits and goes; upper-case digits in the next name and the suffix
        // ".part" in the one after do not fit, so both stay.
        const QString removed = storePath + "." + QString(32, 'b') + ".download";
        const QString upperCase = storePath + "." + QString(32, 'C') + ".upload";
        const QString otherSuffix = storePath + "." + QString(32, 'd') + ".part";
        for (const QString& path : {kept, removed, upperCase, otherSuffix})
            touch(path);
        // Checked beforehand, because its absence after the deletion would prove nothing if it had
        // not been there.
        QVERIFY(QFile::exists(directory + "/recovery-pending.box"));

        QSignalSpy retired(alice.get(), &ChatClient::accountRetired);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->retireAccount(aliceUid, ClientTestbed::password);
        QTRY_COMPARE(retired.size(), 1);
        QCOMPARE(failed.size(), 0);
        QVERIFY(!QFile::exists(storePath));
        QVERIFY(!QFile::exists(removed));
        QVERIFY(!QFile::exists(directory + "/recovery-pending.box"));
        // The two device files were not made by this test, so the loop also requires that the
        // client had written them before. Deleting the account does not take the device's own
        // files with it.
        for (const QString& path : {kept, upperCase, otherSuffix, directory + "/device.dpapi",
                                    directory + "/device-scope"})
            QVERIFY2(QFile::exists(path), qPrintable(path));
        QVERIFY(QFile::exists(ChatClientProbe::profileDirectory(*alice) + "/client.log"));
        QVERIFY(ChatClientProbe::token(*alice).isEmpty());
        // The server's side is checked as well: the account is gone there, and the request had
        // repeated the uid as text in confirmUid.
        QVERIFY(!bed->server().account(aliceUid));
        QCOMPARE(bed->server().receivedFor("account_delete").first().request.value("confirmUid").toString(), aliceUid);
    }

    // The shape selects what is spoiled: 0 and 1 the arguments of the call, 2 the login reply, 3
    // the reply to the deletion itself, 4 the device challenge. Wrong arguments share one text;
    // each spoiled reply has its own.
    void deletionRefusals_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("message");
        QTest::newRow("another uid typed") << 0 << "请核对当前 UID 并输入密码。";
        QTest::newRow("empty password") << 1 << "请核对当前 UID 并输入密码。";
        QTest::newRow("uid as a number") << 2 << "注销身份核对失败。";
        QTest::newRow("not confirmed") << 3 << "服务器未确认注销。";
        QTest::newRow("unusable challenge") << 4 << "注销设备证明失败。";
    }

    void deletionRefusals()
    {
        QFETCH(int, shape);
        QFETCH(QString, message);
        // Lays the given fields over the real reply of an operation, so that everything else in
        // the reply stays valid and the one altered field has to cause the refusal.
        const auto patch = [this](const QString& op, const QJsonObject& fields) {
            // Fetched before setHandler replaces it, so the wrapper calls the real handler and not
            // itself.
            const LocalChatServer::Handler real = bed->server().handler(op);
            bed->server().setHandler(op, [real, fields](const QJsonObject& request, const QString& uid) {
                QJsonObject reply = real(request, uid);
                for (auto it = fields.begin(); it != fields.end(); ++it)
                    reply.insert(it.key(), it.value());
                return reply;
            }, op != "account_delete");
        };
        // Turns a uid such as "1001" into the JSON number 1001. Alice is signed in already, so
        // this login handler matters because retireAccount signs in once more to check the
        // password.
        if (shape == 2)
            patch("login", {{"uid", aliceUid.toLongLong()}});
        // Answers ok without any confirmation and deletes nothing. The client must not take a bare
        // ok for a finished deletion, or it would wipe the local data of an account that still
        // exists.
        if (shape == 3)
            bed->server().setHandler("account_delete", [](const QJsonObject&, const QString&) {
                return QJsonObject{{"ok", true}};
            });
        if (shape == 4)
            patch("device_challenge", {{"challenge", ""}});
        const QString storePath = ChatClientProbe::storePath(*alice);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QSignalSpy retired(alice.get(), &ChatClient::accountRetired);
        alice->retireAccount(shape == 0 ? QString("999") : aliceUid, shape == 1 ? QString() : ClientTestbed::password);
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
        // Whatever the step that failed, the session and the account on the server both have to be
        // there afterwards.
        QCOMPARE(retired.size(), 0);
        QVERIFY(!ChatClientProbe::token(*alice).isEmpty());
        QVERIFY(bed->server().account(aliceUid));
    }

    // The ids m1 to m7 refer to the rows that reportEvidence() stores. Most refused items agree
    // with their stored row and break one rule, so a change to a row there can alter the reason an
    // item is refused here.
    void reportEvidence_data()
    {
        QTest::addColumn<QJsonObject>("item");
        QTest::addColumn<QString>("message");  // empty: sent
        const QString visible = "所选消息已不可见，请重新确认举报材料。";
        QTest::newRow("text message") << QJsonObject{{"from", "2002"}, {"id", "m1"}, {"text", "bad words"}} << QString();
        // The item names no key, since the client has to add it from its stored manifest. Its text
        // is empty although the stored row holds "notes.pdf": for an attachment the file name does
        // not count as message text.
        QTest::newRow("file attachment gets its key")
            << QJsonObject{{"from", "2002"}, {"id", "m2"}, {"text", ""},
                           {"attachment", QJsonObject{{"blob", QString(32, 'f')}, {"name", "notes.pdf"},
                                                      {"mime", "application/pdf"}, {"size", 1000},
                                                      {"sha256", QString(64, 'e')}}}}
            << QString();
        // The blob is that of m2 but the name differs, so the row is found and its attachment is
        // refused, with a text of its own.
        QTest::newRow("attachment changed") << QJsonObject{{"from", "2002"}, {"id", "m2"}, {"text", ""},
                                                           {"attachment", QJsonObject{{"blob", QString(32, 'f')},
                                                                                      {"name", "other.pdf"}}}}
                                            << "附件材料与当前原件不一致。";
        QTest::newRow("image is relay-only") << QJsonObject{{"from", "2002"}, {"id", "m3"}, {"text", ""},
                                                            {"attachment", QJsonObject{{"blob", QString(32, 'a')}}}}
                                             << visible;
        QTest::newRow("different text") << QJsonObject{{"from", "2002"}, {"id", "m1"}, {"text", "nice words"}} << visible;
        QTest::newRow("empty text without attachment") << QJsonObject{{"from", "2002"}, {"id", "m1"}, {"text", ""}}
                                                       << visible;
        QTest::newRow("no server seq") << QJsonObject{{"from", "2002"}, {"id", "m4"}, {"text", "pending"}} << visible;
        QTest::newRow("retracted") << QJsonObject{{"from", "2002"}, {"id", "m5"}, {"text", ""}} << visible;
        // The item matches row m6 in full, but that row came from 3003 while the report is about
        // 2002.
        QTest::newRow("other conversation") << QJsonObject{{"from", "3003"}, {"id", "m6"}, {"text", "elsewhere"}}
                                            << visible;
        // Sender, text and sequence number of m7 all fit; the localMedia flag on the stored row is
        // what rules it out.
        QTest::newRow("local media row") << QJsonObject{{"from", "2002"}, {"id", "m7"}, {"text", "local"}} << visible;
    }

    void reportEvidence()
    {
        QFETCH(QJsonObject, item);
        QFETCH(QString, message);
        // Differs from the manifest of m2 in blob, kind and mime, while relayOnly stays false. The
        // refusal of m3 therefore cannot rest on that flag.
        QJsonObject imageManifest = fileManifest(QString(32, 'a'));
        imageManifest.insert("kind", "image");
        imageManifest.insert("mime", "image/png");
        QJsonObject staged = ChatClientProbe::store(*alice);
        staged.insert("messages", QJsonArray{
            QJsonObject{{"from", "2002"}, {"to", aliceUid}, {"id", "m1"}, {"text", "bad words"}, {"seq", 1},
                        {"status", "received"}},
            QJsonObject{{"from", "2002"}, {"to", aliceUid}, {"id", "m2"}, {"text", "notes.pdf"}, {"seq", 2},
                        {"status", "received"}, {"attachment", fileManifest(QString(32, 'f'))}},
            QJsonObject{{"from", "2002"}, {"to", aliceUid}, {"id", "m3"}, {"text", "photo.png"}, {"seq", 3},
                        {"status", "received"}, {"attachment", imageManifest}},
            QJsonObject{{"from", "2002"}, {"to", aliceUid}, {"id", "m4"}, {"text", "pending"}, {"status", "pending"}},
            QJsonObject{{"from", "2002"}, {"to", aliceUid}, {"id", "m5"}, {"text", ""}, {"seq", 5},
                        {"status", "retracted"}},
            QJsonObject{{"from", "3003"}, {"to", aliceUid}, {"id", "m6"}, {"text", "elsewhere"}, {"seq", 6},
                        {"status", "received"}},
            QJsonObject{{"from", "2002"}, {"to", aliceUid}, {"id", "m7"}, {"text", "local"}, {"seq", 7},
                        {"status", "received"}, {"localMedia", true}}});
        QVERIFY(alice->saveStore(staged));

        const QJsonObject submission{{"reporter", aliceUid}, {"kind", "user"}, {"target", "2002"},
                                     {"reason", "spam"}, {"evidence", QJsonArray{item}}};
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        QSignalSpy submitted(alice.get(), &ChatClient::reportSubmitted);
        // Taken just before the call, so that the comparison below shows whether this report
        // started a request, whatever else was under way.
        const qsizetype calls = ChatClientProbe::callsUnderWay(*alice);
        alice->submitReport(submission, "0f8fad5b-d9cb-469f-a165-70867728950e");
        // Refusals are decided from the local store before anything is sent: the failure is there
        // as soon as submitReport returns, no call was added and the server has no report.
        if (!message.isEmpty()) {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), message);
            QCOMPARE(ChatClientProbe::callsUnderWay(*alice), calls);
            QVERIFY(bed->server().reports().isEmpty());
            return;
        }
        QTRY_COMPARE(submitted.size(), 1);
        // The expected number is "R-" followed by the first eight characters of the submission id
        // passed above.
        QCOMPARE(submitted.first().first().toString(), QString("R-0f8fad5b"));
        const QJsonObject sent = bed->server().reports().first().value("submission").toObject();
        QCOMPARE(sent.value("reason").toString(), QString("spam"));
        const QJsonObject evidence = sent.value("evidence").toArray().first().toObject();
        QCOMPARE(evidence.value("id"), item.value("id"));
        // The descriptor that reaches the server carries the key and the chunk size, neither of
        // which was in the item; both come from the stored manifest.
        if (item.contains("attachment")) {
            const QJsonObject descriptor = evidence.value("attachment").toObject();
            QCOMPARE(descriptor.value("mode").toString(), QString("sealed_blob"));
            QCOMPARE(descriptor.value("key").toString(), fileManifest("").value("key").toString());
            QCOMPARE(descriptor.value("chunkBytes").toInt(), 32768);
        }
    }

    // Covers the store lists that hold expiring data, together with the staging file of a transfer
    // whose message has gone.
    void expiredMessagesLeaveWithTheirFiles()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString blob = QString(32, '9');
        QJsonObject staged = ChatClientProbe::store(*alice);
        // A time equal to now already counts as reached, as expireMessages runs in the same second
        // or later. The second row has no end of its own, but its blob ran out 5 seconds ago,
        // which removes the whole row. The third has 600 seconds left and must remain.
        staged.insert("messages", QJsonArray{
            QJsonObject{{"id", "gone"}, {"from", "2002"}, {"text", "x"}, {"disappears", now}},
            QJsonObject{{"id", "file"}, {"from", "2002"}, {"text", "y"}, {"blobExpires", now - 5},
                        {"attachment", fileManifest(blob)}},
            QJsonObject{{"id", "stays"}, {"from", "2002"}, {"text", "z"}, {"disappears", now + 600}}});
        staged.insert("outbox", QJsonArray{QJsonObject{{"id", "gone"}, {"peer", "2002"}, {"disappears", now - 1},
                                                       {"blob", QString(32, '1')}}});
        // Filed under the blob of the expired attachment, so the record and its download staging
        // file have to leave along with that message.
        staged.insert("transfers", QJsonObject{{blob, QJsonObject{{"manifest", fileManifest(blob)}, {"direction", "download"}}}});
        QVERIFY(alice->saveStore(staged));
        const QString staging = alice->transferStagingPath(blob, false);
        touch(staging);

        alice->expireMessages();
        const QJsonObject store = ChatClientProbe::store(*alice);
        QCOMPARE(store.value("messages").toArray().size(), 1);
        QCOMPARE(store.value("messages").toArray().first().toObject().value("id").toString(), QString("stays"));
        QVERIFY(store.value("outbox").toArray().isEmpty());
        QVERIFY(store.value("transfers").toObject().isEmpty());
        QVERIFY(!QFile::exists(staging));
    }

    // The first two ids would lead out of the staging name if pasted into a path. The others are
    // near misses of 32 lower-case hex digits: a trailing line feed, which a pattern ending in "$"
    // lets through, the wrong case, and one digit too few.
    void hostileBlobIdsTouchNothingOutside_data()
    {
        QTest::addColumn<QString>("blob");
        QTest::newRow("climbs out") << "/../../victim";
        QTest::newRow("one level up") << "/../victim";
        QTest::newRow("hex with line feed") << QString(32, 'a') + "\n";
        QTest::newRow("upper-case hex") << QString(32, 'A');
        QTest::newRow("31 digits") << QString(31, 'a');
        QTest::newRow("absolute path") << "/tmp/victim";
    }

    // Blob ids in stored and deferred envelopes come from peers and the server.
    void hostileBlobIdsTouchNothingOutside()
    {
        QFETCH(QString, blob);
        // Make the traversal resolvable on this system too, as Windows resolves it without the folder.
        const QString storePath = ChatClientProbe::storePath(*alice);
        // With a store at /p/d/s, the blob "/../../victim" gives /p/d/s./../../victim.download,
        // which is /p/victim.download. That resolves here if the folder "s." exists, so it is
        // created; without it the path would lead nowhere and the test would pass for the wrong
        // reason.
        QVERIFY(QDir().mkpath(storePath + "./x"));
        const QString outside = QFileInfo(QFileInfo(storePath).path()).path();
        // Places the two climbing ids would reach: two levels up from "s." is the folder above the
        // profile folder, one level up is the profile folder itself.
        const QStringList victims{outside + "/victim.download", outside + "/victim.upload",
                                  QFileInfo(storePath).path() + "/victim.download"};
        for (const QString& victim : victims)
            touch(victim);

        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QJsonObject staged = ChatClientProbe::store(*alice);
        // The id enters by two ways, through the attachment of a message and through a deferred
        // envelope. Both are overdue by a second, so expiry has to deal with each.
        staged.insert("messages", QJsonArray{QJsonObject{{"id", "m"}, {"from", "2002"}, {"text", "x"},
                                                         {"disappears", now - 1}, {"attachment", fileManifest(blob)}}});
        staged.insert("deferred", QJsonArray{QJsonObject{{"id", "d"}, {"from", "2002"}, {"disappears", now - 1},
                                                         {"blob", blob}}});
        QVERIFY(alice->saveStore(staged));
        alice->expireMessages();
        // A malformed id must not keep its row alive: both lists are emptied even though no file
        // may be touched for them.
        QVERIFY(ChatClientProbe::store(*alice).value("messages").toArray().isEmpty());
        QVERIFY(ChatClientProbe::store(*alice).value("deferred").toArray().isEmpty());
        for (const QString& victim : victims)
            QVERIFY2(QFile::exists(victim), qPrintable(victim));
        // The victims lie partly outside the profile folder, so they are removed by hand here.
        QDir(storePath + ".").removeRecursively();
        for (const QString& victim : victims)
            QFile::remove(victim);
        // An empty path is how a malformed id is refused, for uploads and downloads alike, and
        // callers have to expect it.
        QVERIFY(alice->transferStagingPath(blob, true).isEmpty());
        QVERIFY(alice->transferStagingPath(blob, false).isEmpty());
    }

    // The second row has a proper id without an upload and gets not_found, which keeps a missing
    // file apart from the malformed ids and their invalid_input.
    void serverRefusesMalformedBlobIds_data()
    {
        QTest::addColumn<QString>("blob");
        QTest::addColumn<bool>("uploaded");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("well formed") << QString(32, 'c') << true << "accepted" << "";
        QTest::newRow("well formed, never uploaded") << QString(32, 'd') << false << "failed" << "not_found";
        QTest::newRow("climbs out") << "/../../x" << false << "failed" << "invalid_input";
        QTest::newRow("trailing line feed") << QString(32, 'c') + "\n" << false << "failed" << "invalid_input";
    }

    void serverRefusesMalformedBlobIds()
    {
        QFETCH(QString, blob);
        QFETCH(bool, uploaded);
        QFETCH(QString, status);
        QFETCH(QString, error);
        // One fresh profile per row.
        auto bob = bed->registeredClient("bob", QString("bob-%1").arg(QTest::currentDataTag()));
        QVERIFY(bob);
        QVERIFY(bed->makeFriends(*alice, *bob));
        const QString bobUid = ChatClientProbe::uid(*bob);
        if (uploaded) {
            // The server publishes only what its sender finished uploading: one sealed chunk of 1000 bytes.
            const QByteArray box(1016, 'x');
            const QByteArray hash = QCryptographicHash::hash(box, QCryptographicHash::Sha256);
            // Scope and id name the same peer and message as the send further down. The reply's
            // next is the index of the chunk wanted: 0 after the start, 1 once chunk 0 has
            // arrived.
            QCOMPARE(ClientTestbed::run(*alice, {{"op", "blob_begin"}, {"blob", blob}, {"storage", "file-v2"},
                                                 {"plainBytes", 1000}, {"chunkBytes", 32768}, {"group", false},
                                                 {"scope", bobUid}, {"id", "m-1"}, {"chunks", 1}, {"size", 1016}})
                         .reply.value("next").toInt(), 0);
            QCOMPARE(ClientTestbed::run(*alice, {{"op", "blob_put"}, {"blob", blob}, {"index", 0},
                                                 {"box", QString::fromLatin1(box.toBase64())},
                                                 {"sha256", QString::fromLatin1(hash.toHex())}})
                         .reply.value("next").toInt(), 1);
            // Computed over the 32 raw bytes of the chunk's hash, neither over the box again nor
            // over the hex text sent with blob_put.
            const QByteArray digest = QCryptographicHash::hash(hash, QCryptographicHash::Sha256);
            QCOMPARE(ClientTestbed::run(*alice, {{"op", "blob_finish"}, {"blob", blob},
                                                 {"digest", QString::fromLatin1(digest.toHex())}})
                         .reply.value("complete"), QJsonValue(true));
        }
        // The file counts as uploaded, so the outbox may publish it.
        QJsonObject staged = ChatClientProbe::store(*alice);
        staged.insert("transfers", QJsonObject{{blob, QJsonObject{{"manifest", fileManifest(blob)}, {"direction", "download"}}}});
        QVERIFY(alice->saveStore(staged));
        // Sending succeeds locally for malformed ids too; the verdict comes from the server and
        // appears later in the row's status. The fixed id makes that row easy to find.
        QVERIFY(alice->sendMessage(bobUid, "file", QString(), QString(),
                                   {{"fixedId", "m-1"}, {"attachment", fileManifest(blob)}}));
        // Reads the messages anew at each call, so the wait below sees changes. A missing row
        // gives an empty object, which matches no expected status and keeps the wait going.
        const auto row = [&] {
            for (const QJsonValue& value : alice->messages())
                if (value.toObject().value("id") == QJsonValue("m-1"))
                    return value.toObject();
            return QJsonObject();
        };
        QTRY_COMPARE(row().value("status").toString(), status);
        QCOMPARE(row().value("error").toString(), error);
        // Bob's mailbox must be empty exactly when the send failed, so a refused envelope may not
        // reach him either.
        QCOMPARE(bed->server().account(bobUid)->mailbox.isEmpty(), status == "failed");
    }

    // A reporter other than the signed-in uid is refused before the call returns. With the right
    // uid the report goes out even without evidence, and the server receives the empty list as
    // such.
    void reportNeedsTheSignedInReporter()
    {
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->submitReport({{"reporter", "somebody"}, {"target", "2002"}, {"evidence", QJsonArray{}}}, "id");
        QCOMPARE(failed.first().first().toString(), QString("请重新登录并确认举报内容。"));
        QSignalSpy submitted(alice.get(), &ChatClient::reportSubmitted);
        alice->submitReport({{"reporter", aliceUid}, {"target", "2002"}, {"evidence", QJsonArray{}}}, "empty-evidence");
        QTRY_COMPARE(submitted.size(), 1);
        QCOMPARE(bed->server().reports().first().value("submission").toObject().value("evidence").toArray(), QJsonArray{});
    }
};

// Supplies main() and runs the private slots; the _data slots are taken as the row sources of
// their namesakes and not as tests.
QTEST_MAIN(AccountLifecycleTest)
#include "tst_accountlifecycle.moc"
