/*
 * Seals byte strings with DataProtection and checks that they open again only with the same
 * entropy, the same master key and an undamaged blob. The other half of the tests concerns the
 * master key file: how it is created, which files are refused, and what happens when several
 * threads need it first. The key path and the forced failure are global settings, so init() puts
 * both back before each test. Tests share one key path unless they need an unused one, which they
 * get from a counter. All files live in a temporary directory.
 */
#include "core/dataprotection.h"
#include "support/testhelpers.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// True only if the file was opened, all bytes were accepted and the mode was set. The explicit
// chmod is needed because the umask would otherwise narrow the permissions of a new file.
bool writeFile(const QString& path, const QByteArray& bytes, int mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

// False covers both a refusal and wrong bytes. Tests that also need the output cleared on refusal
// call unprotect directly.
bool opens(const QByteArray& blob, const QByteArray& entropy, const QByteArray& expected)
{
    QByteArray out;
    return DataProtection::unprotect(blob, entropy, out) && out == expected;
}

} // namespace

class DataProtectionTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch;
    // Counts the paths handed out, so no two tests, rows or rounds get the same directory.
    int rooms = 0;

    QString masterPath() const { return scratch.filePath(QStringLiteral("store/velmor-data-protection/master.key")); }

    // A master key location nobody has used yet.
    QString freshMasterPath()
    {
        // Only a name is made here. The directories do not exist yet, so the first protect call
        // has to create them along with the key.
        return scratch.filePath(QStringLiteral("room%1/velmor-data-protection/master.key").arg(++rooms));
    }

private slots:
    void initTestCase() { QVERIFY(scratch.isValid()); }

    // Restoring here and not just at the end of a test matters because a failed check returns
    // early and would leave its path or the forced failure to the next test.
    void init()
    {
        DataProtection::setFailForTesting(false);
        DataProtection::setMasterKeyPathForTesting(masterPath());
    }

    void cleanupTestCase()
    {
        DataProtection::setFailForTesting(false);
        DataProtection::setMasterKeyPathForTesting(QString());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("entropy");
        QTest::newRow("device key") << counting(32) << QByteArray("0123abcd/5678ef/4f6b1a2e-0c1d-4e5f-8a9b-0c1d2e3f4a5b");
        QTest::newRow("no entropy") << counting(32, 1) << QByteArray();
        QTest::newRow("utf-8 entropy") << counting(32, 2) << QString::fromUtf8("服务器/账号").toUtf8();
        // The explicit length keeps the bytes after the zero; without it the array would end at
        // "a".
        QTest::newRow("entropy with zero byte") << counting(32, 3) << QByteArray("a\0b", 3);
        // Even with nothing to hide the blob must not be empty, because an empty result is how
        // protect reports failure.
        QTest::newRow("empty secret") << QByteArray() << QByteArray("e");
        QTest::newRow("large secret") << QByteArray(100000, 's') << QByteArray("e");
    }

    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, entropy);
        const QByteArray blob = DataProtection::protect(bytes, entropy);
        QVERIFY(!blob.isEmpty());
        // Each array contains the empty one, so this check would fail for the empty secret.
        if (!bytes.isEmpty())
            QVERIFY(!blob.contains(bytes));
        QVERIFY(opens(blob, entropy, bytes));
    }

    // Equal secret, entropy and key must still give different blobs, so that equal secrets cannot
    // be recognised. Both open, so whatever differs travels inside the blob.
    void blobsDiffer()
    {
        const QByteArray first = DataProtection::protect(counting(32), "e");
        const QByteArray second = DataProtection::protect(counting(32), "e");
        QVERIFY(first != second);
        QVERIFY(opens(first, "e", counting(32)));
        QVERIFY(opens(second, "e", counting(32)));
    }

    void refusesOtherEntropy_data()
    {
        QTest::addColumn<QByteArray>("sealedWith");
        QTest::addColumn<QByteArray>("openedWith");
        QTest::newRow("other text") << QByteArray("server/alice") << QByteArray("server/bob");
        // This row and the next catch a comparison that covers only the common beginning of the
        // two texts.
        QTest::newRow("prefix") << QByteArray("server/alice/scope") << QByteArray("server/alice");
        QTest::newRow("longer") << QByteArray("server/alice") << QByteArray("server/alice/scope");
        QTest::newRow("empty versus text") << QByteArray() << QByteArray("server/alice");
        QTest::newRow("text versus empty") << QByteArray("server/alice") << QByteArray();
        // Length 2 keeps the zero byte. Code that treated entropy as a C string would take both
        // values for "e".
        QTest::newRow("trailing zero byte") << QByteArray("e") << QByteArray("e\0", 2);
        QTest::newRow("letter case") << QByteArray("Server") << QByteArray("server");
    }

    void refusesOtherEntropy()
    {
        QFETCH(QByteArray, sealedWith);
        QFETCH(QByteArray, openedWith);
        const QByteArray blob = DataProtection::protect(counting(32), sealedWith);
        // Shows first that the blob is good, so the refusal below can only come from the entropy.
        QVERIFY(opens(blob, sealedWith, counting(32)));
        // Filled beforehand, so the test notices if a refusal leaves old contents that a caller
        // might take for the secret.
        QByteArray out("stale");
        QVERIFY(!DataProtection::unprotect(blob, openedWith, out));
        QVERIFY(out.isEmpty());
    }

    void refusesDamagedBlob_data()
    {
        QTest::addColumn<QByteArray>("blob");
        const QByteArray blob = DataProtection::protect(counting(32), "e");
        // The offsets follow the blob layout: 5 bytes of marker, 24 of nonce, then from offset 29
        // the authenticator, with the ciphertext last. A change to the format has to be followed
        // here.
        QTest::newRow("format marker") << flipped(blob, 0);
        QTest::newRow("nonce") << flipped(blob, 5);
        QTest::newRow("authenticator") << flipped(blob, 5 + 24);
        QTest::newRow("ciphertext") << flipped(blob, blob.size() - 1);
        QTest::newRow("last byte cut") << blob.chopped(1);
        QTest::newRow("byte appended") << blob + 'x';
        // 5 + 24 + 15 = 44 bytes, a blob that breaks off before any ciphertext.
        QTest::newRow("header only") << blob.left(5 + 24 + 15);
        QTest::newRow("empty") << QByteArray();
        // Bytes that were never sealed must be refused and not handed back as they are.
        QTest::newRow("raw secret") << counting(32);
    }

    void refusesDamagedBlob()
    {
        QFETCH(QByteArray, blob);
        QByteArray out("stale");
        QVERIFY(!DataProtection::unprotect(blob, "e", out));
        QVERIFY(out.isEmpty());
    }

    void refusesOtherMasterKey()
    {
        const QByteArray blob = DataProtection::protect(counting(32), "e");
        QVERIFY(!blob.isEmpty());
        DataProtection::setMasterKeyPathForTesting(freshMasterPath());
        // This call puts a second key at the new path, so the refusal below comes from a different
        // key and not from a missing one.
        QVERIFY(!DataProtection::protect(counting(32), "e").isEmpty());
        QVERIFY(!opens(blob, "e", counting(32)));
        DataProtection::setMasterKeyPathForTesting(masterPath());
        // Going back must bring the first key into use again, so a key remembered from another
        // path must not be applied.
        QVERIFY(opens(blob, "e", counting(32)));
    }

    void masterKeyIsPrivateAndKept()
    {
        const QString path = freshMasterPath();
        DataProtection::setMasterKeyPathForTesting(path);
        // Makes sure that the file examined below was created by the protect call.
        QVERIFY(!QFileInfo::exists(path));
        const QByteArray blob = DataProtection::protect(counting(32), "e");
        QVERIFY(!blob.isEmpty());
        const QByteArray master = readAll(path);
        QCOMPARE(master.size(), 32);
        // Only the owner may read or write the key, and only the owner may enter its directory.
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(modeOf(QFileInfo(path).absolutePath()), 0700);
        // Hidden entries are listed too, so a temporary or lock file left beside the key would be
        // noticed.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("master.key")});

        // Another entropy must not lead to another key: the file keeps its bytes, and the earlier
        // blob still opens.
        QVERIFY(!DataProtection::protect(counting(32), "other").isEmpty());
        QCOMPARE(readAll(path), master);
        QVERIFY(opens(blob, "e", counting(32)));
    }

    // Opening must not create a key as a side effect: a new one could not open a blob that already
    // exists.
    void unprotectNeverCreatesMasterKey()
    {
        const QByteArray blob = DataProtection::protect(counting(32), "e");
        const QString path = freshMasterPath();
        DataProtection::setMasterKeyPathForTesting(path);
        QVERIFY(!opens(blob, "e", counting(32)));
        QVERIFY(!QFileInfo::exists(path));
    }

    void refusesUntrustedMasterKey_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty file") << "empty";
        // One byte short of the required 32; the next row has one too many.
        QTest::newRow("31 bytes") << "short";
        QTest::newRow("33 bytes") << "long";
        QTest::newRow("group readable") << "group";
        QTest::newRow("world readable") << "world";
        QTest::newRow("symbolic link") << "link";
        QTest::newRow("directory") << "directory";
        QTest::newRow("other owner") << "owner";
    }

    // A key file that others could have read or planted is no protection; it
    // is refused and left alone rather than replaced, which would orphan every
    // blob made with it.
    void refusesUntrustedMasterKey()
    {
        QFETCH(QString, kind);
        const QString path = freshMasterPath();
        const QString directory = QFileInfo(path).absolutePath();
        QVERIFY(QDir().mkpath(directory));
        // The directory gets the mode protect itself would give it, so a refusal is due to the key
        // file and not to its surroundings.
        QVERIFY(::chmod(QFile::encodeName(directory).constData(), 0700) == 0);
        // A key of the right length, so in the permission, link and owner cases the contents give
        // no reason to refuse.
        const QByteArray key = counting(32, 0x55);
        if (kind == QLatin1String("empty"))
            QVERIFY(writeFile(path, QByteArray(), 0600));
        else if (kind == QLatin1String("short"))
            QVERIFY(writeFile(path, key.left(31), 0600));
        else if (kind == QLatin1String("long"))
            QVERIFY(writeFile(path, key + 'x', 0600));
        else if (kind == QLatin1String("group"))
            QVERIFY(writeFile(path, key, 0640));
        else if (kind == QLatin1String("world"))
            QVERIFY(writeFile(path, key, 0604));
        else if (kind == QLatin1String("link")) {
            // The target has the right size and mode, which leaves the link itself as the only
            // reason for refusal.
            const QString real = directory + QStringLiteral("/real.key");
            QVERIFY(writeFile(real, key, 0600));
            QVERIFY(QFile::link(real, path));
        } else if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(path));
        else {
            // Only root may give a file away, so this row is skipped for ordinary users. Root
            // could read the file regardless of its mode, so the refusal has to come from looking
            // at the owner.
            if (::geteuid() != 0)
                QSKIP("changing a file's owner needs root");
            QVERIFY(writeFile(path, key, 0600));
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        const QFileInfo before(path);
        const QByteArray content = readAll(path);

        DataProtection::setMasterKeyPathForTesting(path);
        // An empty blob is the refusal; protect must not fall back to a key of its own making.
        QVERIFY(DataProtection::protect(counting(32), "e").isEmpty());
        QCOMPARE(QFileInfo(path).isSymLink(), before.isSymLink());
        QCOMPARE(QFileInfo(path).isDir(), before.isDir());
        QCOMPARE(readAll(path), content);
    }

    void concurrentFirstUse()
    {
        // Every racer must end up with the one key that was kept.
        for (int round = 0; round < 20; ++round) {
            // A new path in each round, since only the first use of a location makes the threads
            // compete to create the key.
            const QString path = freshMasterPath();
            DataProtection::setMasterKeyPathForTesting(path);
            constexpr int racers = 8;
            QAtomicInt ready = 0;
            // Sized before the threads start and not resized afterwards, so each one writes its
            // own element without a lock.
            std::vector<QByteArray> blobs(racers);
            std::vector<std::unique_ptr<QThread>> threads;
            for (int i = 0; i < racers; ++i) {
                threads.emplace_back(QThread::create([&ready, &blobs, i] {
                    ready.fetchAndAddOrdered(1);
                    // Each thread reports in and then spins until all eight have done so, which
                    // makes the protect calls overlap as closely as possible.
                    while (ready.loadAcquire() < racers) {
                    }
                    blobs[static_cast<size_t>(i)] = DataProtection::protect(counting(32, i), "race");
                }));
                threads.back()->start();
            }
            // Waiting also makes the blobs readable here, since each thread has finished writing.
            // After 10 seconds a stuck thread fails the test.
            for (auto& thread : threads)
                QVERIFY(thread->wait(10000));
            // A racer that sealed with a key later replaced by another's would have a blob that no
            // longer opens.
            for (int i = 0; i < racers; ++i)
                QVERIFY2(opens(blobs[static_cast<size_t>(i)], "race", counting(32, i)), qPrintable(QString::number(i)));
            // Racers that lost must not leave their unfinished key files behind.
            QCOMPARE(QDir(QFileInfo(path).absolutePath())
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{QStringLiteral("master.key")});
        }
    }

    void forcedFailure()
    {
        // Made while protection still works, so the refusal below is caused by the switch and not
        // by the blob.
        const QByteArray blob = DataProtection::protect(counting(32), "e");
        DataProtection::setFailForTesting(true);
        QVERIFY(DataProtection::protect(counting(32), "e").isEmpty());
        QByteArray out("stale");
        QVERIFY(!DataProtection::unprotect(blob, "e", out));
        QVERIFY(out.isEmpty());
        // Nothing is created while failing.
        const QString path = freshMasterPath();
        DataProtection::setMasterKeyPathForTesting(path);
        QVERIFY(DataProtection::protect(counting(32), "e").isEmpty());
        QVERIFY(!QFileInfo::exists(path));

        DataProtection::setFailForTesting(false);
        DataProtection::setMasterKeyPathForTesting(masterPath());
        // The blob opens once the switch is off, so the forced failure has not touched the stored
        // key.
        QVERIFY(opens(blob, "e", counting(32)));
    }

    void unusableLocation()
    {
        // An ordinary file stands where a directory is needed, so the path below it cannot be
        // created. Unlike missing permissions, this stops root as well.
        const QString blocker = scratch.filePath(QStringLiteral("blocker"));
        QVERIFY(writeFile(blocker, "not a directory", 0600));
        DataProtection::setMasterKeyPathForTesting(blocker + QStringLiteral("/velmor-data-protection/master.key"));
        QVERIFY(DataProtection::protect(counting(32), "e").isEmpty());
    }
};

// Creates only a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(DataProtectionTest)
#include "tst_dataprotection.moc"
