// Encrypted history backup files: the key text, the file layout, and every
// check of the reader and the writer.

#include "account/historybackup.h"
#include "core/localsealing.h"
#include "support/testhelpers.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>
#include <unistd.h>

namespace {

// The four messages tell which check refused: the key text, the magic at the start of the file,
// the length or opening of the box, and the JSON inside it.
const QString invalidKey = QStringLiteral("恢复密钥格式错误。");
const QString unsupported = QStringLiteral("无法打开此版本的 Velmor 备份。");
const QString mismatch = QStringLiteral("恢复密钥不匹配，或备份文件已损坏。");
const QString invalidFormat = QStringLiteral("记录格式无效。");

// Without padding, 32 bytes become 43 characters: 256 bits at 6 bits a character need 43, which
// leaves 2 bits spare.
constexpr auto urlSafe = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// The key text of 32 bytes counting up from start.
QString keyText(int start = 1)
{
    // Yields the text form of counting(32, start), so a test can pass keyText(7) to the routines
    // and counting(32, 7) to the handmade reader and mean the same key.
    return QString::fromLatin1(counting(32, start).toBase64(urlSafe));
}

// Has no "format" field on purpose. The writer adds it, so tests insert it themselves before they
// compare what was read back.
QJsonObject sampleDocument()
{
    return QJsonObject{{"uid", "100000000001"},
                       {"server", "127.0.0.1:4433"},
                       {"date", "2026-12-17T10:00:00Z"},
                       {"rows", QJsonArray{QJsonObject{{"from", "100000000001"},
                                                       {"to", "100000000002"},
                                                       {"group", false},
                                                       {"text", "你好"}}}}};
}

// The file key of the key bytes, derived as the account store derives its own.
QByteArray fileKey(const QByteArray& keyBytes)
{
    QByteArray key(32, '\0');
    // BLAKE2b over the shared label, keyed with the key bytes. It reads exactly 32 bytes from
    // keyBytes, so a shorter array must not be passed. A different label gives a different file
    // key, and existing backups would no longer open.
    crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), 32,
                       reinterpret_cast<const unsigned char*>(localSealingLabel), localSealingLabelSize,
                       reinterpret_cast<const unsigned char*>(keyBytes.constData()), 32);
    return key;
}

// A backup file made by hand: magic, nonce, secretbox of the bytes.
QByteArray handMadeFile(const QByteArray& plaintext, const QByteArray& keyBytes,
                        const QByteArray& magic = historyBackupMagic)
{
    const QByteArray key = fileKey(keyBytes);
    QByteArray nonce(crypto_secretbox_NONCEBYTES, '\0');
    randombytes_buf(nonce.data(), static_cast<size_t>(nonce.size()));
    // The box is 16 bytes longer than the plaintext because of its authentication tag. With 14
    // bytes of magic and 24 of nonce, a file is 54 bytes longer than its document.
    QByteArray box(plaintext.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                          reinterpret_cast<const unsigned char*>(plaintext.constData()),
                          static_cast<unsigned long long>(plaintext.size()),
                          reinterpret_cast<const unsigned char*>(nonce.constData()),
                          reinterpret_cast<const unsigned char*>(key.constData()));
    // The magic stays outside the box and is not authenticated by it. A file with another version
    // byte therefore still holds a box that opens, and the reader has to compare the magic itself.
    return magic + nonce + box;
}

// Opens a file as an independent reader would; empty when anything is off.
QByteArray handOpened(const QByteArray& file, const QByteArray& keyBytes)
{
    // The magic is 13 letters and the byte 0x01, and at least 40 bytes must follow: 24 of nonce
    // and 16 of tag. This also keeps the plaintext size below from going negative.
    if (file.size() < 14 + 40 || file.left(14) != QByteArray("VelmorHistory\x01", 14))
        return {};
    const QByteArray key = fileKey(keyBytes);
    const QByteArray nonce = file.mid(14, 24);
    // The box starts at 38, which is 14 bytes of magic plus 24 of nonce, and runs to the end of
    // the file.
    const QByteArray box = file.mid(38);
    QByteArray plaintext(box.size() - crypto_secretbox_MACBYTES, '\0');
    // A result other than 0 means the tag did not match, because of a wrong key or a changed byte,
    // and the buffer must not be used.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()),
                                   reinterpret_cast<const unsigned char*>(box.constData()),
                                   static_cast<unsigned long long>(box.size()),
                                   reinterpret_cast<const unsigned char*>(nonce.constData()),
                                   reinterpret_cast<const unsigned char*>(key.constData()))
        != 0)
        return {};
    return plaintext;
}

} // namespace

// Checks the backup reader and writer against each other and against the handmade versions above,
// which follow the layout with fixed offsets, so a mistake shared by both routines still shows.
// Tests take new paths in one temporary folder and do not depend on each other's files. Most
// failure cases compare the exact message, which shows which check refused the input.
class HistoryBackupTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    int files = 0;

    // Counts up before use, so the first name is backup1.vlhistory and no test gets a path that
    // another one wrote.
    QString freshPath() { return directory.filePath(QString("backup%1.vlhistory").arg(++files)); }

private slots:
    void initTestCase()
    {
        // sodium_init gives 0 the first time and 1 when it has already run; a negative result
        // alone is a failure.
        QVERIFY(sodium_init() >= 0);
        QVERIFY(directory.isValid());
    }

    void magic() { QCOMPARE(historyBackupMagic, QByteArray("VelmorHistory\x01", 14)); }

    void newKeys()
    {
        const QString first = newBackupKey();
        const QString second = newBackupKey();
        QCOMPARE(first.size(), 43);
        QVERIFY(first != second);
        for (const QString& key : {first, second}) {
            QByteArray bytes;
            QVERIFY(decodeBackupKey(key, bytes));
            QCOMPARE(bytes.size(), 32);
        }
    }

    void keyTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        const QString key = keyText();
        QTest::newRow("canonical") << key << true;
        // Whitespace around the key is accepted, as when a key is pasted with its line break; the
        // rows below show that padding and wrong lengths are not.
        QTest::newRow("trailing line break") << key + "\n" << true;
        QTest::newRow("surrounding blanks") << "  " + key + " \t" << true;
        QTest::newRow("padded") << key + "=" << false;
        // 42 characters carry 252 bits, too few for 32 bytes; the 44 of the next row would decode
        // to 33 bytes.
        QTest::newRow("42 characters") << key.left(42) << false;
        QTest::newRow("44 characters") << key + "A" << false;
        // Bytes 0xfb and 0xff give "+" and "/" in the standard alphabet.
        const QString dashed = QString::fromLatin1(QByteArray(32, char(0xfb)).toBase64(urlSafe));
        // Makes sure the replacement in the "plus" row really changes something; otherwise that
        // row would hold a valid key.
        QVERIFY(dashed.contains('-'));
        QTest::newRow("url-safe with dash") << dashed << true;
        QTest::newRow("plus") << QString(dashed).replace('-', '+') << false;
        const QString underscored = QString::fromLatin1(QByteArray(32, char(0xff)).toBase64(urlSafe));
        QTest::newRow("slash") << QString(underscored).replace('_', '/') << false;
        // The last character holds 4 bits of the key and 2 spare ones that must be zero.
        QString stray = key;
        // Index 42 is the last character. The key ends in byte 0x20, whose low four bits are 0, so
        // the character is "A" (value 0) and becomes "B" (value 1), which sets a spare bit. A
        // lenient decoder would return the same 32 bytes for both texts.
        stray[42] = QChar(stray.at(42).unicode() + 1);
        QTest::newRow("stray low bits") << stray << false;
        QTest::newRow("empty") << QString() << false;
        // The length is right here, so it is the alphabet check that has to refuse the text.
        QTest::newRow("not base64") << QString(43, '*') << false;
    }

    void keyTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QByteArray bytes;
        QCOMPARE(decodeBackupKey(text, bytes), valid);
        if (valid)
            QCOMPARE(bytes.size(), 32);

        const QString path = freshPath();
        QString error;
        // The writer applies the same key rule as the decoder, and a refused key leaves no file
        // behind.
        QCOMPARE(writeHistoryBackup(path, text, sampleDocument(), error), valid);
        QCOMPARE(error, valid ? QString() : invalidKey);
        QCOMPARE(QFileInfo::exists(path), valid);

        // The reader judges the key before it looks at the file.
        const QString existing = directory.filePath("keytexts.vlhistory");
        // A sound backup under a good key. When the rows with a bad key read it, the key text is
        // the one thing that can be wrong.
        QVERIFY(writeHistoryBackup(existing, keyText(), sampleDocument(), error));
        QJsonObject document;
        // Removes the writer's message, so that the comparison below sees what the reader
        // reported.
        error.clear();
        const bool opened = readHistoryBackup(valid ? path : existing, text, document, error);
        QCOMPARE(opened, valid);
        QCOMPARE(error, valid ? QString() : invalidKey);
    }

    void roundTrip()
    {
        const QString path = freshPath();
        const QString key = newBackupKey();
        QJsonObject written = sampleDocument();
        // A "format" set by the caller must not survive: the writer puts its own value in its
        // place.
        written.insert("format", "something else");
        QString error;
        QVERIFY(writeHistoryBackup(path, key, written, error));
        // The file holds private messages, so the owner alone may read and write it.
        QCOMPARE(modeOf(path), 0600);
        QByteArray keyBytes;
        QVERIFY(decodeBackupKey(key, keyBytes));
        // 54 is 14 of magic, 24 of nonce and 16 of tag. The added field takes another 28 bytes,
        // its comma included.
        QCOMPARE(QFileInfo(path).size(),
                 54 + qint64(QJsonDocument(QJsonObject(sampleDocument())).toJson(QJsonDocument::Compact).size())
                     + qint64(QByteArray(",\"format\":\"Velmor.history.1\"").size()));
        QJsonObject document;
        QVERIFY(readHistoryBackup(path, key, document, error));
        QJsonObject expected = sampleDocument();
        expected.insert("format", "Velmor.history.1");
        QCOMPARE(document, expected);
        // No temporary file stays beside it.
        QCOMPARE(QDir(directory.path()).entryList({"*.vlhistory*"}, QDir::Files | QDir::Hidden).filter(
                     QFileInfo(path).fileName()),
                 QStringList{QFileInfo(path).fileName()});
    }

    // Files that the reader refuses, each with the message of its first failing check.
    void refusedFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("sameKey");
        QTest::addColumn<QString>("message");
        const QByteArray key = counting(32, 1);
        const QByteArray good = QJsonDocument(sampleDocument()).toJson(QJsonDocument::Compact);
        // Builds a document with one field changed. The right format goes in first, so a call for
        // "format" can still override it, and an undefined value removes the field.
        auto documentWith = [&](const char* field, const QJsonValue& value) {
            QJsonObject document = sampleDocument();
            document.insert("format", "Velmor.history.1");
            if (value.isUndefined())
                document.remove(QLatin1String(field));
            else
                document.insert(QLatin1String(field), value);
            return QJsonDocument(document).toJson(QJsonDocument::Compact);
        };
        QTest::newRow("empty file") << QByteArray() << true << unsupported;
        QTest::newRow("shorter than the magic") << historyBackupMagic.left(13) << true << unsupported;
        // The magic is right, so the version check passes and the refusal comes from the missing
        // nonce and box.
        QTest::newRow("only the magic") << historyBackupMagic << true << mismatch;
        QByteArray nextVersion = historyBackupMagic;
        // Index 13 is the version byte. The box is made with the right key, so nothing but the
        // magic can cause the refusal.
        nextVersion[13] = '\x02';
        QTest::newRow("version byte 0x02")
            << handMadeFile(documentWith("uid", "1"), key, nextVersion) << true << unsupported;
        // One byte less than the 40 that a nonce and the tag of an empty box take.
        QTest::newRow("39 bytes after the magic") << historyBackupMagic + QByteArray(39, 'x') << true << mismatch;
        QTest::newRow("another backup's key") << handMadeFile(documentWith("uid", "1"), counting(32, 2)) << true
                                              << mismatch;
        // Offset 60 is past the tag, which fills 38 to 53, so the damage is in the encrypted text
        // and the tag has to reveal it.
        QTest::newRow("damaged byte") << flipped(handMadeFile(documentWith("uid", "1"), key), 60) << true
                                      << mismatch;
        QTest::newRow("uid as a number") << handMadeFile(documentWith("uid", 123), key) << true << invalidFormat;
        QTest::newRow("empty uid") << handMadeFile(documentWith("uid", ""), key) << true << invalidFormat;
        // The plain sample has no format, and the writer that would have added one is bypassed
        // here.
        QTest::newRow("no format") << handMadeFile(good, key) << true << invalidFormat;
        QTest::newRow("other format") << handMadeFile(documentWith("format", "Velmor.history.2"), key) << true
                                      << invalidFormat;
        QTest::newRow("rows as an object") << handMadeFile(documentWith("rows", QJsonObject()), key) << true
                                           << invalidFormat;
        QTest::newRow("no rows") << handMadeFile(documentWith("rows", QJsonValue::Undefined), key) << true
                                 << invalidFormat;
        // Valid JSON, but not an object, so parsing alone is not enough to accept a document.
        QTest::newRow("array document") << handMadeFile("[1,2]", key) << true << invalidFormat;
        QTest::newRow("not JSON") << handMadeFile("plain words", key) << true << invalidFormat;
    }

    void refusedFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        const QString path = freshPath();
        QVERIFY(writeRaw(path, content));
        // Starts with old content, because a refused read must also empty the caller's document
        // and not leave earlier data in it.
        QJsonObject document{{"stale", true}};
        QString error;
        QVERIFY(!readHistoryBackup(path, keyText(1), document, error));
        QCOMPARE(error, message);
        QVERIFY(document.isEmpty());
    }

    void missingFile()
    {
        QJsonObject document;
        QString error;
        QVERIFY(!readHistoryBackup(directory.filePath("absent.vlhistory"), keyText(), document, error));
        // A file that is not there gives the same message as one with the wrong magic.
        QCOMPARE(error, unsupported);
    }

    // The layout is exactly magic, nonce and secretbox: a reader of its own opens
    // what the routine writes, and the routine opens what that reader's writer makes.
    void independentReader()
    {
        const QString path = freshPath();
        QString error;
        QVERIFY(writeHistoryBackup(path, keyText(7), sampleDocument(), error));
        // Opened with the raw key bytes and fixed offsets, without the reader under test.
        const QByteArray plaintext = handOpened(readAll(path), counting(32, 7));
        QJsonObject expected = sampleDocument();
        expected.insert("format", "Velmor.history.1");
        QCOMPARE(QJsonDocument::fromJson(plaintext).object(), expected);
        // Compares the bytes too: the encrypted text must be the compact form of the JSON, not
        // merely an equal document.
        QCOMPARE(plaintext, QJsonDocument(expected).toJson(QJsonDocument::Compact));

        const QString theirs = freshPath();
        QVERIFY(writeRaw(theirs, handMadeFile(QJsonDocument(expected).toJson(QJsonDocument::Compact),
                                              counting(32, 9))));
        QJsonObject document;
        QVERIFY(readHistoryBackup(theirs, keyText(9), document, error));
        QCOMPARE(document, expected);
    }

    void secondWriteReplacesTheFirst()
    {
        const QString path = freshPath();
        QString error;
        QJsonObject first = sampleDocument();
        first.insert("uid", "first");
        QVERIFY(writeHistoryBackup(path, keyText(1), first, error));
        // The second write uses another key, so the key that opens the file shows which of the two
        // backups is there.
        QVERIFY(writeHistoryBackup(path, keyText(2), sampleDocument(), error));
        QJsonObject document;
        QVERIFY(!readHistoryBackup(path, keyText(1), document, error));
        QCOMPARE(error, mismatch);
        QVERIFY(readHistoryBackup(path, keyText(2), document, error));
        QCOMPARE(document.value("uid").toString(), QString("100000000001"));
        QCOMPARE(QDir(directory.path()).entryList({QFileInfo(path).fileName() + "*"}, QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(path).fileName()});
    }

    void freshNonceEveryWrite()
    {
        const QString first = freshPath();
        const QString second = freshPath();
        QString error;
        QVERIFY(writeHistoryBackup(first, keyText(3), sampleDocument(), error));
        QVERIFY(writeHistoryBackup(second, keyText(3), sampleDocument(), error));
        const QByteArray a = readAll(first);
        const QByteArray b = readAll(second);
        QCOMPARE(a.size(), b.size());
        // Bytes 14 to 37 are the nonce. Key and document are the same in both files, so a repeated
        // nonce would give identical boxes; with different documents it would reveal how their
        // texts differ.
        QVERIFY(a.mid(14, 24) != b.mid(14, 24));
        QVERIFY(a.mid(38) != b.mid(38));
        for (const QString& path : {first, second}) {
            QJsonObject document;
            QVERIFY(readHistoryBackup(path, keyText(3), document, error));
            QCOMPARE(document.value("rows"), sampleDocument().value("rows"));
        }
    }

    // A write that cannot finish keeps the backup already there.
    void failedWriteKeepsTheOldFile()
    {
        // A folder of its own, so that locking it does not disturb the files of other tests.
        const QString folder = directory.filePath("locked");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/history.vlhistory";
        QString error;
        QVERIFY(writeHistoryBackup(path, keyText(1), sampleDocument(), error));
        const QByteArray before = readAll(path);

        // Root writes into a folder without write permission; an immutable one stops it too.
        const bool root = ::geteuid() == 0;
        if (root) {
            // execute() also returns a nonzero value when chattr cannot be started, so the test is
            // skipped on systems without it.
            if (QProcess::execute("chattr", {"+i", folder}) != 0)
                QSKIP("this file system cannot lock a folder against root");
        } else {
            // Without write permission no new file can be created or renamed in the folder, while
            // the execute bit still lets the old backup be read.
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        QJsonObject other = sampleDocument();
        other.insert("uid", "other");
        const bool written = writeHistoryBackup(path, keyText(2), other, error);
        // Unlocked before the checks, since a failing QVERIFY returns at once and would leave a
        // folder that the temporary directory cannot remove.
        if (root)
            QProcess::execute("chattr", {"-i", folder});
        else
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(!written);
        QCOMPARE(error, QString("备份写入失败，请检查目录权限和剩余空间。"));
        // The same bytes as before, so the failed write neither truncated nor replaced the older
        // backup.
        QCOMPARE(readAll(path), before);
    }

    // Size limits: the writer refuses a document above 64 MiB and leaves the old
    // file; the reader refuses more than 64 MiB and 40 bytes after the magic.
    void sizeLimits()
    {
        const QString path = freshPath();
        QString error;
        QVERIFY(writeHistoryBackup(path, keyText(1), sampleDocument(), error));
        const QByteArray before = readAll(path);

        QJsonObject large = sampleDocument();
        // "format" and the rest push the compact JSON just past the limit.
        large.insert("rows", QJsonArray{QString(maxHistoryBackupDocument - 60, 'a')});
        // Measured without the format field, whose bytes are added by hand because the writer
        // counts them as well.
        const qsizetype size = QJsonDocument(QJsonObject(large)).toJson(QJsonDocument::Compact).size()
            + QByteArray(",\"format\":\"Velmor.history.1\"").size();
        QVERIFY(size > maxHistoryBackupDocument);
        QVERIFY(!writeHistoryBackup(path, keyText(2), large, error));
        QCOMPARE(error, QString("文字记录超过单份备份的 64 MiB 限制。"));
        QCOMPARE(readAll(path), before);

        // Exactly at the limit the document is written and read back.
        large.insert("rows", QJsonArray{QString(maxHistoryBackupDocument - 60 - (size - maxHistoryBackupDocument), 'a')});
        QVERIFY(writeHistoryBackup(path, keyText(2), large, error));
        QCOMPARE(QFileInfo(path).size(), 54 + qint64(maxHistoryBackupDocument));
        QJsonObject document;
        QVERIFY(readHistoryBackup(path, keyText(2), document, error));
        QCOMPARE(document.value("rows"), large.value("rows"));

        // A sound backup one byte longer after the magic than a written file can hold.
        large.insert("format", "Velmor.history.1");
        QByteArray json = QJsonDocument(large).toJson(QJsonDocument::Compact);
        // A blank before the closing brace keeps the JSON valid and adds exactly one byte.
        json.insert(json.size() - 1, ' ');
        QCOMPARE(json.size(), maxHistoryBackupDocument + 1);
        // Made by hand because the writer would refuse this size. The key and the box are right,
        // so the length is the one reason left for a refusal.
        QVERIFY(writeRaw(path, handMadeFile(json, counting(32, 5))));
        QVERIFY(!readHistoryBackup(path, keyText(5), document, error));
        QCOMPARE(error, mismatch);
        // The read before this one filled the document, so an empty one shows that the refusal
        // cleared it.
        QVERIFY(document.isEmpty());
    }
};

// Nothing here needs a widget, so a main without a GUI application is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(HistoryBackupTest)
#include "tst_historybackup.moc"
