/*
 * Runs startStagedVersion() against an update store in temporary folders and checks what the
 * hand-over leaves behind. A test builds signed releases from shell scripts or real builds, puts
 * them into the store by install() or by staging, writes a state, starts the hand-over and
 * compares the state, the version folders and the recorded runs. The scripts act as observers:
 * their lines in "runs" and "late.pid" show which version was started, with which argument and in
 * what order. initTestCase() redirects the data folder before the store is first used, and init()
 * gives each test and data row an empty store and fresh waiting times.
 */
#include "support/releasetool.h"
#include "support/testhelpers.h"
#include "updater/releasemanifest.h"
#include "updater/startuphandover.h"
#include "updater/updatepackage.h"
#include "updater/updatestore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QScopeGuard>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

// Start-up hand-over: trials of staged versions, roll-back and the ready file,
// with small scripts as misbehaving versions and real builds of the program.

using ReleaseTool::Entry;
using ReleaseTool::Release;

namespace {

// Expected in "lastFailure" when a pending version fails its trial. The tests compare whole state
// objects, so the wording has to match exactly.
const QString pendingFailed = QStringLiteral("新版启动检查失败，已恢复上次可用版本");
// Expected when the active version had to be given up, even if no previous version could take its
// place.
const QString activeFailed = QStringLiteral("已安装的新版无法启动，已恢复可用版本");

// How a scripted version behaves.
enum class Script { Good, WrongNumber, NotOk, ExitsOne, NeverConfirms };

// Every run appends "<version> <first argument>" to "runs" in the store; a started
// version runs in its own folder, two levels below the store.
QByteArray script(int version, Script kind)
{
    const QByteArray number = QByteArray::number(version);
    // The recorded mode is the first argument, unless --velmor-update-child stands anywhere among
    // the arguments; then that option is recorded. The line is written before the script decides
    // how to behave, so failing versions leave a trace as well.
    QByteArray text = "#!/bin/sh\nmode=\"$1\"\n"
                      "for a in \"$@\"; do [ \"$a\" = --velmor-update-child ] && mode=$a; done\n"
                      "echo \"" + number + " $mode\" >> ../../runs\n";
    // Fails whatever it is asked, so a trial already ends at the release id.
    if (kind == Script::ExitsOne)
        return text + "exit 1\n";
    // Both answers exit with 0. NotOk therefore differs from Good by the printed JSON alone, and
    // WrongNumber by printing 10499 in place of its own number.
    text += "case \"$1\" in\n--velmor-release-id) echo " + (kind == Script::WrongNumber ? QByteArray("10499") : number)
            + "; exit 0;;\n--check-runtime) echo '{\"ok\":" + (kind == Script::NotOk ? "false" : "true") + "}'; exit 0;;\nesac\n";
    // Reached for calls that the case above did not answer, such as the trial start. exec keeps
    // the shell's process id, so the number written from $$ is that of the sleeping process and
    // can be followed with processGone().
    if (kind == Script::NeverConfirms)
        return text + "echo $$ >> ../../late.pid\nexec sleep 600\n";
    // The option may stand at any position; the two arguments after it are the path of the ready
    // file and the token. printf adds no line end, so the file holds exactly the token. A call
    // without the option ends with 2.
    return text + "while [ $# -gt 0 ]; do\n"
                  "  if [ \"$1\" = --velmor-update-child ]; then printf %s \"$3\" > \"$2\"; exit 0; fi\n"
                  "  shift\n"
                  "done\n"
                  "exit 2\n";
}

// Gone, or a zombie nobody reaped yet.
bool processGone(qint64 pid)
{
    // The /proc entry disappears with the process, so an empty read counts as gone.
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    // The program name stands in parentheses and may contain spaces or a ')' itself, so the state
    // letter is looked up from the last ')'. In "12 (a) b) Z 1" it is the character two places
    // further on.
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

// Processes whose working folder lies below this folder.
QList<qint64> processesIn(const QString& folder)
{
    QList<qint64> found;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        // Folders of /proc that are no process, such as "sys", do not convert to a number and are
        // skipped.
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        // For a process whose link may not be read the target is empty, which matches no store
        // folder.
        const QString cwd = QFileInfo("/proc/" + entry + "/cwd").symLinkTarget();
        // The added slash keeps out neighbours with the same beginning: for /v/10 the folder
        // /v/101 does not count.
        if ((cwd == folder || cwd.startsWith(folder + "/")) && !processGone(pid))
            found.append(pid);
    }
    return found;
}

// Sends the signal and returns without waiting, so a process may still be seen for a moment
// afterwards.
void stopProcessesIn(const QString& folder)
{
    for (qint64 pid : processesIn(folder))
        ::kill(pid_t(pid), SIGKILL);
}

// Builds the record expected in the state for an installed or staged release: the manifest's
// fields plus the signed manifest, in Base64, as "attestation".
QJsonObject recordOf(const Release& release)
{
    QJsonObject record = release.manifest;
    record.insert("attestation", QString::fromLatin1(release.signedManifest.toBase64()));
    return record;
}

} // namespace

// The tests share the three temporary folders. init() clears just the store, so release packages
// of earlier tests stay in m_releases until the object is destroyed.
class StartupHandOverTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_data;
    QTemporaryDir m_runtime;
    QTemporaryDir m_releases;
    // Numbers the release folders, so that two releases with equal version numbers, as in the rows
    // of a data-driven test, do not overwrite each other's package.
    int m_count = 0;

    QString store() const { return updateStoreDir(); }
    // The scripts end each entry with a line end; skipping empty parts drops the piece behind the
    // last one.
    QStringList runs() const { return QString::fromUtf8(readAll(store() + "/runs")).split('\n', Qt::SkipEmptyParts); }
    QStringList folders() const
    {
        // Hidden folders are listed too, so a leftover beginning with a dot would fail the
        // comparisons. Sorting by name gives the expected lists a fixed order.
        return QDir(store() + "/versions").entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    static QString folderOf(const Release& release)
    {
        return QFileInfo(versionDir(release.manifest)).fileName();
    }

    // A signed release whose main executable has this content.
    Release release(int version, const QByteArray& executable,
                    const std::function<void(QJsonObject&)>& edit = {})
    {
        Release result;
        result.directory = m_releases.filePath(QString::number(++m_count));
        QDir().mkpath(result.directory);
        const QString fileName = QStringLiteral("velmor-%1.vlu").arg(version);
        result.packagePath = result.directory + "/" + fileName;
        ReleaseTool::PackageWriter package(result.packagePath);
        package.add(Entry{ReleaseTool::Executable, "Velmor", executable});
        package.add(Entry{ReleaseTool::File, "share/notes.txt", "notes " + QByteArray::number(version)});
        // A package that could not be written gives an empty release instead of stopping the test
        // here.
        if (!package.finish())
            return {};
        result.manifest = ReleaseTool::manifestFor(version, package, fileName);
        // The edit comes before the envelope is made, so the signed copy contains the change. A
        // release with an edited "minOS" is thus refused for that value and not for a signature
        // that does not match.
        if (edit)
            edit(result.manifest);
        result.signedManifest = ReleaseTool::envelope(result.manifest);
        return result;
    }
    Release scripted(int version, Script kind = Script::Good) { return release(version, script(version, kind)); }

    // Puts a release's folder into the store, as staging would, and returns its record.
    QJsonObject install(const Release& release)
    {
        // Unpacks straight into the folder named by the manifest and leaves the state alone; the
        // caller decides whether the returned record becomes "active" or "previous".
        QDir().mkpath(store() + "/versions");
        QFile package(release.packagePath);
        // The order matters: the package has to be open and the folder has to exist before
        // anything is unpacked. A failure gives a warning, and the record is returned all the
        // same.
        if (!package.open(QIODevice::ReadOnly) || !QDir().mkpath(versionDir(release.manifest))
            || !extractUpdatePackage(package, versionDir(release.manifest), release.manifest.value("sha256").toString()))
            qWarning("Could not install %s", qPrintable(release.packagePath));
        return recordOf(release);
    }

    // For programs started through QProcess. They share the data folder of this process, so both
    // sides work on one store, while the profile and settings stay in the temporary folder. The
    // offscreen platform does without a display.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", m_data.path());
        environment.insert("XDG_CONFIG_HOME", m_data.filePath("config"));
        environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        environment.insert("VL_PROFILE_DIR", m_data.filePath("profile"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        return environment;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_data.isValid() && m_runtime.isValid() && m_releases.isValid());
        // The XDG rules ask for a runtime directory that its owner alone can access.
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Has to happen before store() is first used, because init() removes that folder with
        // everything in it.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        // Qt builds the per-application data path from these names, and the tests with a separate
        // program read the state which that program wrote.
        QCoreApplication::setOrganizationName("Velmor");
        QCoreApplication::setApplicationName("Velmor");
    }

    // Qt Test calls this before each test function and again before each data row.
    void init()
    {
        // Undoes the shorter times that an earlier test has set.
        handOverTimes() = HandOverTimes{};
        // Scripted versions confirm at once; only the late one waits out the handshake.
        handOverTimes().handshake = 5000;
        // Stopped before the folder is removed, since a version left running could still write
        // into the new store.
        stopProcessesIn(store());
        QDir(store()).removeRecursively();
        QVERIFY(QDir().mkpath(store() + "/versions"));
    }

    // No init() follows the last test, so processes it left are stopped here.
    void cleanupTestCase() { stopProcessesIn(store()); }

    void nothingToHandOver()
    {
        // Takes away what init() has just made: the hand-over must not create a store merely by
        // looking for one.
        QDir(store()).removeRecursively();
        QVERIFY(!startStagedVersion());
        QVERIFY(!QFileInfo::exists(store()));

        QVERIFY(QDir().mkpath(store()));
        // An empty state counts like no state: nothing is started and nothing is added to it.
        QVERIFY(writeUpdateState({}));
        QVERIFY(!startStagedVersion());
        QCOMPARE(readUpdateState(), QJsonObject());
    }

    void activeStarts()
    {
        const Release active = scripted(10401);
        const QJsonObject state{{"active", install(active)}, {"previous", QJsonObject{}}, {"highest", 10401}};
        QVERIFY(writeUpdateState(state));
        // The raw bytes are compared, so rewriting the same values in another layout would be
        // noticed too.
        const QByteArray before = readAll(store() + "/state.json");

        QVERIFY(startStagedVersion());
        QCOMPARE(readAll(store() + "/state.json"), before);
        // Only the quick trial: no release id or self-check run; the ready directory is gone again.
        QCOMPARE(runs(), QStringList{"10401 --velmor-update-child"});
        QCOMPARE(QDir(store()).entryList({".start-*"}, QDir::Dirs | QDir::Hidden), QStringList());
    }

    void pendingPromoted()
    {
        const Release active = scripted(10401);
        const Release pending = scripted(10402);
        // Starts with the traces of an earlier failure and a hold. The expected state below has
        // none of the three entries, so a promotion has to drop them.
        QVERIFY(writeUpdateState({{"active", install(active)}, {"held", true}, {"lastFailure", activeFailed},
                                  {"failedDigest", QString(64, 'f')}}));
        // An empty string means that staging succeeded; otherwise the comparison prints the
        // reason.
        QCOMPARE(stageUpdatePackage(pending.signedManifest, pending.packagePath), QString());
        // No record names this folder, so it has to be gone after the promotion.
        QVERIFY(QDir().mkpath(store() + "/versions/10400-leftover"));

        QVERIFY(startStagedVersion());
        // A pending version goes through the full trial in this order: release id, self-check,
        // start. The old active version is not run at all.
        QCOMPARE(runs(), (QStringList{"10402 --velmor-release-id", "10402 --check-runtime", "10402 --velmor-update-child"}));
        const QJsonObject expected{{"active", recordOf(pending)},
                                   {"previous", recordOf(active)},
                                   {"highest", 10402},
                                   {"highestDigest", pending.manifest.value("sha256")}};
        QCOMPARE(readUpdateState(), expected);
        QCOMPARE(folders(), (QStringList{folderOf(active), folderOf(pending)}));
    }

    void pendingFailsItsTrial_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("changeFolder");
        // The runs a row expects show how far the trial gets, since the first failure ends it. A
        // wrong number stops it after one run, a failed self-check after two.
        QTest::addColumn<QStringList>("pendingRuns");
        QTest::newRow("another build number") << int(Script::WrongNumber) << false
                                              << QStringList{"10402 --velmor-release-id"};
        QTest::newRow("self-check not ok") << int(Script::NotOk) << false
                                           << QStringList{"10402 --velmor-release-id", "10402 --check-runtime"};
        QTest::newRow("exits with 1") << int(Script::ExitsOne) << false << QStringList{"10402 --velmor-release-id"};
        QTest::newRow("never confirms") << int(Script::NeverConfirms) << false
                                        << QStringList{"10402 --velmor-release-id", "10402 --check-runtime",
                                                       "10402 --velmor-update-child"};
        // The folder is checked before anything in it is run, hence no runs.
        QTest::newRow("folder changed after staging") << int(Script::Good) << true << QStringList();
    }

    void pendingFailsItsTrial()
    {
        QFETCH(int, kind);
        QFETCH(bool, changeFolder);
        QFETCH(QStringList, pendingRuns);
        // The version that never confirms uses up the whole handshake, so one second replaces the
        // five from init().
        handOverTimes().handshake = 1000;
        const Release active = scripted(10401);
        const Release pending = scripted(10402, Script(kind));
        QVERIFY(writeUpdateState({{"active", install(active)}}));
        QCOMPARE(stageUpdatePackage(pending.signedManifest, pending.packagePath), QString());
        // Changed after staging, so the folder no longer has the content it was accepted with.
        if (changeFolder)
            QVERIFY(writeRaw(versionDir(pending.manifest) + "/share/notes.txt", "changed"));

        QVERIFY(startStagedVersion());
        // The same call falls back to the active version, which gets the quick trial alone.
        QCOMPARE(runs(), pendingRuns + QStringList{"10401 --velmor-update-child"});
        // The pending entry is gone and its digest is remembered as failed. No "highest" appears,
        // because a version that failed its trial does not raise it.
        const QJsonObject expected{{"active", recordOf(active)},
                                   {"failedDigest", pending.manifest.value("sha256")},
                                   {"lastFailure", pendingFailed}};
        QCOMPARE(readUpdateState(), expected);
        if (Script(kind) == Script::NeverConfirms) {
            // A missing or unreadable number converts to 0, which the next check catches.
            const qint64 late = readAll(store() + "/late.pid").trimmed().toLongLong();
            QVERIFY(late > 0);
            QTRY_VERIFY_WITH_TIMEOUT(processGone(late), 30000);
        }
    }

    void pendingFailsWithoutActive()
    {
        const Release pending = scripted(10401, Script::NotOk);
        // 10400 lies below the staged 10401, and the failed trial has to leave it unchanged.
        QVERIFY(writeUpdateState({{"highest", 10400}}));
        QCOMPARE(stageUpdatePackage(pending.signedManifest, pending.packagePath), QString());

        // With no active version to fall back on, nothing is started and the caller has to go on
        // itself.
        QVERIFY(!startStagedVersion());
        const QJsonObject expected{{"highest", 10400},
                                   {"failedDigest", pending.manifest.value("sha256")},
                                   {"lastFailure", pendingFailed}};
        QCOMPARE(readUpdateState(), expected);
        QCOMPARE(folders(), QStringList());
    }

    void activeFailsItsChecks_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("previousStarts");
        // Five kinds of damage, each with and without a previous version, give ten rows.
        for (const char* damage : {"folder changed", "not executable", "system too old", "record edited", "cannot start"}) {
            QTest::addRow("%s, previous starts", damage) << damage << true;
            QTest::addRow("%s, no previous", damage) << damage << false;
        }
    }

    void activeFailsItsChecks()
    {
        QFETCH(QString, damage);
        QFETCH(bool, previousStarts);
        const Release previous = scripted(10401);
        // Two kinds of damage belong into the release itself: a system requirement that has to be
        // signed, and a script whose interpreter does not exist, so that it passes as an intact
        // executable file but cannot be run. The others are applied after the installation.
        Release active = damage == "system too old"
                             ? release(10402, script(10402, Script::Good), [](QJsonObject& m) { m.insert("minOS", "999999"); })
                         : damage == "cannot start" ? release(10402, "#!/nonexistent/velmor-interpreter\n")
                                                    : scripted(10402);
        QJsonObject activeRecord = install(active);
        const QString executable = versionDir(active.manifest) + "/Velmor";
        // A file is added, not altered, so comparing just the files known from the package would
        // miss it.
        if (damage == "folder changed")
            QVERIFY(writeRaw(versionDir(active.manifest) + "/share/extra.txt", "added"));
        else if (damage == "not executable")
            QVERIFY(QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner));
        else if (damage == "record edited")
            activeRecord.insert("tree", QString(64, '0'));
        QJsonObject state{{"active", activeRecord}, {"highest", 10402}};
        if (previousStarts)
            state.insert("previous", install(previous));
        QVERIFY(writeUpdateState(state));

        QCOMPARE(startStagedVersion(), previousStarts);
        // The active record is dropped in both cases, and a usable previous version moves into its
        // place. "highest" stays at 10402 although 10401 now runs.
        QJsonObject expected{{"highest", 10402}, {"lastFailure", activeFailed}};
        if (previousStarts)
            expected.insert("active", recordOf(previous));
        QCOMPARE(readUpdateState(), expected);
        // The damaged version leaves no line: it is refused before it runs, or its file is not a
        // script that could write one.
        QCOMPARE(runs(), previousStarts ? QStringList{"10401 --velmor-update-child"} : QStringList());
        QCOMPARE(folders(), previousStarts ? QStringList{folderOf(previous)} : QStringList());
    }

    // A version that never confirms is stopped and fails like a broken one: the first start
    // rolls back, and no later start waits for it again.
    void lateVersionRolledBack_data()
    {
        QTest::addColumn<bool>("lateActive");
        QTest::addColumn<bool>("previousStarts");
        QTest::newRow("late active, previous starts") << true << true;
        QTest::newRow("late active, late previous") << true << false;
        QTest::newRow("damaged active, late previous") << false << false;
    }

    void lateVersionRolledBack()
    {
        QFETCH(bool, lateActive);
        QFETCH(bool, previousStarts);
        handOverTimes().handshake = 1000;
        const Release previous = scripted(10401, previousStarts ? Script::Good : Script::NeverConfirms);
        const Release active = scripted(10402, lateActive ? Script::NeverConfirms : Script::Good);
        QJsonObject activeRecord = install(active);
        // A changed record makes the active version fail before it is started, so it costs no
        // handshake and writes no process id.
        if (!lateActive)
            activeRecord.insert("tree", QString(64, '0'));
        QVERIFY(writeUpdateState({{"active", activeRecord}, {"previous", install(previous)}, {"highest", 10402}}));

        QCOMPARE(startStagedVersion(), previousStarts);
        // Lists the versions in the order they are tried; a damaged active version is missing here
        // because it is not run.
        QStringList started{"10401 --velmor-update-child"};
        if (lateActive)
            started.prepend("10402 --velmor-update-child");
        QCOMPARE(runs(), started);
        // Each process id ends with a line end, so the split leaves one empty piece: "12\n34\n"
        // gives three parts for two processes.
        const QList<QByteArray> late = readAll(store() + "/late.pid").split('\n');
        QCOMPARE(late.count(QByteArray()), 1);
        // Late active with a good previous gives 1 + 0, both late 1 + 1, damaged active with a
        // late previous 0 + 1.
        QCOMPARE(late.size() - 1, int(lateActive) + int(!previousStarts));
        for (const QByteArray& pid : late) {
            if (!pid.isEmpty())
                QTRY_VERIFY_WITH_TIMEOUT(processGone(pid.toLongLong()), 30000);
        }
        QJsonObject expected{{"highest", 10402}, {"lastFailure", activeFailed}};
        if (previousStarts)
            expected.insert("active", recordOf(previous));
        QCOMPARE(readUpdateState(), expected);
        QCOMPARE(folders(), previousStarts ? QStringList{folderOf(previous)} : QStringList());

        // The next start runs the restored version at once, or the program itself.
        QCOMPARE(startStagedVersion(), previousStarts);
        // If both versions were given up, the second start adds no run, which shows that neither
        // is waited for again.
        QCOMPARE(runs(), previousStarts ? started + QStringList{"10401 --velmor-update-child"} : started);
        QCOMPARE(readUpdateState(), expected);
    }

    void lockHeldElsewhere()
    {
        // The lock stays held throughout, so the full wait would only delay the result.
        handOverTimes().lockWait = 100;
        const Release active = scripted(10401);
        QVERIFY(writeUpdateState({{"active", install(active)}}));
        QLockFile lock(store() + "/install.lock");
        QVERIFY(lock.tryLock(0));
        // The lock of this very process counts as held: QLockFile is not reentrant.
        QVERIFY(!startStagedVersion());
        QCOMPARE(runs(), QStringList());
    }

    // The program as a separate process, with real builds as staged versions.

    void realPendingPromoted()
    {
        const Release active = scripted(10401);
        const Release pending = release(10402, readAll(VELMOR_PROGRAM_10402));
        QVERIFY(writeUpdateState({{"active", install(active)}}));
        QCOMPARE(stageUpdatePackage(pending.signedManifest, pending.packagePath), QString());
        QVERIFY(QDir().mkpath(store() + "/versions/10400-leftover"));

        QProcess starter;
        starter.setProcessEnvironment(environment());
        starter.start(VELMOR_PROGRAM, QStringList());
        // The starter has to end by itself after the hand-over; the promoted build runs on as a
        // process of its own.
        QVERIFY(starter.waitForFinished(120000));
        const QString started = versionDir(pending.manifest);
        // A failed check leaves the function early, so the guard makes sure the promoted build is
        // stopped.
        const auto cleanup = qScopeGuard([&] { stopProcessesIn(started); });
        QCOMPARE(starter.exitStatus(), QProcess::NormalExit);
        QCOMPARE(starter.exitCode(), 0);
        const QJsonObject expected{{"active", recordOf(pending)},
                                   {"previous", recordOf(active)},
                                   {"highest", 10402},
                                   {"highestDigest", pending.manifest.value("sha256")}};
        QCOMPARE(readUpdateState(), expected);
        QCOMPARE(folders(), (QStringList{folderOf(active), folderOf(pending)}));
        // The promoted build goes on running from its own folder.
        QCOMPARE(processesIn(started).size(), 1);
    }

    void realWrongBuildNumber()
    {
        const Release active = scripted(10401);
        // A real build that reports 10401, signed as 10402.
        const Release pending = release(10402, readAll(VELMOR_PROGRAM_10401));
        QVERIFY(writeUpdateState({{"active", install(active)}}));
        QCOMPARE(stageUpdatePackage(pending.signedManifest, pending.packagePath), QString());

        QVERIFY(startStagedVersion());
        const QJsonObject expected{{"active", recordOf(active)},
                                   {"failedDigest", pending.manifest.value("sha256")},
                                   {"lastFailure", pendingFailed}};
        QCOMPARE(readUpdateState(), expected);
        // Real builds write nothing to "runs", so the refused one shows no line here. The next
        // check makes sure that no process of it is left.
        QCOMPARE(runs(), QStringList{"10401 --velmor-update-child"});
        QCOMPARE(processesIn(versionDir(pending.manifest)), QList<qint64>());
    }

    void originalLeavesStoreAlone()
    {
        const Release pending = scripted(10401);
        QCOMPARE(stageUpdatePackage(pending.signedManifest, pending.packagePath), QString());
        const QByteArray before = readAll(store() + "/state.json");

        // The probe ends the program at its first shown window.
        QProcessEnvironment probed = environment();
        probed.insert("QT_PLUGIN_PATH", PROBE_PLUGINS);
        probed.insert("QT_QPA_GENERIC_PLUGINS", "velmorshowprobe");
        QProcess program;
        program.setProcessEnvironment(probed);
        // A pending version is waiting, yet with this option the program has to run itself and
        // leave it staged.
        program.start(VELMOR_PROGRAM, {"--velmor-original"});
        QVERIFY(program.waitForFinished(120000));
        // Shows that a window really came up; a program that ended early would leave the store
        // alone too.
        QVERIFY(program.readAllStandardOutput().startsWith("shown "));
        QCOMPARE(readAll(store() + "/state.json"), before);
        QCOMPARE(runs(), QStringList());
        QCOMPARE(folders(), QStringList{folderOf(pending)});
    }

    void childConfirms_data()
    {
        QTest::addColumn<QString>("readyPath");
        QTest::addColumn<bool>("accepted");
        const QString start = "/.start-AbC123";
        QTest::newRow("ready file") << start + "/ready" << true;
        QTest::newRow("another name") << start + "/ready.txt" << false;
        QTest::newRow("one level deeper") << start + "/inner/ready" << false;
        QTest::newRow("not a start folder") << "/start-AbC123/ready" << false;
        QTest::newRow("start folder missing") << "/.start-gone00/ready" << false;
        QTest::newRow("store itself") << "/ready" << false;
        // The folder exists and has a fitting name, so its place outside the store is the only
        // reason to refuse it.
        QTest::newRow("outside the store") << "/../.start-AbC123/ready" << false;
        // The empty path marks a call with a good ready path but without the token after it.
        QTest::newRow("no token") << "" << false;
    }

    void childConfirms()
    {
        QFETCH(QString, readyPath);
        QFETCH(bool, accepted);
        // The folders exist beforehand, so a refusal is due to the path itself, except in the row
        // for a missing start folder. ".start-AbC123" comes into being as the parent of "inner".
        for (const char* folder : {".start-AbC123/inner", "start-AbC123", "../.start-AbC123"})
            QVERIFY(QDir().mkpath(store() + "/" + folder));
        const QString token = "0b9c3f2e-5d1a-4c1e-9f3b-2a7d6e8c4b10";
        QStringList arguments{"--velmor-update-child"};
        if (!readyPath.isEmpty())
            arguments << store() + readyPath << token;
        else
            arguments << store() + "/.start-AbC123/ready";

        QProcess child;
        child.setProcessEnvironment(environment());
        child.start(VELMOR_PROGRAM, arguments);
        QVERIFY(child.waitForStarted());
        const QString target = readyPath.isEmpty() ? store() + "/.start-AbC123/ready" : store() + readyPath;
        if (accepted) {
            // Compares the whole content until it matches, so a file caught half written is simply
            // read again.
            QTRY_COMPARE_WITH_TIMEOUT(readAll(target), token.toLatin1(), 60000);
            // It goes on running as the program.
            QCOMPARE(child.state(), QProcess::Running);
            child.kill();
            child.waitForFinished();
            return;
        }
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // A refused child ends with 2 and does not carry on as the program.
        QCOMPARE(child.exitCode(), 2);
        QVERIFY(!QFileInfo::exists(target));
        // Also rules out a confirmation written under another name in the valid start folder.
        QCOMPARE(QDir(store() + "/.start-AbC123").entryList(QDir::Files | QDir::Hidden), QStringList());
    }
};

// The application object is created first and outlives the test object, whose temporary folders
// are removed when it is destroyed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    StartupHandOverTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startuphandover.moc"
