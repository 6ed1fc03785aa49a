/*
 * Exercises the update store inside the test process, from a signed release to a launch path. The
 * release helper writes manifest and package into a numbered folder, stage() passes them to
 * stageUpdatePackage, and a success puts the files under versions and a pending record into
 * state.json. The cases then read state and folders back, or check that a refusal left both alone.
 * Staging returns an empty string on success and a message otherwise. The data location must be
 * set before the store is first asked for, and the store is removed before each case.
 */
#include "support/releasetool.h"
#include "support/testhelpers.h"
#include "updater/releasemanifest.h"
#include "updater/updatepackage.h"
#include "updater/updatestore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cstdio>

using ReleaseTool::Release;

namespace {

// One text serves several refusals: a version at or below the running build, a version already
// pending, and the highest release while it is held.
const QString notNewer = QStringLiteral("当前或待安装版本已是最新");
const QString incomplete = QStringLiteral("更新包下载不完整");
const QString integrity = QStringLiteral("更新包完整性或文件写入校验失败");
const QString cannotSave = QStringLiteral("无法保存待安装版本");
const QString busy = QStringLiteral("另一项更新正在进行");

// The path is worked out on each call because it depends on XDG_DATA_HOME, which is not set until
// initTestCase().
QString statePath()
{
    return updateStoreDir() + "/state.json";
}

// Hidden folders are included so that an extraction left under .incoming- shows up, and links to
// folders count as folders. A missing versions folder gives an empty list, which the refusal cases
// rely on.
QStringList versionFolders()
{
    return QDir(updateStoreDir() + "/versions").entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                                                         QDir::Name);
}

QJsonObject recordOf(const Release& release)
{
    QJsonObject record = release.manifest;
    record.insert("attestation", QString::fromLatin1(release.signedManifest.toBase64()));
    return record;
}

QJsonObject versionOnly(int version)
{
    return QJsonObject{{"version", version}};
}

// Runs in a second process of this program: takes the lock, says so, and keeps it until its input closes.
int holdInstallLock(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLockFile lock(QString::fromLocal8Bit(argv[2]));
    // With 0, an existing lock file is never taken over merely because of its age.
    lock.setStaleLockTime(0);
    // Leaving without a line on standard output makes the waiting test fail instead of going on
    // while no lock is held.
    if (!lock.tryLock(0))
        return 3;
    std::fputs("locked\n", stdout);
    // Standard output is buffered in full when it is a pipe, so without the flush the line would
    // not reach the parent while this process waits for input.
    std::fflush(stdout);
    char buffer[64];
    // The read returns 0 once the parent closes its end. The lock is then released by the
    // destructor of QLockFile as the function returns.
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}

} // namespace

class UpdateStoreTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_data;
    QTemporaryDir m_releases;
    int m_count = 0;

    Release release(int version, const QList<ReleaseTool::Entry>& extra = {},
                    const std::function<void(QJsonObject&)>& edit = {})
    {
        return ReleaseTool::writeRelease(m_releases.filePath(QString::number(++m_count)), version, extra, edit);
    }

    QString stage(const Release& release) { return stageUpdatePackage(release.signedManifest, release.packagePath); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_data.isValid() && m_releases.isValid());
        // This has to come before init() first runs: the recursive removal there would otherwise
        // act on the data location of whoever runs the tests. The organization and application
        // names supply the two Velmor parts of the path.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        QCoreApplication::setOrganizationName("Velmor");
        QCoreApplication::setApplicationName("Velmor");
    }

    void init() { QDir(updateStoreDir()).removeRecursively(); }

    void layout()
    {
        QCOMPARE(updateStoreDir(), m_data.path() + "/Velmor/Velmor/desktop-updates");
        // The folder name joins version and digest, so two packages with the same version but
        // different contents get separate folders.
        const QJsonObject manifest{{"version", 10401}, {"sha256", QString(64, 'a')}};
        QCOMPARE(versionDir(manifest), updateStoreDir() + "/versions/10401-" + QString(64, 'a'));
    }

    void stateFile()
    {
        QCOMPARE(readUpdateState(), QJsonObject());
        const QJsonObject state{{"highest", 10402}, {"held", true}, {"lastFailure", "失败"}};
        // Writing does not create the store folder. That is why the other cases call mkpath before
        // writeUpdateState.
        QVERIFY(!writeUpdateState(state));
        QVERIFY(!QFileInfo::exists(updateStoreDir()));

        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeUpdateState(state));
        QCOMPARE(readAll(statePath()), QJsonDocument(state).toJson(QJsonDocument::Compact));
        QCOMPARE(readUpdateState(), state);
        // umask() can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(modeOf(statePath()), static_cast<int>(0666 & ~mask));
        QCOMPARE(QDir(updateStoreDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"state.json"});
    }

    void unusableStateReadsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("usable");
        const QByteArray object = R"({"highest":10402})";
        // The object takes 17 bytes, so this row adds 65,519 spaces and the next one 65,520.
        // Trailing spaces are valid JSON, which leaves the size as the only difference between a
        // usable and an unusable file.
        QTest::newRow("65,536 bytes") << object + QByteArray(65536 - object.size(), ' ') << true;
        QTest::newRow("65,537 bytes") << object + QByteArray(65537 - object.size(), ' ') << false;
        QTest::newRow("not JSON") << QByteArray("{\"highest\":") << false;
        QTest::newRow("array") << QByteArray("[1]") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void unusableStateReadsEmpty()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, usable);
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeRaw(statePath(), content));
        const QJsonObject expected = usable ? QJsonObject{{"highest", 10402}} : QJsonObject();
        QCOMPARE(readUpdateState(), expected);
    }

    // Rows for the version rules. A candidate must be above the running build, the active version
    // and the pending one. Against "highest", equality is enough if the digest matches: with
    // highest at 10405, the same package passes, another 10405 and a 10404 fail, and 10406 passes
    // with a different digest. Setting "held" closes only the equal case.
    void candidates_data()
    {
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<bool>("candidate");
        const QString digest(64, 'd');
        const QString other(64, 'e');
        const QJsonObject highest{{"highest", 10405}, {"highestDigest", digest}};
        QJsonObject held = highest;
        held.insert("held", true);

        QTest::newRow("empty store, next build") << QJsonObject{} << 10401 << digest << true;
        QTest::newRow("empty store, this build") << QJsonObject{} << 10400 << digest << false;
        QTest::newRow("empty store, older build") << QJsonObject{} << 10399 << digest << false;
        QTest::newRow("same as active") << QJsonObject{{"active", versionOnly(10402)}} << 10402 << digest << false;
        QTest::newRow("above active") << QJsonObject{{"active", versionOnly(10402)}} << 10403 << digest << true;
        QTest::newRow("same as pending") << QJsonObject{{"pending", versionOnly(10402)}} << 10402 << digest << false;
        QTest::newRow("below pending") << QJsonObject{{"pending", versionOnly(10402)}} << 10401 << digest << false;
        QTest::newRow("above pending") << QJsonObject{{"pending", versionOnly(10402)}} << 10403 << digest << true;
        QTest::newRow("highest, same digest") << highest << 10405 << digest << true;
        QTest::newRow("highest, other digest") << highest << 10405 << other << false;
        QTest::newRow("below highest") << highest << 10404 << digest << false;
        QTest::newRow("above highest") << highest << 10406 << other << true;
        QTest::newRow("held highest, same digest") << held << 10405 << digest << false;
        QTest::newRow("held, above highest") << held << 10406 << other << true;
    }

    void candidates()
    {
        QFETCH(QJsonObject, state);
        QFETCH(int, version);
        QFETCH(QString, sha256);
        QFETCH(bool, candidate);
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeUpdateState(state));
        QCOMPARE(isUpdateCandidate(QJsonObject{{"version", version}, {"sha256", sha256}}), candidate);
    }

    // Staging records the release as pending and leaves everything else in the state as it was.
    void staging()
    {
        QVERIFY(QDir().mkpath(updateStoreDir()));
        // 10401 is above the highest version 10300, so "held" does not stop it here. Afterwards
        // "highest" must still be 10300: staging adds the pending record and does not raise it.
        const QJsonObject before{{"highest", 10300}, {"held", true}, {"lastFailure", "上次失败"}, {"previous", QJsonObject{}}};
        QVERIFY(writeUpdateState(before));

        const Release first = release(10401, {{ReleaseTool::File, "lib/libapp.so", "library"}});
        QCOMPARE(stage(first), QString());
        QJsonObject expected = before;
        expected.insert("pending", recordOf(first));
        QCOMPARE(readUpdateState(), expected);

        const QString folder = versionDir(first.manifest);
        QCOMPARE(versionFolders(), QStringList{QFileInfo(folder).fileName()});
        QCOMPARE(readAll(folder + "/lib/libapp.so"), QByteArray("library"));
        QVERIFY(verifyInstallTree(folder, first.manifest.value("tree").toString()));
        QCOMPARE(verifiedLaunchPath(recordOf(first)), folder + "/Velmor");
        QVERIFY(QFileInfo(folder + "/Velmor").isExecutable());

        // The pending release and older ones are not staged again; a newer one replaces it.
        QCOMPARE(stage(first), notNewer);
        QCOMPARE(stage(release(10401)), notNewer);
        const Release second = release(10402);
        QCOMPARE(stage(second), QString());
        QCOMPARE(readUpdateState().value("pending").toObject(), recordOf(second));
        QCOMPARE(versionFolders().size(), 2);

        // The replaced version's folder stays until the next pruning.
        pruneVersions(readUpdateState());
        QCOMPARE(versionFolders(), QStringList{QFileInfo(versionDir(second.manifest)).fileName()});
    }

    // After a restore the highest build is held back, while a higher build still comes in.
    void heldRelease()
    {
        const Release highest = release(10403);
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeUpdateState(QJsonObject{{"highest", 10403},
                                             {"highestDigest", highest.manifest.value("sha256")},
                                             {"held", true}}));
        QCOMPARE(stage(highest), notNewer);
        QCOMPARE(stage(release(10404)), QString());

        // This replaces the whole state, dropping the pending 10404 along with "held". If 10404
        // were still pending, 10403 would be refused as older.
        QVERIFY(writeUpdateState(QJsonObject{{"highest", 10403}, {"highestDigest", highest.manifest.value("sha256")}}));
        QCOMPARE(stage(highest), QString());
    }

    // A release whose trial failed leaves its folder behind; staging it again starts from a clean extraction.
    void restagingReplacesTheFolder()
    {
        const Release next = release(10401);
        QCOMPARE(stage(next), QString());
        // With the pending record in place the same version would be refused as not newer.
        QJsonObject state = readUpdateState();
        state.remove("pending");
        state.insert("failedDigest", next.manifest.value("sha256"));
        QVERIFY(writeUpdateState(state));
        const QString folder = versionDir(next.manifest);
        // One file is changed and one added, since unpacking over the old folder could repair the
        // first but would leave the second.
        QVERIFY(writeRaw(folder + "/Velmor", "changed"));
        QVERIFY(writeRaw(folder + "/extra", "left over"));

        QCOMPARE(stage(next), QString());
        QVERIFY(!QFileInfo::exists(folder + "/extra"));
        QVERIFY(verifyInstallTree(folder, next.manifest.value("tree").toString()));
        QCOMPARE(readUpdateState().value("failedDigest"), next.manifest.value("sha256"));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("expected");
        // A length that is off by one either way and a missing file end in the same message.
        QTest::newRow("package one byte short") << "short" << incomplete;
        QTest::newRow("package one byte long") << "long" << incomplete;
        QTest::newRow("package missing") << "missing" << incomplete;
        QTest::newRow("package altered") << "altered" << integrity;
        QTest::newRow("signature") << "signature" << QStringLiteral("发行签名无效");
        QTest::newRow("not newer") << "old" << notNewer;
    }

    // A refused staging changes nothing in the state and leaves no folder behind.
    void refusals()
    {
        QFETCH(QString, damage);
        QFETCH(QString, expected);
        const Release good = release(damage == "old" ? 10400 : 10401);
        QByteArray signedManifest = good.signedManifest;
        const QByteArray package = readAll(good.packagePath);
        if (damage == "short")
            QVERIFY(writeRaw(good.packagePath, package.chopped(1)));
        else if (damage == "long")
            QVERIFY(writeRaw(good.packagePath, package + "x"));
        else if (damage == "missing")
            QVERIFY(QFile::remove(good.packagePath));
        else if (damage == "altered")
            QVERIFY(writeRaw(good.packagePath, flipped(package, package.size() - 12)));
        else if (damage == "signature")
            signedManifest.replace("\"signature\":\"", "\"signature\":\"AAAA");

        QVERIFY(QDir().mkpath(updateStoreDir()));
        const QJsonObject state{{"highest", 10300}};
        QVERIFY(writeUpdateState(state));
        const QByteArray before = readAll(statePath());
        QCOMPARE(stageUpdatePackage(signedManifest, good.packagePath), expected);
        QCOMPARE(readAll(statePath()), before);
        QVERIFY(versionFolders().isEmpty());
    }

    void storeCannotBeCreated()
    {
        // Only the parent is made. A plain file then takes the store's own name, which stops the
        // folder from being created whatever the user's permissions are.
        QVERIFY(QDir().mkpath(QFileInfo(updateStoreDir()).absolutePath()));
        QVERIFY(writeRaw(updateStoreDir(), "a file in the way"));
        QCOMPARE(stage(release(10401)), QStringLiteral("无法创建更新目录"));
        // init() would not clear this away, as QDir::removeRecursively does nothing for a path
        // that is not a folder.
        QVERIFY(QFile::remove(updateStoreDir()));
    }

    void leftoverExtractionIsRemoved()
    {
        const QString leftover = updateStoreDir() + "/versions/.incoming-AbC123";
        QVERIFY(QDir().mkpath(leftover + "/lib"));
        QVERIFY(writeRaw(leftover + "/lib/half", "half written"));
        const Release next = release(10401);
        QCOMPARE(stage(next), QString());
        QCOMPARE(versionFolders(), QStringList{QFileInfo(versionDir(next.manifest)).fileName()});
    }

    void lockHeldByAnotherProcess()
    {
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QProcess holder;
        // Starts this same program; main() sees the switch and holds the lock instead of running
        // tests. The path names the lock file that staging itself takes.
        holder.start(QCoreApplication::applicationFilePath(),
                     {"--hold-install-lock", updateStoreDir() + "/install.lock"});
        QVERIFY(holder.waitForStarted());
        // Output can arrive in pieces, so the loop waits for a whole line, up to 30 seconds for
        // each piece. Staging before that line could win the lock.
        while (!holder.canReadLine())
            QVERIFY2(holder.waitForReadyRead(30000), "the lock holder did not answer");
        QCOMPARE(holder.readLine(), QByteArray("locked\n"));

        const Release next = release(10401);
        QCOMPARE(stage(next), busy);
        QCOMPARE(readUpdateState(), QJsonObject());
        QVERIFY(versionFolders().isEmpty());

        // End of input lets the holder finish and give up the lock. The same release is then
        // accepted, so the lock was the only obstacle.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
        QCOMPARE(stage(next), QString());
    }

    // An unusable state would lose "highest", "held" and "active" when written back.
    void unusableStateIsKept_data()
    {
        QTest::addColumn<QByteArray>("content");
        QJsonObject state{{"highest", 10450}, {"held", true}, {"padding", QString(70000, 'x')}};
        QTest::newRow("oversized") << QJsonDocument(state).toJson(QJsonDocument::Compact);
        QTest::newRow("not JSON") << QByteArray(R"({"highest":10450,)");
        QTest::newRow("array") << QByteArray(R"([{"highest":10450}])");
    }

    void unusableStateIsKept()
    {
        QFETCH(QByteArray, content);
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeRaw(statePath(), content));
        // Taken as empty, the state would let 10401 in although the file names 10450. The answer
        // is therefore that the state cannot be saved, not that the release is too old.
        QCOMPARE(stage(release(10401)), cannotSave);
        QCOMPARE(readAll(statePath()), content);
        QVERIFY(versionFolders().isEmpty());
        // The status and the hand-over still read it as empty.
        QCOMPARE(updateStatusJson(), QStringLiteral(R"({"active":0,"build":10400,"pending":0,"previous":0})"));
    }

    void localInstall()
    {
        QCOMPARE(installLocalUpdate(m_releases.filePath("absent.json")), QStringLiteral("无法读取发行清单"));
        QCOMPARE(installLocalUpdate(QString()), QStringLiteral("无法读取发行清单"));
        QCOMPARE(installLocalUpdate(m_releases.path()), QStringLiteral("无法读取发行清单"));

        const Release next = release(10401);
        QVERIFY(writeRaw(next.directory + "/large.json", next.signedManifest + QByteArray(65537, ' ')));
        QCOMPARE(installLocalUpdate(next.directory + "/large.json"), QStringLiteral("更新清单过大"));

        // The package is found beside the manifest, whatever the working folder.
        QCOMPARE(installLocalUpdate(next.manifestPath), QString());
        QCOMPARE(readUpdateState().value("pending").toObject(), recordOf(next));
    }

    void launchPaths()
    {
        // A launch path is given only if the record agrees with its attestation; otherwise the
        // result is an empty string. The variants below change one field, add one and remove the
        // attestation itself.
        const Release next = release(10401);
        QCOMPARE(stage(next), QString());
        const QJsonObject record = recordOf(next);
        QCOMPARE(verifiedLaunchPath(record), versionDir(next.manifest) + "/Velmor");

        // Characters outside the alphabet in the attestation are skipped.
        QJsonObject wrapped = record;
        QString attestation = record.value("attestation").toString();
        attestation.insert(40, "\n");
        wrapped.insert("attestation", attestation);
        QCOMPARE(verifiedLaunchPath(wrapped), versionDir(next.manifest) + "/Velmor");

        QJsonObject edited = record;
        edited.insert("tree", QString(64, '0'));
        QCOMPARE(verifiedLaunchPath(edited), QString());
        QJsonObject added = record;
        // An extra field is enough for a refusal, so the record has to equal the attested manifest
        // and not merely contain it.
        added.insert("channel", "beta");
        QCOMPARE(verifiedLaunchPath(added), QString());
        QJsonObject unsigned_ = record;
        unsigned_.remove("attestation");
        QCOMPARE(verifiedLaunchPath(unsigned_), QString());

        // A release no newer than this build, or one this system no longer meets, is never started.
        const Release old = release(10400);
        QCOMPARE(verifiedLaunchPath(recordOf(old)), QString());
        const Release demanding = release(10405, {}, [](QJsonObject& manifest) { manifest.insert("minOS", "9999"); });
        QCOMPARE(verifiedLaunchPath(recordOf(demanding)), QString());
    }

    // An edited "tree" no longer equals the attestation: the version cannot start and pruning removes it.
    void pruning()
    {
        const Release active = release(10401);
        const Release pending = release(10402);
        QCOMPARE(stage(active), QString());
        QJsonObject state = readUpdateState();
        // take() removes the pending record and returns it, so the line moves 10401 from pending
        // to active. 10402 can then be staged beside it.
        state.insert("active", state.take("pending"));
        QVERIFY(writeUpdateState(state));
        QCOMPARE(stage(pending), QString());

        state = readUpdateState();
        QJsonObject edited = state.value("pending").toObject();
        edited.insert("tree", QString(64, '0'));
        state.insert("pending", edited);
        QVERIFY(writeUpdateState(state));
        QCOMPARE(verifiedLaunchPath(readUpdateState().value("pending").toObject()), QString());

        const QString versions = updateStoreDir() + "/versions";
        // Two folders that no record names, one plain file and one link: pruning removes the
        // folders and leaves the other two.
        QVERIFY(QDir().mkpath(versions + "/.incoming-x1y2z3"));
        QVERIFY(QDir().mkpath(versions + "/10399-stray"));
        QVERIFY(writeRaw(versions + "/notes.txt", "kept"));
        const QString outside = m_releases.filePath("outside");
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeRaw(outside + "/precious", "kept"));
        // If pruning followed the link, it would delete "precious" outside the store.
        QVERIFY(QFile::link(outside, versions + "/link"));

        pruneVersions(readUpdateState());
        QCOMPARE(versionFolders(), (QStringList{QFileInfo(versionDir(active.manifest)).fileName(), "link"}));
        QCOMPARE(readAll(versions + "/notes.txt"), QByteArray("kept"));
        QCOMPARE(readAll(outside + "/precious"), QByteArray("kept"));
    }

    void status()
    {
        QCOMPARE(updateStatusJson(), QStringLiteral(R"({"active":0,"build":10400,"pending":0,"previous":0})"));
        QCOMPARE(stage(release(10401)), QString());
        QCOMPARE(updateStatusJson(), QStringLiteral(R"({"active":0,"build":10400,"pending":10401,"previous":0})"));

        QJsonObject state = readUpdateState();
        state.insert("active", state.take("pending"));
        // An empty record is reported as 0, like an absent one. The failure text appears only in
        // this last output, because the state did not have it before.
        state.insert("previous", QJsonObject{});
        state.insert("lastFailure", "已安装的新版无法启动，已恢复可用版本");
        QVERIFY(writeUpdateState(state));
        QCOMPARE(updateStatusJson(),
                 QStringLiteral(R"({"active":10401,"build":10400,"lastFailure":"已安装的新版无法启动，已恢复可用版本","pending":0,"previous":0})"));
    }
};

int main(int argc, char** argv)
{
    // Checked before the application object exists, since holdInstallLock() creates one itself and
    // a process may have only one. The argument count guarantees that argv[2] is there.
    if (argc == 3 && qstrcmp(argv[1], "--hold-install-lock") == 0)
        return holdInstallLock(argc, argv);
    QCoreApplication app(argc, argv);
    UpdateStoreTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatestore.moc"
