// How long it takes from nothing to a shown main window, beside a bare QMainWindow,
// and how long the program takes from launch to its first shown window beside a
// one-label program, both in elapsed time and in the processor time the launch
// used (which a busy machine stretches far less).

#include "app/mainwindow.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <ctime>

namespace {

qint64 monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Launch {
    // Nanoseconds from starting the program to its first exposed window, and the
    // processor time it had used by then, as the probe plugin reports them; -1
    // when it never showed one.
    qint64 elapsed = -1;
    qint64 processor = -1;
};

Launch launchToFirstWindow(const QString& program, const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_PLUGIN_PATH", PROBE_PLUGINS);
    environment.insert("QT_QPA_GENERIC_PLUGINS", "velmorshowprobe");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // A fresh profile and settings of its own on every launch.
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CACHE_HOME", home + "/cache");
    environment.insert("VL_PROFILE_DIR", home + "/profile");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    const qint64 start = monotonicNanoseconds();
    process.start(program, {});
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    Launch launch;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("shown "))
            launch.elapsed = line.mid(6).toLongLong() - start;
        else if (line.startsWith("cpu "))
            launch.processor = line.mid(4).toLongLong();
    }
    return launch;
}

double medianMs(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    const double middle = n % 2 ? double(values.at(n / 2)) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0;
    return middle / 1e6;
}

} // namespace

class StartupBenchmark : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        isolateSettings(directory.path());
        qputenv("VL_PROFILE_DIR", (directory.path() + "/profile").toUtf8());
    }

    void mainWindow()
    {
        QBENCHMARK {
            MainWindow window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
    }

#ifdef VELMOR_PROGRAM
    // Launches alternate, so a busy moment of the machine falls on both alike; the
    // medians stand against single slow runs.
    void launchToFirstWindow()
    {
        const int rounds = qEnvironmentVariableIntValue("VELMOR_LAUNCH_ROUNDS") > 0
            ? qEnvironmentVariableIntValue("VELMOR_LAUNCH_ROUNDS")
            : 15;
        QList<qint64> program;
        QList<qint64> bare;
        QList<qint64> programProcessor;
        QList<qint64> bareProcessor;
        const QString home = directory.filePath("launch");
        QBENCHMARK_ONCE {
            // One launch each first, so both start from a warm file cache.
            QVERIFY(::launchToFirstWindow(VELMOR_PROGRAM, home).elapsed > 0);
            QVERIFY(::launchToFirstWindow(BARE_PROGRAM, home).elapsed > 0);
            for (int round = 0; round < rounds; ++round) {
                const bool programFirst = round % 2 == 0;
                for (int side = 0; side < 2; ++side) {
                    const bool isProgram = (side == 0) == programFirst;
                    const Launch taken = ::launchToFirstWindow(isProgram ? VELMOR_PROGRAM : BARE_PROGRAM, home);
                    QVERIFY(taken.elapsed > 0);
                    QVERIFY(taken.processor > 0);
                    (isProgram ? program : bare).append(taken.elapsed);
                    (isProgram ? programProcessor : bareProcessor).append(taken.processor);
                }
            }
        }
        const double programMs = medianMs(program);
        const double bareMs = medianMs(bare);
        qInfo("launch to first window, median of %d: velmor %.1f ms, one-label program %.1f ms, ratio %.2f",
              rounds, programMs, bareMs, programMs / bareMs);
        const double programCpuMs = medianMs(programProcessor);
        const double bareCpuMs = medianMs(bareProcessor);
        qInfo("processor time to first window, median of %d: velmor %.1f ms, one-label program %.1f ms, ratio %.2f",
              rounds, programCpuMs, bareCpuMs, programCpuMs / bareCpuMs);
    }
#endif

    void bareWindow()
    {
        QBENCHMARK {
            QMainWindow window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
    }
};

QTEST_MAIN(StartupBenchmark)
#include "tst_startupbenchmark.moc"
