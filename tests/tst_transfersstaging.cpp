// Staging an attachment: who may send files where, what the fresh manifest holds,
// the relay targets of relay-only media, and how transfer records are stored.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/transferrecords.h"

#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A canonical PCM WAV clip of this many milliseconds at 8 kHz, 16 bits, mono.
QByteArray wavClip(int ms)
{
    const qint32 samples = 8 * ms;
    QByteArray data(samples * 2, '\0');
    for (qint32 i = 0; i < samples; ++i) {
        const qint16 value = qint16((i % 40 < 20 ? 1 : -1) * (i % 3000));
        data[2 * i] = char(value & 0xff);
        data[2 * i + 1] = char((value >> 8) & 0xff);
    }
    QByteArray header;
    const auto u32 = [&](quint32 v) { for (int b = 0; b < 4; ++b) header.append(char((v >> (8 * b)) & 0xff)); };
    const auto u16 = [&](quint16 v) { header.append(char(v & 0xff)); header.append(char(v >> 8)); };
    header.append("RIFF");
    u32(quint32(36 + data.size()));
    header.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    header.append("data");
    u32(quint32(data.size()));
    return header + data;
}

// A file of `size` bytes that starts like a document; mostly a hole, so large sizes cost nothing.
bool sparseDocument(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray head = QByteArray("%PDF-1.7\n").left(size);
    return file.write(head) == head.size() && file.resize(size);
}

} // namespace

class TransfersStagingTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> aliceSecond;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> bobSecond;
    QString aliceUid;
    QString bobUid;
    QString gid;
    QTemporaryDir files;

    ChatClient* sender(const QString& name)
    {
        return name == "alice" ? alice.get() : name == "bob" ? bob.get() : nullptr;
    }

    QString scopeFor(const QString& scope)
    {
        if (scope == "bob")
            return bobUid;
        if (scope == "self")
            return aliceUid;
        if (scope == "group")
            return gid;
        return scope;
    }

    // Drops what a row staged before the pump's queued run can reach it.
    void dropTransfers(ChatClient& client)
    {
        QJsonObject store = ChatClientProbe::store(client);
        for (const QString& blob : store.value("transfers").toObject().keys())
            QFile::remove(client.transferStagingPath(blob, true));
        store.remove("transfers");
        QVERIFY(client.saveStore(store));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        gid = buildGroup(*alice, "Staging", {bob.get()});
        QVERIFY(!gid.isEmpty());
        bobSecond = bed->addDevice(*bob, "bob");
        QVERIFY(bobSecond);
        aliceSecond = bed->addDevice(*alice, "alice");
        QVERIFY(aliceSecond);
        QVERIFY(alice->markDeviceVerified(bobUid, bobSecond->devicePublicKey()));
        QVERIFY(bob->markDeviceVerified(aliceUid, aliceSecond->devicePublicKey()));
        for (ChatClient* client : {alice.get(), bob.get()}) {
            QVERIFY(QTest::qWaitFor([&] {
                ClientTestbed::pollOnce(*client);
                const QJsonObject group = groupIn(client->groups(), gid);
                return memberIn(group, bobUid).value("devices").toArray().size() == 2
                    && memberIn(group, aliceUid).value("devices").toArray().size() == 2
                    && client->ownDeviceRoster().value("devices").toArray().size() == 2;
            }, 20000));
        }
        // Only the rows' own calls reach the pump from here on.
        for (ChatClient* client : {alice.get(), aliceSecond.get(), bob.get(), bobSecond.get()})
            QVERIFY(ClientTestbed::quiesce(*client));
    }

    void cleanupTestCase()
    {
        aliceSecond.reset();
        bobSecond.reset();
        alice.reset();
        bob.reset();
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("file");  // "missing", "folder" or a size in bytes
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("thumbnailBytes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");  // empty: refused without a word

        const QString notHere = "当前会话不可发送附件。";
        const QString unreadable = "无法读取文件，或文件超过 2.5 GB。";
        const QString invalid = "附件名称、类型或大小无效。";
        QTest::newRow("signed out") << "nobody" << false << "bob" << "10" << "file" << 0 << "" << "";
        QTest::newRow("thumbnail of 8193 bytes") << "alice" << false << "bob" << "10" << "file" << 8193 << "" << "";
        QTest::newRow("no such friend") << "alice" << false << "100000009999" << "10" << "file" << 0 << "" << notHere;
        QTest::newRow("no such group") << "alice" << true << QString(33, 'g') << "10" << "file" << 0 << "" << notHere;
        QTest::newRow("plain member without member files") << "bob" << true << "group" << "10" << "file" << 0 << ""
                                                           << notHere;
        QTest::newRow("missing file") << "alice" << false << "bob" << "missing" << "file" << 0 << "" << unreadable;
        QTest::newRow("folder") << "alice" << false << "bob" << "folder" << "file" << 0 << "" << unreadable;
        QTest::newRow("name with a slash") << "alice" << false << "bob" << "10" << "file" << 0 << "a/b.txt" << invalid;
        QTest::newRow("name of 256 code units") << "alice" << false << "bob" << "10" << "file" << 0
                                                << QString(252, 'n') + ".txt" << invalid;
        QTest::newRow("declared thumbnail") << "alice" << false << "bob" << "10" << "thumbnail" << 0 << "blob.bin"
                                            << invalid;
    }

    void refusals()
    {
        QFETCH(QString, who);
        QFETCH(bool, group);
        QFETCH(QString, scope);
        QFETCH(QString, file);
        QFETCH(QString, kind);
        QFETCH(int, thumbnailBytes);
        QFETCH(QString, name);
        QFETCH(QString, message);

        std::unique_ptr<ChatClient> signedOut;
        ChatClient* client = sender(who);
        if (!client) {
            signedOut = bed->newClient();
            client = signedOut.get();
        }
        QString path = files.filePath("refused.bin");
        if (file == "missing")
            path = files.filePath("not-there.bin");
        else if (file == "folder")
            path = files.path();
        else
            QVERIFY(writeFileBytes(path, documentBytes(file.toLongLong())));

        const QJsonObject before = ChatClientProbe::store(*client);
        QSignalSpy failed(client, &ChatClient::failed);
        QSignalSpy transfers(client, &ChatClient::transfersChanged);
        QCOMPARE(client->stageAttachment(group, scopeFor(scope), path, kind, QByteArray(thumbnailBytes, 't'), name),
                 QString());
        QCOMPARE(ChatClientProbe::store(*client), before);
        QCOMPARE(transfers.size(), 0);
        if (message.isEmpty()) {
            QCOMPARE(failed.size(), 0);
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), message);
        }
    }

    void manifests_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");  // empty with a size: a document of that size
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("declared");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shownName");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("chunkBytes");
        QTest::addColumn<bool>("relayOnly");
        QTest::addColumn<int>("targets");  // -1: no "targets" at all
        QTest::addColumn<bool>("keepsThumbnail");
        QTest::addColumn<bool>("voice");

        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'p');
        const QByteArray wav = wavClip(1500);
        QTest::newRow("empty file") << false << "bob" << "empty.txt" << QByteArray() << qint64(0) << "file" << ""
                                    << "empty.txt" << "file" << 32768 << false << -1 << false << false;
        QTest::newRow("1,048,576 bytes") << false << "bob" << "a.pdf" << QByteArray() << qint64(1048576) << "file"
                                         << "" << "a.pdf" << "file" << 32768 << false << -1 << false << false;
        QTest::newRow("1,048,577 bytes") << false << "bob" << "a.pdf" << QByteArray() << qint64(1048577) << "file"
                                         << "" << "a.pdf" << "file" << 262144 << false << -1 << false << false;
        QTest::newRow("5,000,000 byte document") << false << "bob" << "b.pdf" << QByteArray() << qint64(5000000)
                                                 << "file" << "" << "b.pdf" << "file" << 262144 << false << -1
                                                 << false << false;
        // Bob's two devices and Alice's other device.
        QTest::newRow("5,000,001 byte document") << false << "bob" << "b.pdf" << QByteArray() << qint64(5000001)
                                                 << "file" << "" << "b.pdf" << "file" << 262144 << true << 3
                                                 << false << false;
        QTest::newRow("picture named .txt") << false << "bob" << "photo.txt" << png << qint64(png.size()) << "file"
                                            << "" << "photo.txt" << "image" << 32768 << true << 3 << true << false;
        QTest::newRow("text with a thumbnail") << false << "bob" << "notes.txt" << QByteArray("plain words")
                                               << qint64(11) << "file" << "" << "notes.txt" << "file" << 32768
                                               << false << -1 << false << false;
        QTest::newRow("voice clip") << false << "bob" << "clip.wav" << wav << qint64(wav.size()) << "voice"
                                    << "语音消息.wav" << "语音消息.wav" << "voice" << 32768 << false << -1 << false
                                    << true;
        QTest::newRow("wav sent as a file") << false << "bob" << "clip.wav" << wav << qint64(wav.size()) << "file"
                                            << "" << "clip.wav" << "file" << 32768 << false << -1 << false << false;
        // Only the account's other device: this one never relays to itself.
        QTest::newRow("picture to self") << false << "self" << "me.png" << png << qint64(png.size()) << "file" << ""
                                         << "me.png" << "image" << 32768 << true << 1 << true << false;
        // Every member device but this one: Bob's two and Alice's other.
        QTest::newRow("picture to the group") << true << "group" << "team.png" << png << qint64(png.size()) << "file"
                                              << "" << "team.png" << "image" << 32768 << true << 3 << true << false;
        QTest::newRow("owner sends a file to the group") << true << "group" << "plan.pdf" << QByteArray()
                                                         << qint64(500) << "file" << "" << "plan.pdf" << "file"
                                                         << 32768 << false << -1 << false << false;
    }

    void manifests()
    {
        QFETCH(bool, group);
        QFETCH(QString, scope);
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(qint64, size);
        QFETCH(QString, declared);
        QFETCH(QString, name);
        QFETCH(QString, shownName);
        QFETCH(QString, kind);
        QFETCH(int, chunkBytes);
        QFETCH(bool, relayOnly);
        QFETCH(int, targets);
        QFETCH(bool, keepsThumbnail);
        QFETCH(bool, voice);

        const QString path = files.filePath(fileName);
        QVERIFY(content.isEmpty() && size > 0 ? sparseDocument(path, size) : writeFileBytes(path, content));
        const QByteArray thumbnail(300, 't');
        QSignalSpy transfersChanged(alice.get(), &ChatClient::transfersChanged);
        const QString blob = alice->stageAttachment(group, scopeFor(scope), path, declared, thumbnail, name);
        QVERIFY(isBlobId(blob));
        QCOMPARE(transfersChanged.size(), 1);
        const QJsonObject record = transferOf(*alice, blob);
        const QJsonObject manifest = record.value("manifest").toObject();
        dropTransfers(*alice);

        QVERIFY(validAttachmentManifest(manifest));
        QCOMPARE(manifest.value("blob").toString(), blob);
        QCOMPARE(manifest.value("size").toInteger(), size);
        QCOMPARE(manifest.value("name").toString(), shownName);
        QCOMPARE(manifest.value("kind").toString(), kind);
        QCOMPARE(manifest.value("chunkBytes").toInt(), chunkBytes);
        QCOMPARE(manifest.value("relayOnly").toBool(), relayOnly);
        QCOMPARE(manifest.value("sha256").toString(), QString(64, '0'));
        QCOMPARE(QByteArray::fromBase64(manifest.value("key").toString().toLatin1()).size(), 32);
        QCOMPARE(manifest.value("thumbnail").toString(), keepsThumbnail ? QString::fromLatin1(thumbnail.toBase64()) : QString());
        QCOMPARE(manifest.contains("durationMs"), voice);
        QCOMPARE(manifest.value("waveform").toArray().size(), voice ? 32 : 0);
        if (voice)
            QCOMPARE(manifest.value("durationMs").toInteger(), 1500);

        QCOMPARE(record.value("direction").toString(), QString("upload"));
        QCOMPARE(record.value("phase").toString(), QString("stage"));
        QCOMPARE(record.value("status").toString(), QString("queued"));
        QCOMPARE(record.value("next").toInteger(), 0);
        QCOMPARE(record.value("group").toBool(), group);
        QCOMPARE(record.value("scope").toString(), scopeFor(scope));
        QCOMPARE(record.value("source").toString(), QFileInfo(path).absoluteFilePath());
        QVERIFY(!record.value("id").toString().isEmpty());
        QVERIFY(record.value("id").toString() != record.value("run").toString());
        QCOMPARE(record.contains("targets"), targets >= 0);
        if (targets < 0)
            return;
        const QJsonArray list = record.value("targets").toArray();
        QCOMPARE(list.size(), targets);
        QSet<QString> relayIds;
        for (const QJsonValue& value : list) {
            const QJsonObject target = value.toObject();
            QVERIFY(target.value("key").toString() != alice->devicePublicKey());
            QVERIFY(isBlobId(target.value("rid").toString()));
            relayIds.insert(target.value("rid").toString());
        }
        QCOMPARE(relayIds.size(), targets);
        const int epoch = group ? int(bed->server().group(gid)->epoch) : 0;
        QCOMPARE(record.value("epoch").toInt(), epoch);
    }

    void deliveryTargets_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QStringList>("accounts");
        QTest::addColumn<bool>("groupEpoch");

        QTest::newRow("note to self") << false << "self" << QStringList{"alice"} << false;
        QTest::newRow("friend") << false << "bob" << QStringList{"alice", "bob"} << false;
        QTest::newRow("not a friend") << false << "100000009999" << QStringList{} << false;
        QTest::newRow("group") << true << "group" << QStringList{"alice", "bob"} << true;
        QTest::newRow("group not listed") << true << QString(33, 'g') << QStringList{} << false;
    }

    void deliveryTargets()
    {
        QFETCH(bool, group);
        QFETCH(QString, scope);
        QFETCH(QStringList, accounts);
        QFETCH(bool, groupEpoch);

        int epoch = 0;
        const QJsonArray rosters = alice->deliveryTargets(group, scopeFor(scope), &epoch);
        QStringList uids;
        for (const QJsonValue& value : rosters)
            uids << value.toObject().value("uid").toString();
        QStringList expected;
        for (const QString& account : accounts)
            expected << (account == "alice" ? aliceUid : bobUid);
        QCOMPARE(uids, expected);
        QCOMPARE(epoch, groupEpoch ? int(bed->server().group(gid)->epoch) : 0);
    }

    void storingRecords()
    {
        const QString blob = "0123456789abcdef0123456789abcdef";
        QCOMPARE(transferStagingPath("/p/store", blob, true), QString("/p/store.0123456789abcdef0123456789abcdef.upload"));
        QCOMPARE(transferStagingPath("/p/store", blob, false), QString("/p/store.0123456789abcdef0123456789abcdef.download"));

        const QJsonObject record{{"run", "r"}, {"direction", "upload"}, {"status", "failed"}, {"phase", "begin"}};
        QSignalSpy transfers(alice.get(), &ChatClient::transfersChanged);
        QSignalSpy changed(alice.get(), &ChatClient::changed);
        alice->storeTransfer(blob, record);
        QCOMPARE(transfers.size(), 1);
        QCOMPARE(changed.size(), 1);
        // The same record again writes nothing but still tells the windows.
        alice->storeTransfer(blob, record);
        QCOMPARE(transfers.size(), 2);
        QCOMPARE(changed.size(), 1);

        // A failed save keeps the previous record and says nothing of transfers.
        const QString storePath = ChatClientProbe::storePath(*alice);
        ChatClientProbe::setStorePath(*alice, files.filePath("missing-folder/store"));
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        alice->storeTransfer(blob, QJsonObject{{"run", "other"}});
        ChatClientProbe::setStorePath(*alice, storePath);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(transfers.size(), 2);
        QCOMPARE(transferOf(*alice, blob), record);
        dropTransfers(*alice);
    }
};

QTEST_MAIN(TransfersStagingTest)
#include "tst_transfersstaging.moc"
