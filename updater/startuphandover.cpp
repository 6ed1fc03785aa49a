/*
 * Starts a staged program version in place of the running one and falls back when it does not come
 * up. startStagedVersion holds the store's install lock, takes the pending record out of the saved
 * state and tries pending, active and previous in that order until one confirms. Each try goes
 * through trialStartOutcome, which checks the files, starts the program detached and polls for a
 * ready file. In the started program, confirmUpdateChild writes the token from its arguments into
 * that file, which ends the wait. The saved state carries the result to later starts.
 */
#include "updater/startuphandover.h"

#include "updater/updatepackage.h"
#include "updater/updatestore.h"
#include "updater/releasemanifest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#endif

namespace {

// Reset to 0 when a trial begins and set once a launch succeeds; it keeps the id even if that
// version was then stopped for not confirming.
qint64 startedProcessId = 0;

QString pendingFailureText()
{
    return QObject::tr("新版启动检查失败，已恢复上次可用版本");
}

QString activeFailureText()
{
    return QObject::tr("已安装的新版无法启动，已恢复可用版本");
}

// Runs the executable with one switch; its trimmed standard output, or a null
// array when it did not end normally with code 0 within the limit.
QByteArray runFor(const QString& executable, const QString& argument, int limit)
{
    QProcess process;
    process.setWorkingDirectory(QFileInfo(executable).absolutePath());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(executable, {argument});
    // The limit applies to the start and to the run separately, so a call can take up to twice as
    // long before the kill.
    if (!process.waitForStarted(limit))
        return {};
    if (!process.waitForFinished(limit)) {
        process.kill();
        process.waitForFinished(-1);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    const QByteArray output = process.readAllStandardOutput().trimmed();
    // Callers take null for failure, so a successful run that printed nothing returns an empty but
    // non-null array.
    return output.isNull() ? QByteArray("") : output;
}

bool passesRuns(const QString& executable, const QJsonObject& record)
{
    const HandOverTimes& times = handOverTimes();
    const QByteArray releaseId = runFor(executable, QStringLiteral("--velmor-release-id"), times.releaseIdRun);
    // The program must print the number in its record: version 42 needs "42" once white space is
    // trimmed.
    if (releaseId.isNull() || releaseId != QByteArray::number(manifestVersion(record)))
        return false;
    const QByteArray report = runFor(executable, QStringLiteral("--check-runtime"), times.runtimeCheckRun);
    if (report.isNull())
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(report);
    const QJsonValue ok = document.object().value(QLatin1String("ok"));
    // ok must be the JSON value true; 1 or "true" does not pass.
    return document.isObject() && ok.isBool() && ok.toBool();
}

#ifdef Q_OS_UNIX
// Gone, or a zombie that only waits to be reaped.
bool processEnded(qint64 pid)
{
    // Signal 0 only probes. EPERM would mean that the process exists, so ESRCH alone counts as
    // ended.
    if (::kill(pid_t(pid), 0) != 0)
        return errno == ESRCH;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The program name in parentheses may itself contain ")" and spaces, so the state letter is
    // taken after the last one: "12 (a) b) Z 1" gives Z.
    const qsizetype name = line.lastIndexOf(')');
    return name >= 0 && line.mid(name + 2, 1) == "Z";
}

bool waitForEnd(qint64 pid, int limit)
{
    const QDeadlineTimer deadline(limit);
    while (!processEnded(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}
#endif

// A version that confirms after the hand-over gave up would run beside the
// program that starts instead, on the same profile.
void stopStartedVersion(qint64 pid)
{
#ifdef Q_OS_UNIX
    // kill with 0 would signal this process's own group, and with -1 every process it may reach.
    if (pid <= 0)
        return;
    ::kill(pid_t(pid), SIGTERM);
    // SIGTERM leaves the version three seconds to close by itself before SIGKILL, which it cannot
    // catch.
    if (waitForEnd(pid, 3000))
        return;
    ::kill(pid_t(pid), SIGKILL);
    waitForEnd(pid, 3000);
#else
    Q_UNUSED(pid);
#endif
}

QByteArray readReadyFile(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(limit);
}

} // namespace

HandOverTimes& handOverTimes()
{
    static HandOverTimes times;
    return times;
}

qint64 lastTrialProcessId()
{
    return startedProcessId;
}

TrialOutcome trialStartOutcome(const QJsonObject& record, bool fullTrial)
{
    startedProcessId = 0;
    const QString executable = verifiedLaunchPath(record);
    if (executable.isEmpty())
        return TrialOutcome::Refused;
    const QFileInfo info(executable);
    if (!info.isFile() || !info.isExecutable())
        return TrialOutcome::Refused;
    // The tree digest is confirmed before passesRuns or the launch executes anything from the
    // directory.
    if (!verifyInstallTree(versionDir(record), record.value(QLatin1String("tree")).toString()))
        return TrialOutcome::Refused;
    if (fullTrial && !passesRuns(executable, record))
        return TrialOutcome::Refused;

    // The directory is removed when this function returns, whatever the outcome. A version that
    // tries to confirm later finds no directory, and confirmUpdateChild ends it with code 2.
    QTemporaryDir handshake(updateStoreDir() + QStringLiteral("/.start-XXXXXX"));
    if (!handshake.isValid())
        return TrialOutcome::Refused;
    const QString readyPath = handshake.filePath(QStringLiteral("ready"));
    const QByteArray token = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();

    QStringList arguments = QCoreApplication::arguments().mid(1);
    arguments << QStringLiteral("--velmor-update-child") << readyPath << QString::fromLatin1(token);
    const HandOverTimes& times = handOverTimes();
    // Counted from before the launch, so creating the process uses up part of the limit.
    const QDeadlineTimer deadline(times.handshake);
    qint64 pid = 0;
    if (!QProcess::startDetached(executable, arguments, info.absolutePath(), &pid))
        return TrialOutcome::Refused;
    startedProcessId = pid;

    // The file is read before the deadline is tested, so a token that arrives during the last
    // sleep still counts. Reading one byte more than the token keeps longer content from matching.
    // A missing file reads as empty and keeps the loop going.
    forever {
        if (readReadyFile(readyPath, token.size() + 1) == token)
            return TrialOutcome::Started;
        if (deadline.hasExpired())
            break;
        QThread::msleep(quint64(times.handshakePoll));
    }
    stopStartedVersion(pid);
    return TrialOutcome::Unconfirmed;
}

bool trialStartVersion(const QJsonObject& record, bool fullTrial)
{
    return trialStartOutcome(record, fullTrial) == TrialOutcome::Started;
}

bool startStagedVersion()
{
    // A version started by a hand-over must not begin another: its starter holds the install lock
    // until the start is confirmed.
    if (QCoreApplication::arguments().contains(QStringLiteral("--velmor-update-child")))
        return false;
    const QString store = updateStoreDir();
    if (!QFileInfo(store + QStringLiteral("/state.json")).isFile())
        return false;
    // A zero stale time keeps the lock from being taken over for its age. With the default limits
    // the two runs and the handshake can add up to 50 seconds, more than Qt's usual 30. The
    // destructor releases the lock on every return path.
    QLockFile lock(store + QStringLiteral("/install.lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(handOverTimes().lockWait))
        return false;

    QJsonObject state = readUpdateState();
    const QJsonObject pending = state.take(QLatin1String("pending")).toObject();
    const QJsonObject active = state.value(QLatin1String("active")).toObject();

    if (!pending.isEmpty()) {
        // Removed before the trial, so an interrupted trial is never repeated.
        if (!writeUpdateState(state))
            return false;
        if (trialStartVersion(pending, true)) {
            // The replaced version stays on record as the fallback. On a first update active is
            // empty, so previous becomes an empty object rather than being absent.
            state.insert(QStringLiteral("previous"), active);
            state.insert(QStringLiteral("active"), pending);
            state.insert(QStringLiteral("highest"), manifestVersion(pending));
            state.insert(QStringLiteral("highestDigest"), pending.value(QLatin1String("sha256")).toString());
            state.remove(QLatin1String("held"));
            state.remove(QLatin1String("lastFailure"));
            state.remove(QLatin1String("failedDigest"));
            writeUpdateState(state);
            pruneVersions(state);
            return true;
        }
        // The digest stops automatic checks from offering this release again. Control then goes on
        // to the active version.
        state.insert(QStringLiteral("failedDigest"), pending.value(QLatin1String("sha256")).toString());
        state.insert(QStringLiteral("lastFailure"), pendingFailureText());
        writeUpdateState(state);
    }

    // A version that does not confirm in time fails like one that cannot start: kept, it
    // would cost every later start the same wait, and the previous version would never run.
    if (trialStartOutcome(active, false) == TrialOutcome::Started)
        return true;
    // With no installed version there is nothing to fall back from, and false lets the calling
    // process carry on itself.
    if (active.isEmpty()) {
        pruneVersions(state);
        return false;
    }

    // Both records leave the state before previous is tried, and it returns as active only if it
    // confirms. With active 12 and previous 11, a failing 12 leaves 11 as active and no previous;
    // if 11 fails too, neither remains and later starts have no version to try.
    state.insert(QStringLiteral("lastFailure"), activeFailureText());
    const QJsonObject previous = state.take(QLatin1String("previous")).toObject();
    state.remove(QLatin1String("active"));
    const bool restored = trialStartOutcome(previous, false) == TrialOutcome::Started;
    if (restored)
        state.insert(QStringLiteral("active"), previous);
    writeUpdateState(state);
    pruneVersions(state);
    return restored;
}

void confirmUpdateChild()
{
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--velmor-update-child"));
    if (at < 0)
        return;
    // Both the path and the token must follow the switch. QCoreApplication::exit has no effect
    // before exec, so this function has to be called with the event loop running.
    if (at + 2 >= arguments.size()) {
        QCoreApplication::exit(2);
        return;
    }
    // Only the ready file of a hand-over in the update store is ever written.
    const QFileInfo ready(arguments.at(at + 1));
    // The absolutePath of a directory entry is its parent, so the store must be exactly one level
    // up: store/.start-Ab12Cd/ready passes, a deeper path does not.
    const QFileInfo directory(ready.absolutePath());
    if (ready.fileName() != QLatin1String("ready") || directory.absolutePath() != QDir::cleanPath(updateStoreDir())
        || !directory.fileName().startsWith(QLatin1String(".start-")) || !directory.isDir()) {
        QCoreApplication::exit(2);
        return;
    }
    const QByteArray token = arguments.at(at + 2).toLatin1();
    // QSaveFile writes to a temporary file and renames it on commit, so the polling starter cannot
    // read half a token.
    QSaveFile file(ready.absoluteFilePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(token) != token.size() || !file.commit())
        QCoreApplication::exit(2);
}
