/*
 * Exercises the validation of avatar images, the hash and key helpers, and the avatar cache that
 * ChatClient keeps in its store. The image rows use byte arrays that carry little more than a PNG
 * header, so a case can push one size, dimension or byte past its limit while the rest stays
 * valid. The cache tests need no server: a client gets a secret and a store path directly, writes
 * into a temporary directory, and is then checked through its lookups, its signals and the stored
 * JSON.
 */
#include "conversations/avatarcache.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/testhelpers.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

// A file of `size` bytes that starts with a PNG header of this width and height.
QByteArray pngHeaderFile(qsizetype size, quint32 width, quint32 height)
{
    // These 16 bytes are the PNG signature, the chunk length 13 and the tag IHDR. The eight zeros
    // appended next make room for the width at offset 16 and the height at offset 20, both
    // big-endian as PNG requires.
    QByteArray bytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    bytes.append(8, '\0');
    qToBigEndian(width, bytes.data() + 16);
    qToBigEndian(height, bytes.data() + 20);
    // The header takes 24 bytes, so size 33 gets nine filler bytes. For a size below 24, qMax
    // keeps the filler count from going negative and left() cuts the header short.
    bytes.append(QByteArray(qMax<qsizetype>(0, size - bytes.size()), '\x11'));
    return bytes.left(size);
}

// Takes the array by value, so the caller's good file stays intact for the next row.
QByteArray withByte(QByteArray bytes, int index, char value)
{
    bytes[index] = value;
    return bytes;
}

} // namespace

class GroupAvatarsTest : public QObject {
    Q_OBJECT

private:
    // Shared by the tests, so a store.box written by one is still there for the next; it is
    // deleted together with this object.
    QTemporaryDir directory;

    // A client whose store can be saved without a server.
    std::unique_ptr<ChatClient> storeOnlyClient()
    {
        auto client = std::make_unique<ChatClient>();
        ChatClientProbe::deviceSecret(*client) = QByteArray(32, 's');
        ChatClientProbe::setStorePath(*client, directory.filePath("store.box"));
        return client;
    }

private slots:
    void avatarFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("valid");
        const QByteArray good = pngHeaderFile(100, 64, 64);
        QTest::newRow("64 by 64") << good << true;
        // Accepted sizes run from 33 to 12288 bytes inclusive. The rows on both sides of each
        // limit keep legal dimensions, so only the size can decide.
        QTest::newRow("33 bytes") << pngHeaderFile(33, 1, 1) << true;
        QTest::newRow("32 bytes") << pngHeaderFile(32, 1, 1) << false;
        QTest::newRow("12288 bytes") << pngHeaderFile(12288, 512, 512) << true;
        QTest::newRow("12289 bytes") << pngHeaderFile(12289, 512, 512) << false;
        // Width and height must each lie in 1 to 512. The other side stays at 10 here, so just one
        // value is out of range.
        QTest::newRow("width 0") << pngHeaderFile(100, 0, 10) << false;
        QTest::newRow("height 0") << pngHeaderFile(100, 10, 0) << false;
        QTest::newRow("width 513") << pngHeaderFile(100, 513, 10) << false;
        QTest::newRow("height 513") << pngHeaderFile(100, 10, 513) << false;
        QTest::newRow("512 by 1") << pngHeaderFile(100, 512, 1) << true;
        QTest::newRow("not square") << pngHeaderFile(100, 3, 400) << true;
        // Read as a signed 32-bit number, this width would be -2147483647 and slip under the upper
        // limit of 512.
        QTest::newRow("width with the top bit set") << pngHeaderFile(100, 0x80000001u, 10) << false;
        QTest::newRow("broken signature") << withByte(good, 1, 'Q') << false;
        QTest::newRow("first chunk not IHDR") << withByte(good, 12, 'i') << false;
        QTest::newRow("IHDR length not 13") << withByte(good, 11, 14) << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void avatarFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, valid);
        QCOMPARE(isValidAvatarPng(file), valid);
    }

    void hashAndKeys()
    {
        const QByteArray bytes = pngHeaderFile(40, 2, 2);
        // The hash is the lowercase hex SHA-256 of the raw file bytes: 32 bytes give 64 digits.
        QCOMPARE(avatarHashOf(bytes),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(avatarHashOf(bytes).size(), 64);
        QCOMPARE(avatarKey(true, "g1"), QString("g:g1"));
        QCOMPARE(avatarKey(false, "42"), QString("u:42"));
    }

    void takingTheAvatarOut_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QJsonObject>("left");  // fields afterwards, when accepted
        QTest::addColumn<QByteArray>("image");
        const QByteArray png = pngHeaderFile(64, 16, 16);
        const QString encoded = QString::fromLatin1(png.toBase64());
        QTest::newRow("no avatar") << QJsonObject{{"name", "n"}} << true << QJsonObject{{"name", "n"}} << QByteArray();
        // On success the image leaves the JSON: avatarHash replaces avatar, and the decoded bytes
        // go to the third argument. Without an avatar key no hash is added, so an absent avatar
        // stays distinct from a removed one, whose hash is empty.
        QTest::newRow("valid image") << QJsonObject{{"avatar", encoded}, {"name", "n"}} << true
                                     << QJsonObject{{"avatarHash", avatarHashOf(png)}, {"name", "n"}} << png;
        QTest::newRow("empty text removes") << QJsonObject{{"avatar", ""}} << true
                                            << QJsonObject{{"avatarHash", ""}} << QByteArray();
        // In the refused rows the last two columns are fillers that the test does not compare.
        QTest::newRow("not Base64") << QJsonObject{{"avatar", "***"}} << false << QJsonObject{} << QByteArray();
        // 64 bytes is a legal size, so this one fails on its content.
        QTest::newRow("Base64 of no PNG") << QJsonObject{{"avatar", QString::fromLatin1(QByteArray(64, 'x').toBase64())}}
                                          << false << QJsonObject{} << QByteArray();
        QTest::newRow("image too large")
            << QJsonObject{{"avatar", QString::fromLatin1(pngHeaderFile(12289, 8, 8).toBase64())}} << false
            << QJsonObject{} << QByteArray();
        // A number reads as an empty text and therefore counts as a removal instead of an error.
        QTest::newRow("not a text") << QJsonObject{{"avatar", 5}} << true << QJsonObject{{"avatarHash", ""}}
                                    << QByteArray();
    }

    void takingTheAvatarOut()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(bool, accepted);
        QFETCH(QJsonObject, left);
        QFETCH(QByteArray, image);
        ChatClient client;
        QSignalSpy failed(&client, &ChatClient::failed);
        QByteArray taken;
        // The call edits fields in place, which is why the fetched copy is compared with left
        // afterwards.
        QCOMPARE(takeAvatarField(client, fields, taken), accepted);
        if (accepted) {
            QCOMPARE(failed.size(), 0);
            QCOMPARE(fields, left);
            QCOMPARE(taken, image);
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), QString("头像文件无效。"));
        }
    }

    void cacheKeepsOneImagePerOwner()
    {
        auto client = storeOnlyClient();
        const QByteArray first = pngHeaderFile(50, 4, 4);
        const QByteArray second = pngHeaderFile(60, 8, 8);
        QSignalSpy changed(client.get(), &ChatClient::changed);

        // Removing from an empty cache writes nothing.
        QVERIFY(client->storeLocalAvatar(true, "g1", QByteArray()));
        QCOMPARE(changed.size(), 0);
        QVERIFY(!ChatClientProbe::store(*client).contains("localAvatars"));

        QVERIFY(client->storeLocalAvatar(true, "g1", first));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(client->localAvatar(true, "g1", avatarHashOf(first)), first);
        // Groups and accounts live under their own keys.
        QVERIFY(client->localAvatar(false, "g1", avatarHashOf(first)).isEmpty());
        QCOMPARE(ChatClientProbe::store(*client).value("localAvatars").toObject().value("g:g1").toObject(),
                 QJsonObject({{"hash", avatarHashOf(first)}, {"png", QString::fromLatin1(first.toBase64())}}));

        // The same image again writes nothing.
        const QByteArray sealed = readAll(directory.filePath("store.box"));
        QVERIFY(client->storeLocalAvatar(true, "g1", first));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(readAll(directory.filePath("store.box")), sealed);

        // Only the expected hash opens the cache.
        QVERIFY(client->localAvatar(true, "g1", avatarHashOf(first).left(63)).isEmpty());
        QVERIFY(client->localAvatar(true, "g1", avatarHashOf(second)).isEmpty());

        QVERIFY(client->storeLocalAvatar(true, "g1", second));
        QVERIFY(client->localAvatar(true, "g1", avatarHashOf(first)).isEmpty());
        QCOMPARE(client->localAvatar(true, "g1", avatarHashOf(second)), second);

        QVERIFY(client->storeLocalAvatar(false, "7", first));
        // Removing the group's image must leave the account's entry, u:7, in place.
        QVERIFY(client->storeLocalAvatar(true, "g1", QByteArray()));
        QVERIFY(client->localAvatar(true, "g1", avatarHashOf(second)).isEmpty());
        QCOMPARE(ChatClientProbe::store(*client).value("localAvatars").toObject().keys(), QStringList{"u:7"});

        const int writes = static_cast<int>(changed.size());
        QVERIFY(client->storeLocalAvatar(true, "absent", QByteArray()));
        QCOMPARE(changed.size(), writes);
    }

    void failedCacheWriteIsReported()
    {
        auto client = storeOnlyClient();
        // The parent folders do not exist, so the save cannot create its file.
        ChatClientProbe::setStorePath(*client, directory.filePath("missing/dir/store.box"));
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QVERIFY(!client->storeLocalAvatar(true, "g1", pngHeaderFile(50, 4, 4)));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString("聊天记录写入失败，请检查磁盘空间和权限。"));
        // After a failed save the store in memory must not hold an image that never reached the
        // disk.
        QVERIFY(!ChatClientProbe::store(*client).contains("localAvatars"));
    }
};

QTEST_MAIN(GroupAvatarsTest)
#include "tst_groupsavatars.moc"
