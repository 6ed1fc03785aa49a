/*
 * Checks that an update package is extracted only when its digest, its byte stream and its paths
 * hold up, and that an installed folder matches a tree digest. Packages come either from the
 * release tool's writer, for well-formed input, or from bytes joined by hand, for input the tests
 * need to malform. Both kinds go through one helper that writes them to disk and hands the open
 * file to the extractor. Tree tests then compare what lies on disk with the digest the writer
 * reported or one built by hand. Everything lives in one temporary folder, where a shared counter
 * keeps the tests apart.
 */
#include "support/releasetool.h"
#include "support/testhelpers.h"
#include "updater/updatepackage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sys/stat.h>

using ReleaseTool::Entry;
using ReleaseTool::PackageWriter;

namespace {

// An entry header as the format lays it out.
QByteArray header(quint8 type, quint16 pathSize, quint64 contentSize)
{
    // Eleven bytes: type at offset 0, path length at 1 and 2, content size at 3 to 10, both
    // numbers big-endian. Eleven zero bytes in place of a header end the stream, which is why the
    // tests append that many as the terminator.
    QByteArray bytes(11, '\0');
    bytes[0] = static_cast<char>(type);
    qToBigEndian<quint16>(pathSize, bytes.data() + 1);
    qToBigEndian<quint64>(contentSize, bytes.data() + 3);
    return bytes;
}

// The path length is narrowed to 16 bits while the whole path is still appended, so header and
// bytes agree only up to 65535 bytes. The longest path used here has 2049.
QByteArray rawEntry(quint8 type, const QByteArray& path, const QByteArray& content)
{
    return header(type, static_cast<quint16>(path.size()), static_cast<quint64>(content.size())) + path + content;
}

QString sha256Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Extraction refuses a package without an executable entry for the program, so a package from the
// writer that is meant to be extracted includes this one.
const Entry mainEntry = ReleaseTool::mainExecutable(10401);

} // namespace

// Qt Test runs the private slots as tests, and pairs a slot with the one of the same name ending
// in _data, running it once per row. The helpers sit in the plain private section so that they are
// not taken for tests.
class UpdatePackageTest : public QObject {
    Q_OBJECT

private:
    // Removed with all its contents when the test object is destroyed.
    QTemporaryDir m_work;
    // Shared by all three helpers and raised before each use, so no two folders or package files
    // get the same name, even across the rows of one test.
    int m_count = 0;

    // Returns a folder that already exists and is empty, so whatever a test finds there later came
    // from that test.
    QString fresh(const QString& stem)
    {
        const QString path = m_work.filePath(QStringLiteral("%1-%2").arg(stem).arg(++m_count));
        QDir().mkpath(path);
        return path;
    }

    // Writes a package of these entries; bytes, digest and tree come back through the writer's results.
    QByteArray packageOf(const QList<Entry>& entries, QString* tree = nullptr)
    {
        const QString path = m_work.filePath(QStringLiteral("package-%1.vlu").arg(++m_count));
        PackageWriter writer(path);
        for (const Entry& entry : entries)
            writer.add(entry);
        // The tree and the bytes are taken only after finish() succeeds. On failure the caller
        // gets no bytes and its tree string stays as it was.
        if (!writer.finish())
            return {};
        if (tree)
            *tree = writer.tree();
        return readAll(path);
    }

    // Extracts package bytes into a fresh folder (or the one given) against their own digest unless told otherwise.
    bool extract(const QByteArray& bytes, QString target = {}, QString sha256 = {})
    {
        const QString path = m_work.filePath(QStringLiteral("input-%1.vlu").arg(++m_count));
        if (!writeRaw(path, bytes))
            return false;
        if (target.isEmpty())
            target = fresh("target");
        QFile package(path);
        if (!package.open(QIODevice::ReadOnly))
            return false;
        // A null digest means "use the right one"; the test is isNull(), not isEmpty(), so an
        // empty but non-null string would be passed on as the expected digest.
        return extractUpdatePackage(package, target, sha256.isNull() ? sha256Of(bytes) : sha256);
    }

private slots:
    // When this check fails, Qt Test skips the remaining tests, so none runs without a usable
    // folder.
    void initTestCase() { QVERIFY(m_work.isValid()); }

    // Magic and terminator alone are a sound stream, but a release needs its program.
    void smallestPackage()
    {
        // Ten bytes of magic and eleven of terminator make the 21 checked below.
        const QByteArray smallest = QByteArray("VLUPDATE1\n") + QByteArray(11, '\0');
        QCOMPARE(smallest.size(), 21);
        const QString target = fresh("smallest");
        QVERIFY(!extract(smallest, target));
        // Refusal for the missing program must also leave the target empty.
        QVERIFY(QDir(target).isEmpty());
        QVERIFY(extract(packageOf({mainEntry})));
    }

    void streamRows_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");

        const QByteArray valid = packageOf({mainEntry, {ReleaseTool::File, "data/readme.txt", "hello"}});
        // The magic takes 10 bytes and the first header 11, so the first path starts at offset 21.
        // The cuts below rely on these offsets to land in the intended part: left(15), for
        // example, keeps the magic and 5 of the 11 header bytes.
        const int firstPath = 10 + 11;
        const int firstContent = firstPath + mainEntry.path.size();
        QTest::newRow("valid") << valid << true;
        QTest::newRow("one byte after the terminator") << valid + QByteArray(1, '\0') << false;
        // Same bytes as the row above, but the end of this row's name makes streamRows() pass the
        // digest of the bytes without the last one. Renaming it changes what is tested.
        QTest::newRow("one byte after the terminator, digest of the rest") << valid + QByteArray(1, '\0') << false;
        QTest::newRow("cut in the magic") << valid.left(5) << false;
        QTest::newRow("cut after the magic") << valid.left(10) << false;
        QTest::newRow("cut in a header") << valid.left(15) << false;
        QTest::newRow("cut in a path") << valid.left(firstPath + 2) << false;
        QTest::newRow("cut in a content") << valid.left(firstContent + 3) << false;
        QTest::newRow("cut in the terminator") << valid.left(valid.size() - 1) << false;
        QTest::newRow("no terminator") << valid.left(valid.size() - 11) << false;
        QTest::newRow("other magic") << QByteArray("VLUPDATE2\n") + valid.mid(10) << false;

        const QByteArray magic("VLUPDATE1\n");
        const QByteArray main = rawEntry(mainEntry.type, mainEntry.path, mainEntry.content);
        const QByteArray end(11, '\0');
        // The hand-made entries use 1 for a plain file, 2 for an executable, 3 for a link and 4
        // for a directory; 5 and 0 lie just outside that range.
        QTest::newRow("type 5") << magic + main + rawEntry(5, "x", "") + end << false;
        // The terminator also starts with type 0, but its lengths are zero too. Here the path
        // length is 1, so this must not pass for the end of the stream.
        QTest::newRow("type 0") << magic + main + rawEntry(0, "x", "") + end << false;
        QTest::newRow("path length 0") << magic + main + header(1, 0, 0) + end << false;
        QTest::newRow("path length 2049") << magic + main + rawEntry(1, QByteArray(2049, 'a'), "") + end << false;
        // 1023 times "a/" gives 2046 bytes, and "bb" brings the path to exactly 2048. Splitting it
        // into short folder names keeps each one within the name length file systems allow.
        QByteArray deep2048;
        for (int i = 0; i < 1023; ++i)
            deep2048 += "a/";
        QTest::newRow("path length 2048") << magic + main + rawEntry(1, deep2048 + "bb", "") + end << true;
        // The header promises 1000 bytes of content, but only the 11 of the terminator follow the
        // path.
        QTest::newRow("content larger than the package") << magic + main + header(1, 1, 1000) + "x" + end << false;
        // Read as if it had no content, the rest would be a sound stream.
        QTest::newRow("directory with content size 1") << magic + header(4, 3, 1) + "dir" + main + end << false;
        // Extracting "dir/a" has already created "dir", so a later entry for that directory must
        // be accepted, unlike a second entry for the same file.
        QTest::newRow("directory made as a parent before") << magic + main + rawEntry(1, "dir/a", "x")
                                                                + rawEntry(4, "dir", "") + end
                                                          << true;
        QTest::newRow("file under a file") << magic + main + rawEntry(1, "a", "x") + rawEntry(1, "a/b", "x") + end
                                           << false;
        QTest::newRow("same path twice") << magic + main + rawEntry(1, "a", "x") + rawEntry(1, "a", "x") + end
                                         << false;
        QTest::newRow("same path as directory and file")
            << magic + main + rawEntry(4, "a", "") + rawEntry(1, "a", "x") + end << false;
        // Extraction puts nothing on disk for a link, as links() checks, so this clash cannot be
        // noticed by finding an existing file. The paths of links have to be remembered as well.
        QTest::newRow("same path as link and file")
            << magic + main + rawEntry(3, "a", ".") + rawEntry(1, "a", "x") + end << false;
        // These four rows are sound streams whose only flaw is the program: absent, a plain file,
        // a directory, or a link to an executable that is itself in the package.
        QTest::newRow("program missing") << magic + rawEntry(1, "Other", "x") + end << false;
        QTest::newRow("program not executable") << magic + rawEntry(1, "Velmor", "x") + end << false;
        QTest::newRow("program is a directory") << magic + rawEntry(4, "Velmor", "") + end << false;
        QTest::newRow("program is a link") << magic + rawEntry(2, "bin/real", "x") + rawEntry(3, "Velmor", "bin/real")
                                                  + end
                                           << false;
    }

    void streamRows()
    {
        // For the other rows the null string lets extract() compute the matching digest, so a
        // refusal there comes from the stream and not from the digest.
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        // Checked against the digest of the sound part, so only the stream rule can refuse it.
        const bool digestOfRest = QByteArray(QTest::currentDataTag()).endsWith("digest of the rest");
        QCOMPARE(extract(bytes, {}, digestOfRest ? sha256Of(bytes.chopped(1)) : QString()), accepted);
    }

    void wrongDigest()
    {
        const QByteArray valid = packageOf({mainEntry});
        // The expected digest is compared as lowercase hex; the same value in capitals is refused.
        QVERIFY(!extract(valid, {}, sha256Of(valid).toUpper()));
        QVERIFY(!extract(valid, {}, sha256Of(valid + "x")));
        QVERIFY(extract(valid, {}, sha256Of(valid)));
    }

    void pathRules_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("nested") << QByteArray("bin/lib/app.dll") << true;
        QTest::newRow("chinese") << QByteArray("文档/说明.txt") << true;
        QTest::newRow("hidden") << QByteArray(".config") << true;
        QTest::newRow("leading slash") << QByteArray("/etc/x") << false;
        QTest::newRow("trailing slash") << QByteArray("dir/") << false;
        QTest::newRow("doubled slash") << QByteArray("a//b") << false;
        QTest::newRow("dot") << QByteArray("a/./b") << false;
        // From the target, "a" goes down one, the first ".." returns and the second leaves it, so
        // "b" would land beside the target. That is the place pathRules() looks at.
        QTest::newRow("dot dot") << QByteArray("a/../../b") << false;
        QTest::newRow("only dot dot") << QByteArray("..") << false;
        // Windows drops dots and blanks at the end of a name, so "a." and "a" would be the same
        // folder there. The rule covers each component, not just the last.
        QTest::newRow("ends with dot") << QByteArray("a./b") << false;
        QTest::newRow("ends with blank") << QByteArray("a /b") << false;
        QTest::newRow("backslash") << QByteArray("a\\b") << false;
        QTest::newRow("colon") << QByteArray("C:x") << false;
        QTest::newRow("stream") << QByteArray("a:stream") << false;
        // The explicit length is needed, as the constructor would otherwise stop at the NUL and
        // store just "a".
        QTest::newRow("nul") << QByteArray("a\0b", 3) << false;
        // Windows reserves these device names in any letter case and whatever extension follows.
        // What counts is the part before the first dot, so "nul.tar.gz" is refused as "nul", and a
        // folder called "aux" is refused too.
        QTest::newRow("CON") << QByteArray("CON") << false;
        QTest::newRow("con.txt") << QByteArray("dir/con.txt") << false;
        QTest::newRow("Com1.log") << QByteArray("Com1.log") << false;
        QTest::newRow("lpt9") << QByteArray("lpt9") << false;
        QTest::newRow("nul.tar.gz") << QByteArray("nul.tar.gz") << false;
        QTest::newRow("aux in a folder") << QByteArray("aux/x") << false;
        // Near misses that must stay allowed: the reserved port names take one digit from 1 to 9,
        // so "com0" and "lpt10" are ordinary, and so are longer names that merely begin with a
        // device name.
        QTest::newRow("com0") << QByteArray("com0") << true;
        QTest::newRow("console") << QByteArray("console") << true;
        QTest::newRow("aux_files") << QByteArray("aux_files") << true;
        QTest::newRow("lpt10") << QByteArray("lpt10") << true;
        QTest::newRow("invalid utf-8") << QByteArray("a\xff") << false;
        // A lax decoder turns C0 AF into 2F, a slash, so the path would gain a separator after it
        // had been checked as bytes.
        QTest::newRow("overlong utf-8") << QByteArray("a\xc0\xaf") << false;
        // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow on
        // its own.
        QTest::newRow("encoded surrogate") << QByteArray("a\xed\xa0\x80") << false;
    }

    void pathRules()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, accepted);
        // The tested path comes before the program, which is always sound, so the result depends
        // on the path alone.
        const QString target = fresh("paths");
        QCOMPARE(extract(QByteArray("VLUPDATE1\n") + rawEntry(1, path, "x") + rawEntry(2, "Velmor", "p")
                             + QByteArray(11, '\0'),
                         target),
                 accepted);
        // Nothing lands outside the target.
        QVERIFY(!QFileInfo::exists(QFileInfo(target).absolutePath() + "/b"));
    }

    // Files are created new-only: what is already on disk is never replaced.
    void existingFileIsNotReplaced()
    {
        const QString target = fresh("existing");
        QVERIFY(writeRaw(target + "/notes.txt", "mine"));
        QVERIFY(!extract(packageOf({{ReleaseTool::File, "notes.txt", "theirs"}, mainEntry}), target));
        // Refusal is not enough; the content must be untouched too, which rules out truncating the
        // file before noticing it.
        QCOMPARE(readAll(target + "/notes.txt"), QByteArray("mine"));
    }

    void permissions()
    {
        const QString target = fresh("modes");
        QVERIFY(extract(packageOf({mainEntry, {ReleaseTool::File, "plain", "x"}, {ReleaseTool::Executable, "tool", "x"}}),
                        target));
        // All three execute bits must be set, for owner, group and others; the plain file must
        // have none of them.
        QCOMPARE(modeOf(target + "/tool") & 0111, 0111);
        QCOMPARE(modeOf(target + "/Velmor") & 0111, 0111);
        QCOMPARE(modeOf(target + "/plain") & 0111, 0);
        QCOMPARE(readAll(target + "/tool"), QByteArray("x"));
    }

    void links_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("sibling") << QByteArray("lib/current") << QByteArray("libapp.so.1") << true;
        // Targets are resolved from the link's own folder. From "lib", at depth 1, ".." leads to
        // 0, "bin" to 1, "." changes nothing and "app" leads to 2, so the path stays inside.
        QTest::newRow("up and down inside") << QByteArray("lib/current") << QByteArray("../bin/./app") << true;
        // Depth 0, the install folder itself, is still inside.
        QTest::newRow("the folder itself") << QByteArray("lib/root") << QByteArray("..") << true;
        QTest::newRow("chinese target") << QByteArray("doc") << QByteArray("文档") << true;
        QTest::newRow("escapes") << QByteArray("lib/up") << QByteArray("../../etc/passwd") << false;
        // The link sits at depth 0, so ".." leads to -1 although "x/y" brings the sum back to 1.
        // The depth must be checked after every step, not just at the end.
        QTest::newRow("escapes and returns") << QByteArray("up") << QByteArray("../x/y") << false;
        QTest::newRow("absolute") << QByteArray("abs") << QByteArray("/etc/passwd") << false;
        QTest::newRow("nul") << QByteArray("nul-target") << QByteArray("a\0b", 3) << false;
        QTest::newRow("invalid utf-8") << QByteArray("bad") << QByteArray("a\xff") << false;
        QTest::newRow("empty target") << QByteArray("empty") << QByteArray() << false;
        QTest::newRow("2048 bytes") << QByteArray("long") << QByteArray(2048, 'a') << true;
        QTest::newRow("2049 bytes") << QByteArray("long") << QByteArray(2049, 'a') << false;
    }

    // A link's target is read as its content, checked, and the entries after it still follow.
    void links()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, target);
        QFETCH(bool, accepted);
        const QString folder = fresh("links");
        const QByteArray package = QByteArray("VLUPDATE1\n") + rawEntry(3, path, target)
                                   + rawEntry(1, "after.txt", "after") + rawEntry(2, "Velmor", "p")
                                   + QByteArray(11, '\0');
        QCOMPARE(extract(package, folder), accepted);
        // Both checks are needed: exists() follows links and is false for one whose target is
        // missing, while isSymLink() would overlook a plain file. An accepted link is checked and
        // skipped, not created.
        QVERIFY(!QFileInfo(folder + "/" + QString::fromUtf8(path)).isSymLink());
        QVERIFY(!QFileInfo::exists(folder + "/" + QString::fromUtf8(path)));
        if (accepted)
            QCOMPARE(readAll(folder + "/after.txt"), QByteArray("after"));
    }

    // 100,000 entries (links, which touch no disk) are the most a package holds.
    void entryLimit()
    {
        // The loop runs from 1 to 99,999 and the program in the tail makes 100,000; the terminator
        // does not count. "one-more" brings it to 100,001. Each link has its own name so that no
        // refusal can come from a repeated path.
        QByteArray entries;
        for (int i = 1; i < 100000; ++i)
            entries += rawEntry(3, "l" + QByteArray::number(i), ".");
        const QByteArray tail = rawEntry(2, "Velmor", "p") + QByteArray(11, '\0');
        QVERIFY(extract("VLUPDATE1\n" + entries + tail));
        QVERIFY(!extract("VLUPDATE1\n" + entries + rawEntry(3, "one-more", ".") + tail));
    }

    // The tool's digest of what it wrote equals the digest of what extraction left on disk.
    void treeOfExtraction()
    {
        QString tree;
        const QByteArray package = packageOf({mainEntry,
                                              {ReleaseTool::File, "lib/deep/libapp.so", "binary"},
                                              {ReleaseTool::Directory, "plugins/empty", ""},
                                              {ReleaseTool::File, "文档/说明.txt", "文字"},
                                              {ReleaseTool::File, "lib/.DS_Store", "finder"},
                                              {ReleaseTool::File, "desktop.ini", "shell"},
                                              {ReleaseTool::File, "Desktop.ini", "counted"},
                                              {ReleaseTool::Link, "lib/current", "deep/libapp.so"},
                                              {ReleaseTool::Executable, "bin/helper", "#!/bin/sh\n"}},
                                             &tree);
        const QString target = fresh("tree");
        QVERIFY(extract(package, target));
        // This holds although the link was never created, so links add nothing to the tree digest.
        QVERIFY(verifyInstallTree(target, tree));
        QVERIFY(!verifyInstallTree(target, tree.toUpper()));

        // Changes after staging are caught.
        QVERIFY(writeRaw(target + "/lib/deep/libapp.so", "binarY"));
        // The changed file has the same length, so only a digest over its content can tell.
        QVERIFY(!verifyInstallTree(target, tree));
        QVERIFY(writeRaw(target + "/lib/deep/libapp.so", "binary"));
        QVERIFY(verifyInstallTree(target, tree));
        QVERIFY(writeRaw(target + "/plugins/empty/new", ""));
        // An empty file still counts through its path, and so does the empty directory added next.
        QVERIFY(!verifyInstallTree(target, tree));
        QVERIFY(QFile::remove(target + "/plugins/empty/new"));
        QVERIFY(QDir(target).mkdir("plugins/extra"));
        QVERIFY(!verifyInstallTree(target, tree));
        QVERIFY(QDir(target).rmdir("plugins/extra"));
        // Only the exact lowercase "desktop.ini" is left out, so the loss of this one must be
        // noticed.
        QVERIFY(QFile::remove(target + "/Desktop.ini"));
        QVERIFY(!verifyInstallTree(target, tree));
        QVERIFY(writeRaw(target + "/Desktop.ini", "counted"));
        QVERIFY(verifyInstallTree(target, tree));

        // Finder and shell files are left out wherever they appear.
        QVERIFY(writeRaw(target + "/plugins/.DS_Store", "anything"));
        QVERIFY(writeRaw(target + "/文档/desktop.ini", "anything"));
        QVERIFY(verifyInstallTree(target, tree));

        // A link or a special file makes the version unstartable.
        QVERIFY(QFile::link("Velmor", target + "/lib/alias"));
        // The link's text is relative to "lib", which holds no "Velmor", so it points nowhere. It
        // has to be recognised as a link without being followed.
        QVERIFY(!verifyInstallTree(target, tree));
        QVERIFY(QFile::remove(target + "/lib/alias"));
        // Opening a pipe for reading normally blocks until a writer appears, and none does here,
        // so the check has to go by file type before reading.
        QCOMPARE(::mkfifo(QFile::encodeName(target + "/pipe").constData(), 0600), 0);
        QVERIFY(!verifyInstallTree(target, tree));
        QVERIFY(QFile::remove(target + "/pipe"));
        QVERIFY(verifyInstallTree(target, tree));
    }

    // The digest as written out by hand: keys in byte order, each with NUL and 33 value bytes.
    void treeDigestByHand()
    {
        const QString folder = fresh("byhand");
        // These names make the order matter: "B" (42) precedes "a" (61), "." (2E) precedes "/"
        // (2F), and "ä" starts with C3. Whole paths are sorted, so "a.b" falls between "a" and
        // "a/b", where a walk folder by folder would put it elsewhere.
        QVERIFY(writeRaw(folder + "/a.b", "1"));
        QVERIFY(QDir(folder).mkpath("a/b"));
        QVERIFY(writeRaw(folder + "/B", "2"));
        QVERIFY(writeRaw(folder + "/ä", "3"));
        const auto sha = [](const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); };
        // The 33 value bytes are one for the type and 32 of SHA-256. A directory has no content,
        // so it carries the hash of nothing.
        const QByteArray directory = '\x04' + sha({});
        const QByteArray input = "B" + QByteArray(1, '\0') + '\x01' + sha("2")    //
                                 + "a" + QByteArray(1, '\0') + directory           //
                                 + "a.b" + QByteArray(1, '\0') + '\x01' + sha("1") //
                                 + "a/b" + QByteArray(1, '\0') + directory         //
                                 + "ä" + QByteArray(1, '\0') + '\x01' + sha("3");
        QVERIFY(verifyInstallTree(folder, QString::fromLatin1(sha(input).toHex())));
    }

    void emptyAndExecutableTrees()
    {
        const QString empty = fresh("empty");
        // The folder itself adds no key, so an empty one is a digest over no input. A missing
        // folder would also yield no keys, yet it must be refused rather than pass as empty.
        QVERIFY(verifyInstallTree(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        QVERIFY(!verifyInstallTree(empty + "/missing",
                                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

        QString tree;
        // Only the tree is wanted here. The package is not extracted, so it can do without the
        // program.
        packageOf({{ReleaseTool::File, "bin/run", "same"}}, &tree);
        const QString plain = fresh("plain");
        const QString executable = fresh("executable");
        QVERIFY(QDir(plain).mkdir("bin") && QDir(executable).mkdir("bin"));
        QVERIFY(writeRaw(plain + "/bin/run", "same") && writeRaw(executable + "/bin/run", "same"));
        QVERIFY(QFile::setPermissions(executable + "/bin/run", QFile::permissions(executable + "/bin/run")
                                                                   | QFile::ExeOwner | QFile::ExeGroup
                                                                   | QFile::ExeOther));
        // One tree matches both folders: execute permission is not part of the digest, so
        // verification does not notice a change to it.
        QVERIFY(verifyInstallTree(plain, tree));
        QVERIFY(verifyInstallTree(executable, tree));
    }
};

// Supplies a main() with a core application and no GUI, so the tests need no display. The class is
// declared in a .cpp file, so its generated meta-object code has to be included after it.
QTEST_GUILESS_MAIN(UpdatePackageTest)
#include "tst_updatepackage.moc"
