/*
 * Qt Test suite for sealing local data, sealing boxes between devices and storing private or
 * protected key files. Helpers build inputs, the free functions under test run, and results are
 * compared with fixed values, with payloads assembled straight from libsodium or with files read
 * back from disk. Tests with a _data partner run once per row. They share one scratch directory,
 * three key pairs and the static test hooks of DataProtection, so setup must run first and each
 * test resets the failure hook. Refusals get as much weight as successes: a failed call must clear
 * its output and leave existing files unchanged.
 */
#include "core/dataprotection.h"
#include "core/localsealing.h"
#include "support/testhelpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared in full with the error that loadProtectedKey returns, so any change of wording or
// punctuation there has to be made here too.
const QString unavailableText = QString::fromUtf8(
    "设备密钥不可用，请检查系统密钥存储，或用受信设备批准新设备。若全部受信设备和备份恢复密钥均已丢失，旧记录可能无法恢复。");

// The member initialisers size both buffers before the constructor body runs, which matters
// because crypto_box_keypair writes a fixed number of bytes into each and cannot grow them.
struct KeyPair {
    QByteArray publicKey = QByteArray(crypto_box_PUBLICKEYBYTES, '\0');
    QByteArray secretKey = QByteArray(crypto_box_SECRETKEYBYTES, '\0');
    KeyPair() { crypto_box_keypair(mutableBytes(publicKey), mutableBytes(secretKey)); }
};

// A box assembled straight from libsodium with a chosen nonce, for payloads
// sealBox never produces and to pin the wire layout.
QString rawBox(const QByteArray& plaintext, const QByteArray& recipientPublic, const QByteArray& senderSecret)
{
    // The nonce stays at the front when the buffer grows. For a 5-byte plaintext the result is 24
    // + 16 + 5 = 45 bytes: nonce, authenticator, ciphertext.
    QByteArray out = counting(crypto_box_NONCEBYTES, 0x30);
    out.resize(out.size() + crypto_box_MACBYTES + plaintext.size());
    // One pointer serves as both nonce input and output base. It is taken after the resize, since
    // a resize may move the buffer.
    unsigned char* nonce = mutableBytes(out);
    if (crypto_box_easy(nonce + crypto_box_NONCEBYTES, constBytes(plaintext),
                        static_cast<unsigned long long>(plaintext.size()), nonce, constBytes(recipientPublic),
                        constBytes(senderSecret))
        != 0)
        return {};
    // The nonce travels with the box, so Base64 covers all three parts and the recipient needs
    // only the keys.
    return QString::fromLatin1(out.toBase64());
}

} // namespace

// Qt Test finds the private slots through the meta object and runs them in declaration order. The
// free functions under test share names with several slots, so calls to those need a leading :: to
// get past the member.
class LocalSealingTest : public QObject {
    Q_OBJECT

private:
    // Every path the tests write lies below this directory, including the master key, and
    // QTemporaryDir deletes it when the test object is destroyed.
    QTemporaryDir scratch;
    KeyPair alice;
    KeyPair bob;
    KeyPair carol;

    // Rows of one test reuse the same name, so whatever the previous row left is deleted first.
    // Without that, a leftover device.dpapi would turn a creation test into a read test.
    QString freshDirectory(const QString& name)
    {
        const QString path = scratch.filePath(name);
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }

private slots:
    void initTestCase()
    {
        // sodium_init returns 0 on first success and 1 when already initialised, so only a
        // negative value is a failure.
        QVERIFY(sodium_init() >= 0);
        QVERIFY(scratch.isValid());
        // Has to precede the first protect or load call, because files protected under one master
        // key are expected not to open under another.
        DataProtection::setMasterKeyPathForTesting(scratch.filePath(QStringLiteral("keystore/master.key")));
        // The members were first filled when the test object was constructed, before this function
        // called sodium_init. They are generated again here so that all tests use keys made after
        // initialisation.
        alice = KeyPair();
        bob = KeyPair();
        carol = KeyPair();
    }

    // Runs before each test and each data row. A test that switches the failure hook on may return
    // early from a failed check, and this keeps the setting from spreading to the next one.
    void init() { DataProtection::setFailForTesting(false); }

    void cleanupTestCase()
    {
        DataProtection::setFailForTesting(false);
        DataProtection::setMasterKeyPathForTesting(QString());
    }

    // --- Hashes and key derivation -----------------------------------------

    void sha256Hex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hex");
        QTest::newRow("empty") << QString() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("ascii") << "abc" << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        // Hashing UTF-16 or Latin-1 instead of UTF-8 would change directory names.
        QTest::newRow("chinese") << QString::fromUtf8("你好")
                                 << "670d9743542cae3ea7ebe36af56bd53648b0a1126162e78d81a32934a711302e";
        QTest::newRow("mixed") << QString::fromUtf8("Velmor 聊天")
                               << "ef91f529923b0e1e96b6e3039c82fc47f12d035a03ab51483af2723823dd602c";
    }

    void sha256Hex()
    {
        QFETCH(QString, text);
        QFETCH(QString, hex);
        // The expected text is lower-case hex, and QCOMPARE is case-sensitive, so upper-case
        // output would fail as well.
        QCOMPARE(::sha256Hex(text), hex);
    }

    // Stores sealed by earlier versions must keep opening: pin the derived key.
    void sealingKeyIsStable_data()
    {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("counting secret")
            << counting(32) << QByteArray::fromHex("9ff061eaf9eb633b7a5af95d01ffd1256a46cf9669abdb90893a45fa87fdff6d");
        QTest::newRow("repeated byte")
            << QByteArray(32, '\xa5')
            << QByteArray::fromHex("02edc3aff6f7cf6e4c48a8b8a6f3b8e38f8a83f6aa233ab2ba86a8e2754d471e");
    }

    void sealingKeyIsStable()
    {
        QFETCH(QByteArray, secret);
        QFETCH(QByteArray, key);
        // Building the array from pointer and size checks the size constant too: counting the
        // terminating NUL would add a byte and fail here, although the text would look the same.
        QCOMPARE(QByteArray(localSealingLabel, localSealingLabelSize), QByteArray("velmor:local-sealing-key:v1:box"));
        QCOMPARE(localCacheKey(secret), key);
    }

    // A round trip cannot notice sealLocal and openLocal changing together; fixed bytes can. The
    // sample holds 24 bytes of nonce, 16 of authenticator and 26 of ciphertext, 66 in total.
    void openLocalReadsStoredFormat()
    {
        // Nonce 0x40.., then secretbox with the MAC first, made outside this code.
        const QByteArray stored = QByteArray::fromHex(
            "404142434445464748494a4b4c4d4e4f5051525354555657"
            "57ca745e345cbf785b2ceb49e241b66ee426e985b0dac80d0a337c39872ad4513fe92c2bdc44b90300f2");
        QByteArray plaintext;
        QVERIFY(openLocal(stored, counting(32), plaintext));
        QCOMPARE(plaintext, QByteArray(R"({"friends":{},"v":"store"})"));
    }

    // --- Local sealed files --------------------------------------------------

    void openLocalLengths_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QByteArray>("plaintext");
        const QByteArray secret = counting(32);
        const QByteArray sealedEmpty = sealLocal(QByteArray(), secret);
        QTest::newRow("nothing") << QByteArray() << false << QByteArray();
        QTest::newRow("39 bytes") << sealedEmpty.left(39) << false << QByteArray();
        QTest::newRow("40 bytes, empty plaintext") << sealedEmpty << true << QByteArray("");
        QTest::newRow("40 bytes of noise") << counting(40, 7) << false << QByteArray();
        QTest::newRow("41 bytes") << sealLocal("x", secret) << true << QByteArray("x");
        QTest::newRow("large") << sealLocal(QByteArray(1 << 20, 'm'), secret) << true << QByteArray(1 << 20, 'm');
    }

    void openLocalLengths()
    {
        QFETCH(QByteArray, sealed);
        QFETCH(bool, opens);
        QFETCH(QByteArray, plaintext);
        // Starts with old content so that a refusal which forgets to clear the output is caught.
        // An empty output alone does not mean failure, since the sealed empty plaintext opens to
        // the same value; callers need the returned bool.
        QByteArray out("stale");
        QCOMPARE(openLocal(sealed, counting(32), out), opens);
        QCOMPARE(out, plaintext);
        if (opens)
            QCOMPARE(sealed.size(), plaintext.size() + 40);
    }

    // Reusing a nonce under one key would expose the relation between two plaintexts, so sealing
    // the same 20 bytes twice must give two different 60-byte results that both open.
    void sealLocalUsesFreshNonce()
    {
        const QByteArray secret = counting(32, 3);
        const QByteArray plaintext("the same store twice");
        const QByteArray first = sealLocal(plaintext, secret);
        const QByteArray second = sealLocal(plaintext, secret);
        QCOMPARE(first.size(), plaintext.size() + 40);
        QVERIFY(first.left(24) != second.left(24));
        // Past the nonce come the authenticator and ciphertext. They must differ too, which shows
        // that the stored nonce really enters the encryption.
        QVERIFY(first.mid(24) != second.mid(24));
        QVERIFY(!first.contains(plaintext));
        QByteArray out;
        QVERIFY(openLocal(first, secret, out));
        QCOMPARE(out, plaintext);
        QVERIFY(openLocal(second, secret, out));
        QCOMPARE(out, plaintext);
    }

    void openLocalRefusesOtherInput_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<QByteArray>("secret");
        const QByteArray secret = counting(32);
        // 13 bytes of plaintext give 53 sealed bytes: offset 0 lies in the nonce, offset 24 is the
        // first authenticator byte and offset 52 the last ciphertext byte. The rows below alter
        // one of each.
        const QByteArray sealed = sealLocal("account store", secret);
        QTest::newRow("one bit of the secret") << sealed << flipped(secret, 31);
        QTest::newRow("secret one byte short") << sealed << secret.left(31);
        // A secret with a zero byte added must count as a different secret, so padding or trimming
        // secrets to a common length would break this row.
        QTest::newRow("secret one byte long") << sealed << secret + '\0';
        QTest::newRow("empty secret") << sealed << QByteArray();
        QTest::newRow("nonce altered") << flipped(sealed, 0) << secret;
        QTest::newRow("authenticator altered") << flipped(sealed, 24) << secret;
        QTest::newRow("ciphertext altered") << flipped(sealed, sealed.size() - 1) << secret;
        QTest::newRow("last byte cut") << sealed.chopped(1) << secret;
        QTest::newRow("byte appended") << sealed + '\0' << secret;
    }

    void openLocalRefusesOtherInput()
    {
        QFETCH(QByteArray, sealed);
        QFETCH(QByteArray, secret);
        // Kept to show that a refused open leaves the caller's sealed bytes as they were.
        const QByteArray original = sealed;
        QByteArray out("stale");
        QVERIFY(!openLocal(sealed, secret, out));
        QVERIFY(out.isEmpty());
        QCOMPARE(sealed, original);
    }

    // BLAKE2b keys run from 1 to 64 bytes; an empty key would be a public one.
    void secretLengths_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("usable");
        QTest::newRow("empty") << 0 << false;
        QTest::newRow("1 byte") << 1 << true;
        QTest::newRow("32 bytes") << 32 << true;
        QTest::newRow("64 bytes") << 64 << true;
        QTest::newRow("65 bytes") << 65 << false;
    }

    void secretLengths()
    {
        QFETCH(int, size);
        QFETCH(bool, usable);
        const QByteArray secret = counting(size, 9);
        // The derived key is 32 bytes whatever the length of a usable secret; an unusable one
        // yields an empty array instead of a key.
        QCOMPARE(localCacheKey(secret).size(), usable ? 32 : 0);
        const QByteArray sealed = sealLocal("payload", secret);
        QCOMPARE(sealed.isEmpty(), !usable);
        QByteArray out;
        QCOMPARE(openLocal(sealed, secret, out), usable);
        // For an unusable secret sealed is empty, so the refusal above could come from the length
        // alone. This second try uses a well-formed 47-byte input (24 + 16 + 7), which gets past
        // any length check.
        if (!usable)
            QVERIFY(!openLocal(sealLocal("payload", counting(32)), secret, out));
    }

    // --- X25519 and boxes ----------------------------------------------------

    void publicKeyOf_data()
    {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QByteArray>("publicKey");
        // RFC 7748 section 6.1.
        QTest::newRow("rfc alice")
            << QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
            << QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
        QTest::newRow("rfc bob")
            << QByteArray::fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
            << QByteArray::fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("31 bytes") << counting(31) << QByteArray();
        QTest::newRow("33 bytes") << counting(33) << QByteArray();
    }

    void publicKeyOf()
    {
        QFETCH(QByteArray, secret);
        QFETCH(QByteArray, publicKey);
        // A secret of any length other than 32 has to give an empty result, which the last three
        // rows compare with an empty expected key.
        const QByteArray result = ::publicKeyOf(secret);
        QCOMPARE(result, publicKey);
        // 32 bytes fill ten groups of three and leave two over, so Base64 needs 11 groups of four
        // characters, 44 with padding.
        if (!publicKey.isEmpty())
            QCOMPARE(result.toBase64().size(), 44); // the device key text
    }

    void boxRoundTrip()
    {
        // Mixes non-ASCII text, quotes, a newline, a JSON null and nesting, so that encoding and
        // escaping are both covered by the comparison after opening.
        QJsonObject object{{"text", QString::fromUtf8("你好, \"box\"\n")},
                           {"list", QJsonArray{1, true, QJsonValue()}},
                           {"nested", QJsonObject{{"toDevice", QString::fromLatin1(bob.publicKey.toBase64())}}}};
        const QString box = sealBox(object, bob.publicKey, alice.secretKey);
        QVERIFY(!box.isEmpty());
        // Only the standard Base64 alphabet with padding is accepted; the url-safe characters
        // would fail here, matching what openBox refuses.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$")).match(box).hasMatch());
        QCOMPARE(box.size() % 4, 0);
        const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
        // Ties the payload to compact JSON: nonce and authenticator add 40 bytes, so indentation
        // or an extra wrapper around the object would change the size.
        QCOMPARE(QByteArray::fromBase64(box.toLatin1()).size(), json.size() + 40);
        QCOMPARE(openBox(box, alice.publicKey, bob.secretKey), object);

        const QString again = sealBox(object, bob.publicKey, alice.secretKey);
        QVERIFY(again != box);
        QCOMPARE(openBox(again, alice.publicKey, bob.secretKey), object);

        // Only sealing is checked for an empty object. openBox signals refusal with an empty
        // object, so opening this box could not be told apart from a failure.
        QCOMPARE(sealBox(QJsonObject(), bob.publicKey, alice.secretKey).isEmpty(), false);
    }

    // The box comes from rawBox and not sealBox, so a layout change made in both sealBox and
    // openBox would pass the round trip but fail here.
    void openBoxReadsWireLayout()
    {
        const QString box = rawBox(R"({"fromDevice":"a","n":1})", bob.publicKey, alice.secretKey);
        QCOMPARE(openBox(box, alice.publicKey, bob.secretKey), (QJsonObject{{"fromDevice", "a"}, {"n", 1}}));
    }

    void sealBoxRefusesKeys_data()
    {
        QTest::addColumn<QByteArray>("recipientPublic");
        QTest::addColumn<QByteArray>("senderSecret");
        QTest::addColumn<bool>("seals");
        // The accepted row is the control: it shows that the same call succeeds with proper keys,
        // so the refusals below come from the changed key.
        QTest::newRow("both 32 bytes") << bob.publicKey << alice.secretKey << true;
        QTest::newRow("recipient 31 bytes") << bob.publicKey.left(31) << alice.secretKey << false;
        QTest::newRow("recipient 33 bytes") << bob.publicKey + 'x' << alice.secretKey << false;
        QTest::newRow("recipient empty") << QByteArray() << alice.secretKey << false;
        QTest::newRow("sender 31 bytes") << bob.publicKey << alice.secretKey.left(31) << false;
        QTest::newRow("sender 33 bytes") << bob.publicKey << alice.secretKey + 'x' << false;
        // A low-order point gives an all-zero shared secret, which libsodium refuses.
        QTest::newRow("all-zero recipient") << QByteArray(32, '\0') << alice.secretKey << false;
    }

    void sealBoxRefusesKeys()
    {
        QFETCH(QByteArray, recipientPublic);
        QFETCH(QByteArray, senderSecret);
        QFETCH(bool, seals);
        // An empty string is the only sign of a refusal that the caller gets.
        QCOMPARE(sealBox(QJsonObject{{"a", 1}}, recipientPublic, senderSecret).isEmpty(), !seals);
    }

    void openBoxRefuses_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QByteArray>("senderPublic");
        QTest::addColumn<QByteArray>("recipientSecret");
        QTest::addColumn<bool>("opens");

        // The object has a member on purpose, because the test reads an empty result as a refusal
        // and the unchanged row must be seen to open.
        const QString box = sealBox(QJsonObject{{"m", "hello"}}, bob.publicKey, alice.secretKey);
        // Inserted, not replaced: a lenient decoder would skip the character
        // and still find the intact box.
        auto inserted = [&box](QChar c) { return QString(box).insert(8, c); };
        // Decoded so that the altered rows can change raw bytes and encode them again. Their
        // Base64 stays valid, and the refusal has to come from the authenticator.
        QByteArray bytes = QByteArray::fromBase64(box.toLatin1());

        QTest::newRow("unchanged") << box << alice.publicKey << bob.secretKey << true;
        QTest::newRow("asterisk") << inserted(u'*') << alice.publicKey << bob.secretKey << false;
        QTest::newRow("url-safe minus") << inserted(u'-') << alice.publicKey << bob.secretKey << false;
        QTest::newRow("url-safe underscore") << inserted(u'_') << alice.publicKey << bob.secretKey << false;
        QTest::newRow("blank") << inserted(u' ') << alice.publicKey << bob.secretKey << false;
        QTest::newRow("line feed") << inserted(u'\n') << alice.publicKey << bob.secretKey << false;
        QTest::newRow("non-latin") << inserted(QChar(0x4f60)) << alice.publicKey << bob.secretKey << false;
        QTest::newRow("padding inside") << inserted(u'=') << alice.publicKey << bob.secretKey << false;
        QTest::newRow("empty text") << QString() << alice.publicKey << bob.secretKey << false;
        // 40 bytes is nonce plus authenticator around no plaintext. The box is authentic, yet
        // there is no JSON object in it, so it must still be refused.
        QTest::newRow("decoded 40 bytes") << rawBox(QByteArray(), bob.publicKey, alice.secretKey) << alice.publicKey
                                          << bob.secretKey << false;
        // This box and the next decrypt correctly with the right keys; they are refused for their
        // content, since only a JSON object may come out.
        QTest::newRow("array inside") << rawBox("[1,2]", bob.publicKey, alice.secretKey) << alice.publicKey
                                      << bob.secretKey << false;
        QTest::newRow("not json") << rawBox("hello", bob.publicKey, alice.secretKey) << alice.publicKey
                                  << bob.secretKey << false;
        QTest::newRow("ciphertext altered") << QString::fromLatin1(flipped(bytes, bytes.size() - 1).toBase64())
                                            << alice.publicKey << bob.secretKey << false;
        QTest::newRow("nonce altered") << QString::fromLatin1(flipped(bytes, 0).toBase64()) << alice.publicKey
                                       << bob.secretKey << false;
        // The keys here have the right length but belong to carol. A box opens only with the
        // sender's public key and the recipient's secret key that match the pair used for sealing.
        QTest::newRow("other sender") << box << carol.publicKey << bob.secretKey << false;
        QTest::newRow("other recipient") << box << alice.publicKey << carol.secretKey << false;
        QTest::newRow("sender 31 bytes") << box << alice.publicKey.left(31) << bob.secretKey << false;
        QTest::newRow("sender 33 bytes") << box << alice.publicKey + 'x' << bob.secretKey << false;
        QTest::newRow("recipient 31 bytes") << box << alice.publicKey << bob.secretKey.left(31) << false;
        QTest::newRow("recipient 33 bytes") << box << alice.publicKey << bob.secretKey + 'x' << false;
    }

    void openBoxRefuses()
    {
        QFETCH(QString, box);
        QFETCH(QByteArray, senderPublic);
        QFETCH(QByteArray, recipientSecret);
        QFETCH(bool, opens);
        QCOMPARE(openBox(box, senderPublic, recipientSecret).isEmpty(), !opens);
    }

    // --- Private files -------------------------------------------------------

    void writePrivateFile_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("new file") << false << QByteArray("sealed store");
        QTest::newRow("replaces a readable file") << true << QByteArray("sealed store");
        QTest::newRow("replaces a longer file") << true << QByteArray("x");
        QTest::newRow("empty content") << true << QByteArray();
        QTest::newRow("binary content") << false << counting(256);
    }

    void writePrivateFile()
    {
        QFETCH(bool, existing);
        QFETCH(QByteArray, content);
        const QString directory = freshDirectory(QStringLiteral("private"));
        const QString path = directory + QStringLiteral("/store.box");
        if (existing) {
            // The old file is longer than any content row and readable by others. A write that
            // kept the old length or mode would show up in the checks below. The explicit chmod
            // makes the starting mode independent of the umask.
            QVERIFY(writeRaw(path, QByteArray(4096, 'o')));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
        QVERIFY(::writePrivateFile(path, content));
        QCOMPARE(readAll(path), content);
        QCOMPARE(modeOf(path), 0600);
        // No temporary file left behind.
        QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("store.box")});
    }

    void writePrivateFileFailure_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("missing directory") << "missing";
        QTest::newRow("target is a directory") << "directory";
        QTest::newRow("read-only directory") << "readonly";
    }

    void writePrivateFileFailure()
    {
        QFETCH(QString, setup);
        const QString directory = freshDirectory(QStringLiteral("failing"));
        QString path = directory + QStringLiteral("/store.box");
        // The function must not create missing parent directories; it fails and leaves nothing
        // behind.
        if (setup == QLatin1String("missing")) {
            path = directory + QStringLiteral("/absent/store.box");
            QVERIFY(!::writePrivateFile(path, "new"));
            QVERIFY(!QFileInfo::exists(directory + QStringLiteral("/absent")));
            return;
        }
        if (setup == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(path));
            QVERIFY(!::writePrivateFile(path, "new"));
            QVERIFY(QFileInfo(path).isDir());
            return;
        }
        // Root is not bound by directory permission bits, so the write would succeed and the row
        // would test nothing.
        if (::geteuid() == 0)
            QSKIP("root writes into read-only directories");
        QVERIFY(writeRaw(path, "old"));
        // Mode 0500 stops new entries in the directory but does not itself stop writing into the
        // existing file. Refusal therefore depends on the new content going through a separate
        // file in that directory, which is also what keeps the old content whole.
        QVERIFY(::chmod(QFile::encodeName(directory).constData(), 0500) == 0);
        // The result is stored and checked only after the mode is restored. A check that returned
        // before that would leave a directory whose contents cannot be deleted, neither by
        // freshDirectory nor at the end of the run.
        const bool written = ::writePrivateFile(path, "new");
        ::chmod(QFile::encodeName(directory).constData(), 0700);
        QVERIFY(!written);
        QCOMPARE(readAll(path), QByteArray("old"));
    }

    // --- Protected key files -------------------------------------------------

    void loadProtectedKeyCreatesThenReads()
    {
        const QString directory = freshDirectory(QStringLiteral("account"));
        const QString path = directory + QStringLiteral("/device.dpapi");
        const QString entropy = QStringLiteral("serverkey/accounthash");
        QByteArray key;
        QString error;
        // With create set and no file present, the call makes a key, writes it in protected form
        // and returns it.
        QVERIFY(loadProtectedKey(entropy, directory, true, key, error));
        QCOMPARE(key.size(), 32);
        QCOMPARE(modeOf(path), 0600);
        const QByteArray file = readAll(path);
        // The raw key must not appear anywhere in the file, only its protected form.
        QVERIFY(!file.contains(key));

        // Later loads read the same key, with or without the create flag, and never rewrite the file.
        for (bool create : {false, true}) {
            QByteArray again;
            QVERIFY(loadProtectedKey(entropy, directory, create, again, error));
            QCOMPARE(again, key);
            QCOMPARE(readAll(path), file);
        }

        // Same entropy, different directory, different key: the key is not derived from the
        // entropy, so losing the file means losing the key.
        QByteArray other;
        QVERIFY(loadProtectedKey(entropy, freshDirectory(QStringLiteral("account2")), true, other, error));
        QVERIFY(other != key);
    }

    void loadProtectedKeyUsesUtf8Entropy()
    {
        const QString directory = freshDirectory(QStringLiteral("utf8"));
        const QString entropy = QString::fromUtf8("服务器/账号/4f6b1a2e-0c1d-4e5f-8a9b-0c1d2e3f4a5b");
        QByteArray key;
        QString error;
        QVERIFY(loadProtectedKey(entropy, directory, true, key, error));
        QByteArray unprotected;
        // Unprotecting by hand with UTF-8 bytes pins the encoding of the entropy. Another encoding
        // would still pass a create-and-load round trip, but existing files with non-ASCII names
        // would stop opening.
        QVERIFY(DataProtection::unprotect(readAll(directory + QStringLiteral("/device.dpapi")), entropy.toUtf8(),
                                          unprotected));
        QCOMPARE(unprotected, key);
    }

    void loadProtectedKeyWithoutFile()
    {
        const QString directory = freshDirectory(QStringLiteral("empty"));
        // Preset so that the check below proves the output is cleared on failure and a caller
        // cannot go on with an earlier key.
        QByteArray key("left over");
        QString error;
        QVERIFY(!loadProtectedKey(QStringLiteral("e"), directory, false, key, error));
        QVERIFY(key.isEmpty());
        QCOMPARE(error, unavailableText);
        // Without the create flag the call must leave no trace, hidden files included.
        QVERIFY(QDir(directory).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void loadProtectedKeyRefusesFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("create");
        const QByteArray entropy("server/account");
        const QByteArray valid = DataProtection::protect(counting(32), entropy);
        QByteArray foreign;
        {
            // A second master key stands for another user: key and entropy equal those of the
            // valid file, so only the master key differs. The path must be set back before the
            // list below is built, or its rows would all fail for this reason and hide their own.
            DataProtection::setMasterKeyPathForTesting(scratch.filePath(QStringLiteral("other-user/master.key")));
            foreign = DataProtection::protect(counting(32), entropy);
            DataProtection::setMasterKeyPathForTesting(scratch.filePath(QStringLiteral("keystore/master.key")));
        }
        // The rows with 31, 33 and 0 bytes are properly protected with the right entropy, so only
        // a check of the length after unprotecting can refuse them. The over-limit row begins with
        // a valid file and is padded to one byte more than the limit, so reading just the first
        // part must not be enough.
        const QList<QPair<const char*, QByteArray>> files{
            {"other entropy", DataProtection::protect(counting(32), "server/account/other")},
            {"other user", foreign},
            {"31-byte key", DataProtection::protect(counting(31), entropy)},
            {"33-byte key", DataProtection::protect(counting(33), entropy)},
            {"empty key", DataProtection::protect(QByteArray(), entropy)},
            {"over the read limit", valid + QByteArray(maxProtectedKeyFileSize + 1 - valid.size(), '\0')},
            {"large protected payload", DataProtection::protect(QByteArray(maxProtectedKeyFileSize + 32, 'k'), entropy)},
            {"empty file", QByteArray()},
            {"noise", counting(100)},
        };
        for (const auto& [name, bytes] : files) {
            // An empty array from a protect call that failed would quietly turn its row into a
            // copy of the empty file case.
            QVERIFY(!bytes.isEmpty() || QByteArray(name) == "empty file");
            // Each of the nine files is tried with and without the create flag, which makes 18
            // rows.
            for (bool create : {false, true})
                QTest::addRow("%s, create %d", name, create) << bytes << create;
        }
    }

    void loadProtectedKeyRefusesFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, create);
        const QString directory = freshDirectory(QStringLiteral("refused"));
        const QString path = directory + QStringLiteral("/device.dpapi");
        QVERIFY(writeRaw(path, file));
        QByteArray key("left over");
        QString error;
        QVERIFY(!loadProtectedKey(QStringLiteral("server/account"), directory, create, key, error));
        QVERIFY(key.isEmpty());
        QCOMPARE(error, unavailableText);
        // The central rule, most of all with create set: an unreadable file is never replaced by a
        // new key. It may be readable again later, and overwriting it would lose the key for
        // everything sealed with it.
        QCOMPARE(readAll(path), file);
    }

    void loadProtectedKeyCannotWrite_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("missing directory") << "missing";
        QTest::newRow("key file is a directory") << "directory";
        QTest::newRow("key store unavailable") << "store";
    }

    void loadProtectedKeyCannotWrite()
    {
        QFETCH(QString, setup);
        QString directory = freshDirectory(QStringLiteral("cannot"));
        const QString path = directory + QStringLiteral("/device.dpapi");
        if (setup == QLatin1String("missing"))
            directory += QStringLiteral("/absent");
        else if (setup == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(path));
        else
            DataProtection::setFailForTesting(true);
        // All three setups ask for creation and must end the same way: no key, the same error text
        // and no new file or directory.
        QByteArray key;
        QString error;
        QVERIFY(!loadProtectedKey(QStringLiteral("e"), directory, true, key, error));
        QVERIFY(key.isEmpty());
        QCOMPARE(error, unavailableText);
        if (setup == QLatin1String("missing"))
            QVERIFY(!QFileInfo::exists(directory));
        else if (setup == QLatin1String("directory"))
            QVERIFY(QFileInfo(path).isDir());
        else
            QVERIFY(!QFileInfo::exists(path));
    }

    void loadProtectedKeyKeepsKeyWhileStoreUnavailable()
    {
        const QString directory = freshDirectory(QStringLiteral("outage"));
        const QString path = directory + QStringLiteral("/device.dpapi");
        QByteArray key;
        QString error;
        QVERIFY(loadProtectedKey(QStringLiteral("e"), directory, true, key, error));
        const QByteArray file = readAll(path);

        // The file is intact but cannot be unprotected for the moment. Treating that like a
        // missing file would create a new key over the old one, so create is set here on purpose.
        DataProtection::setFailForTesting(true);
        QByteArray during;
        QVERIFY(!loadProtectedKey(QStringLiteral("e"), directory, true, during, error));
        QVERIFY(during.isEmpty());
        QCOMPARE(readAll(path), file);

        DataProtection::setFailForTesting(false);
        QByteArray after;
        QVERIFY(loadProtectedKey(QStringLiteral("e"), directory, true, after, error));
        // Once the store works again the original key comes back, which shows that the outage
        // caused no lasting change.
        QCOMPARE(after, key);
    }

    // --- Removing a saved credential's key file -----------------------------

    void removeCredentialKeyFile_data()
    {
        QTest::addColumn<QString>("credentialId");
        QTest::addColumn<QString>("keyDirectory"); // relative to the credential directory
        QTest::addColumn<QString>("keyFile");      // "file", "absent" or "directory"
        QTest::addColumn<bool>("result");
        // Says whether the target is gone afterwards, not whether the call deleted it. That is why
        // an absent file with a bad id has result false but removed true.
        QTest::addColumn<bool>("removed");
        const QString id = QStringLiteral("local-credentials/aaaa/bbbb");
        QTest::newRow("removes the file") << id << "keys-bbbb" << "file" << true << true;
        QTest::newRow("already absent") << id << "keys-bbbb" << "absent" << true << true;
        QTest::newRow("trailing slash") << id << "keys-bbbb/" << "file" << true << true;
        // The id must begin with local-credentials/ in exactly this case; the two rows after this
        // one cover the prefix in the middle and no id at all.
        QTest::newRow("id in other case") << "Local-credentials/aaaa/bbbb" << "keys-bbbb" << "file" << false << false;
        QTest::newRow("id not a prefix") << "x/local-credentials/aaaa" << "keys-bbbb" << "file" << false << false;
        QTest::newRow("empty id") << QString() << "keys-bbbb" << "file" << false << false;
        QTest::newRow("absent, bad id") << "device" << "keys-bbbb" << "absent" << false << true;
        QTest::newRow("directory in other case") << id << "Keys-bbbb" << "file" << false << false;
        // The last path component must start with keys-, judged after the path is cleaned:
        // keys-bbbb/inner/.. becomes keys-bbbb and is accepted, while keys-bbbb/.. becomes the
        // credential directory and is refused.
        QTest::newRow("only a parent named keys-") << id << "keys-bbbb/inner" << "file" << false << false;
        QTest::newRow("dot-dot out of keys-") << id << "keys-bbbb/inner/.." << "file" << true << true;
        QTest::newRow("dot-dot into another name") << id << "keys-bbbb/.." << "file" << false << false;
        QTest::newRow("key file is a directory") << id << "keys-bbbb" << "directory" << false << false;
    }

    void removeCredentialKeyFile()
    {
        QFETCH(QString, credentialId);
        QFETCH(QString, keyDirectory);
        QFETCH(QString, keyFile);
        QFETCH(bool, result);
        QFETCH(bool, removed);
        const QString credentials = freshDirectory(QStringLiteral("credentials"));
        const QString directory = credentials + QLatin1Char('/') + keyDirectory;
        QVERIFY(QDir().mkpath(directory));
        // The expected paths are cleaned, but the function receives the directory uncleaned, so
        // resolving trailing slashes and dot-dot parts is left to it.
        const QString target = QDir::cleanPath(directory) + QStringLiteral("/device.dpapi");
        const QString lock = QDir::cleanPath(directory) + QStringLiteral("/create.lock");
        // A second file beside the key shows that only device.dpapi is deleted, not the directory
        // with its contents.
        QVERIFY(writeRaw(lock, "lock"));
        if (keyFile == QLatin1String("file"))
            QVERIFY(writeRaw(target, "protected"));
        else if (keyFile == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(target + QStringLiteral("/inner")));

        QCOMPARE(::removeCredentialKeyFile(credentialId, directory), result);
        QCOMPARE(!QFileInfo::exists(target), removed);
        QVERIFY(QFileInfo::exists(lock));
        // Nothing outside the key directory is touched.
        QVERIFY(QFileInfo(credentials).isDir());
    }
};

// No window system is needed, so the tests also run on machines without a display. The include
// that follows brings in the meta-object code, which a Q_OBJECT class declared in a .cpp file
// needs.
QTEST_GUILESS_MAIN(LocalSealingTest)
#include "tst_localsealing.moc"
