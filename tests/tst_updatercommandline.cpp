/*
 * Installs signed releases through the built program and reads the result back through its status
 * switch, with a new process for each step. What a status run prints must therefore come from
 * disk, since the processes share only temporary folders. An install case writes a release into a
 * numbered folder, may damage one of its files, and compares exit code, output and error text. The
 * store is deleted before each case, so no case relies on another's outcome.
 */
#include "support/releasetool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The updater's switches of the built program, run as a process with a
// temporary data location.

using ReleaseTool::Release;

namespace {

const QByteArray emptyStatus = R"({"active":0,"build":10400,"pending":0,"previous":0})"
                               "\n";

// The exit code stays -1 when the process did not start, ran out of time or crashed, so a
// comparison with 0, 1 or 2 then fails.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write gives false, so a case does not go on with a half-written fixture.
bool writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class UpdaterCommandLineTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_data;
    QTemporaryDir m_runtime;
    QTemporaryDir m_releases;
    int m_count = 0;

    QString store() const { return m_data.path() + "/Velmor/Velmor/desktop-updates"; }

    // The counter is not reset between cases, so a release never lands in the folder of an earlier
    // one.
    Release release(int version) { return ReleaseTool::writeRelease(m_releases.filePath(QString::number(++m_count)), version); }

    Run run(const QStringList& arguments)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", m_data.path());
        environment.insert("XDG_CONFIG_HOME", m_data.filePath("config"));
        // The refusals are compared in the interface's own language.
        environment.insert("VELMOR_LANGUAGE", "zh-Hans");
        environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        environment.insert("VL_PROFILE_DIR", m_data.filePath("profile"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        // This is the parent of the numbered release folders, so an install that succeeds did not
        // find the package relative to the working folder.
        process.setWorkingDirectory(m_releases.path());
        process.start(QStringLiteral(VELMOR_PROGRAM), arguments);
        Run result;
        if (!process.waitForStarted() || !process.waitForFinished(120000)
            || process.exitStatus() != QProcess::NormalExit)
            return result;
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_data.isValid() && m_runtime.isValid() && m_releases.isValid());
        // The XDG convention wants the runtime folder open to its owner alone, which is mode 0700.
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Qt Test also calls this before each data row; the config and profile folders stay.
    void init() { QDir(store()).removeRecursively(); }

    void statusOfAnEmptyStore()
    {
        const Run status = run({"--update-status"});
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.out, emptyStatus);
    }

    void installAndStatus()
    {
        const Release next = release(10401);
        const Run install = run({"--install-update", next.manifestPath});
        QCOMPARE(install.err, QByteArray());
        QCOMPARE(install.exitCode, 0);
        QVERIFY(QFileInfo(store() + "/versions/10401-" + next.manifest.value("sha256").toString() + "/Velmor")
                    .isExecutable());

        const Run status = run({"--update-status"});
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.out, QByteArray(R"({"active":0,"build":10400,"pending":10401,"previous":0})"
                                        "\n"));

        // The same release again is refused.
        const Run again = run({"--install-update", next.manifestPath});
        QCOMPARE(again.exitCode, 1);
        QVERIFY(again.err.split('\n').contains(QStringLiteral("当前或待安装版本已是最新").toUtf8()));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("text");
        QTest::newRow("no manifest") << "missing" << QStringLiteral("无法读取发行清单");
        QTest::newRow("bad signature") << "signature" << QStringLiteral("发行签名无效");
        QTest::newRow("short package") << "short" << QStringLiteral("更新包下载不完整");
        QTest::newRow("altered package") << "altered" << QStringLiteral("更新包完整性或文件写入校验失败");
        QTest::newRow("this build") << "old" << QStringLiteral("当前或待安装版本已是最新");
    }

    void refusals()
    {
        QFETCH(QString, damage);
        QFETCH(QString, text);
        const Release target = release(damage == "old" ? 10400 : 10401);
        QString manifestPath = target.manifestPath;
        const QByteArray package = readAll(target.packagePath);
        // The "old" row matches no branch: its release is intact and fails only for being version
        // 10400. Swapping "echo" for "ECHO" keeps the length, so that package is refused for its
        // content and not for its size.
        if (damage == "missing")
            manifestPath += ".absent";
        else if (damage == "signature")
            QVERIFY(writeRaw(manifestPath, QByteArray(target.signedManifest).replace("\"signature\":\"", "\"signature\":\"AAAA")));
        else if (damage == "short")
            QVERIFY(writeRaw(target.packagePath, package.chopped(1)));
        else if (damage == "altered")
            QVERIFY(writeRaw(target.packagePath, QByteArray(package).replace("echo", "ECHO")));

        const Run install = run({"--install-update", manifestPath});
        QCOMPARE(install.exitCode, 1);
        QCOMPARE(install.out, QByteArray());
        QVERIFY2(install.err.split('\n').contains(text.toUtf8()), install.err.constData());
        // A new process finds nothing pending, so the refusal left no record behind.
        QCOMPARE(run({"--update-status"}).out, emptyStatus);
    }

    void missingPath()
    {
        // A missing argument is told apart from a refused release by exit code 2 instead of 1,
        // without any message, and the store folder is not even created.
        const Run install = run({"--install-update"});
        QCOMPARE(install.exitCode, 2);
        QCOMPARE(install.out, QByteArray());
        QCOMPARE(install.err, QByteArray());
        QVERIFY(!QFileInfo::exists(store()));
    }

    // The status switch comes first and installs nothing.
    void statusBeforeInstall()
    {
        const Release next = release(10401);
        const Run both = run({"--update-status", "--install-update", next.manifestPath});
        QCOMPARE(both.exitCode, 0);
        QCOMPARE(both.out, emptyStatus);
        // The second run shows that the first did not install after printing its status.
        QCOMPARE(run({"--update-status"}).out, emptyStatus);
    }
};

QTEST_GUILESS_MAIN(UpdaterCommandLineTest)
#include "tst_updatercommandline.moc"
