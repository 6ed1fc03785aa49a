// The program as a process: its command-line switches, exit codes and the
// runtime self-check, each run with settings and data of its own.

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The exit code stays -1 when the program failed to start, crashed or ran past the time limit,
// which none of the expected codes matches.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// Each case builds an environment, starts the program in it and judges exit code and output or the
// files it leaves. The home folder is shared and not emptied between cases, so a case that needs a
// first start makes a subfolder of its own.
class VelmorProgramTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;

    QProcessEnvironment environment(bool display) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These variables are dropped first so that the desktop running the tests does not affect
        // the program through them. With display false the program is given no screen at all, and
        // with true it draws offscreen.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VELMOR_LANGUAGE", "VL_PROFILE_DIR"})
            env.remove(name);
        if (display)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
        env.insert("VELMOR_LANGUAGE", "zh-Hans");
        return env;
    }

    Run run(const QStringList& arguments, const QProcessEnvironment& env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(VELMOR_PROGRAM, arguments);
        Run result;
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return result;
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.path() + "/runtime"));
        QVERIFY(QFile::setPermissions(home.path() + "/runtime",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void releaseIdWithoutDisplay()
    {
        // With neither a display nor a platform set, the release id has to be answered without a
        // screen.
        const Run result = run({"--velmor-release-id"}, environment(false));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QByteArray("10400\n"));
        QCOMPARE(result.err, QByteArray());
    }

    void switches_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<bool>("errors");
        // Holds although the data folder is kept between rows, because no row installs a release.
        const QByteArray status = "{\"active\":0,\"build\":10400,\"pending\":0,\"previous\":0}\n";
        QTest::newRow("release id after another argument")
            << QStringList{"--velmor-original", "--velmor-release-id"} << 0 << QByteArray("10400\n") << false;
        QTest::newRow("update status") << QStringList{"--update-status"} << 0 << status << false;
        QTest::newRow("update status before install")
            << QStringList{"--update-status", "--install-update", "release.json"} << 0 << status << false;
        // Exit code 2 marks a missing path and stays silent; a refused install gives 1 and a
        // message.
        QTest::newRow("install without a path") << QStringList{"--install-update"} << 2 << QByteArray() << false;
        QTest::newRow("install without a path, later")
            << QStringList{"--velmor-original", "--install-update"} << 2 << QByteArray() << false;
        QTest::newRow("install refused") << QStringList{"--install-update", "missing/release.json"} << 1
                                         << QByteArray() << true;
    }

    void switches()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(bool, errors);
        const Run result = run(arguments, environment(true));
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, out);
        if (errors) {
            QVERIFY(result.err.endsWith('\n'));
            // The newline alone would satisfy the first check, so this one asks for some text
            // before it.
            QVERIFY(result.err.size() > 1);
        } else {
            QCOMPARE(result.err, QByteArray());
        }
    }

    void runtimeReport_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("noEncoders");
        // Both Chinese variants are reported as zh, so the sign-in title has to tell them apart:
        // 登录 for zh-Hans and 登入 for zh-Hant.
        QTest::addColumn<QString>("reportedLanguage");
        QTest::addColumn<QString>("signInTitle");
        QTest::newRow("short path") << QStringList{"--check-runtime"} << "en" << false << "en" << "Velmor · Sign in";
        QTest::newRow("widget application") << QStringList{"--velmor-original", "--check-runtime"} << "zh-Hans"
                                            << false << "zh" << "Velmor · 登录";
        QTest::newRow("Traditional Chinese") << QStringList{"--check-runtime"} << "zh-Hant" << false << "zh"
                                             << "Velmor · 登入";
        QTest::newRow("no encoders") << QStringList{"--check-runtime"} << "en" << true << "en" << "Velmor · Sign in";
    }

    void runtimeReport()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, language);
        QFETCH(bool, noEncoders);
        QFETCH(QString, reportedLanguage);
        QFETCH(QString, signInTitle);
        QProcessEnvironment env = environment(true);
        env.insert("VELMOR_LANGUAGE", language);
        if (noEncoders) {
            // GStreamer without any plugin can encode nothing.
            QDir().mkpath(home.path() + "/gstreamer");
            // Both search paths lead to the empty folder, and the registry is moved as well,
            // because GStreamer would otherwise use and update the user's own plugin cache.
            env.insert("QT_MEDIA_BACKEND", "gstreamer");
            env.insert("GST_PLUGIN_SYSTEM_PATH_1_0", home.path() + "/gstreamer");
            env.insert("GST_PLUGIN_PATH_1_0", home.path() + "/gstreamer");
            env.insert("GST_REGISTRY_1_0", home.path() + "/gstreamer/registry.bin");
        }
        const Run result = run(arguments, env);
        QJsonParseError error;
        const QJsonObject report = QJsonDocument::fromJson(result.out, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Thirteen keys on one compact line, in key order.
        QCOMPARE(report.keys(), (QStringList{"backend", "chatHost", "chatPort", "gif", "language", "ok", "png", "qt",
                                             "recordingContainers", "signInTitle", "tls", "updatesOrigin",
                                             "windowIcon"}));
        // Writing the parsed object out again sorts the keys and drops spare space, so equal bytes
        // rule out another order, extra spaces and further output around the report.
        QCOMPARE(result.out, QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n');
        QCOMPARE(report.value("chatPort").toInt(), 8443);
        QVERIFY(report.value("updatesOrigin").toString().startsWith("https://"));
        QVERIFY(!report.value("chatHost").toString().isEmpty());
        // qVersion() is the Qt version the test itself runs on, so the test and the program must
        // load the same version.
        QCOMPARE(report.value("qt").toString(), QString(qVersion()));
        QCOMPARE(report.value("language").toString(), reportedLanguage);
        QCOMPARE(report.value("signInTitle").toString(), signInTitle);
        QVERIFY(report.value("tls").toBool());
        QVERIFY(report.value("png").toBool());
        QVERIFY(report.value("gif").toBool());
        QVERIFY(report.value("windowIcon").toBool());
        // Missing encoders empty the container list, and that alone turns "ok" to false and the
        // exit code to 1: the tls, image and icon checks above still hold in that row.
        QCOMPARE(report.value("recordingContainers").toArray().isEmpty(), noEncoders);
        QCOMPARE(report.value("ok").toBool(), !noEncoders);
        QCOMPARE(result.exitCode, noEncoders ? 1 : 0);
    }

    // Libraries that load on first use are not in the process when the first
    // window shows on a fresh profile; Qt Core is, which shows the probe sees maps.
    void firstWindowWithoutDeferredLibraries_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<bool>("mapped");
        QTest::newRow("Qt Core") << "libQt6Core" << true;
        QTest::newRow("media module") << "libvelmormedia" << false;
        QTest::newRow("Qt Multimedia") << "libQt6Multimedia" << false;
        QTest::newRow("PulseAudio") << "libpulse" << false;
        QTest::newRow("libsndfile") << "libsndfile" << false;
        QTest::newRow("nearby module") << "libvelmornearbyparts" << false;
        QTest::newRow("Qt Bluetooth") << "libQt6Bluetooth" << false;
        QTest::newRow("Qt Nfc") << "libQt6Nfc" << false;
        QTest::newRow("ZXing") << "libZXing" << false;
        QTest::newRow("qrcodegen") << "libqrcodegencpp" << false;
    }

    void firstWindowWithoutDeferredLibraries()
    {
        QFETCH(QString, library);
        QFETCH(bool, mapped);
        // A folder for each library makes each run a first start, so no earlier run's profile can
        // decide what gets loaded. The shared paths from environment() are replaced below.
        const QString fresh = home.path() + "/fresh-" + library;
        QProcessEnvironment env = environment(true);
        env.insert("HOME", fresh);
        env.insert("XDG_CONFIG_HOME", fresh + "/config");
        env.insert("XDG_DATA_HOME", fresh + "/data");
        env.insert("XDG_CACHE_HOME", fresh + "/cache");
        env.insert("VL_PROFILE_DIR", fresh + "/profile");
        env.insert("QT_PLUGIN_PATH", PROBE_PLUGINS);
        // Qt loads this generic plugin into the program's own process, where the probe can see
        // which libraries are mapped. The variable below names the one to report.
        env.insert("QT_QPA_GENERIC_PLUGINS", "velmorshowprobe");
        env.insert("VELMOR_PROBE_MAPPED", library);
        // No arguments, so this is an ordinary start. The program has to end by itself within the
        // 60 seconds run() allows.
        const Run result = run({}, env);
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.split('\n');
        // In the rows that expect false, a program that never got to its window would print no
        // mapped line and pass without this check.
        QVERIFY2(result.out.startsWith("shown "), result.out.constData());  // the window did show
        QCOMPARE(lines.contains("mapped " + library.toUtf8()), mapped);
    }

    // Decrypted copies that a crashed run left in the cache go at the next start;
    // anything else in the cache stays.
    void staleOpenedCopiesRemovedAtStart()
    {
        const QString cache = home.path() + "/cache/Velmor/Velmor";
        // The nested folder calls for a recursive removal; deleting only the files at the top
        // would leave opened-Ab12Cd in place.
        QVERIFY(QDir().mkpath(cache + "/opened-Ab12Cd/inner"));
        QFile copy(cache + "/opened-Ab12Cd/inner/secret.pdf");
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.write("plain text of a decrypted attachment");
        copy.close();
        QVERIFY(QDir().mkpath(cache + "/kept"));
        QProcessEnvironment env = environment(true);
        // Without a profile of its own the program keeps its copies in the cache location.
        env.insert("XDG_CACHE_HOME", home.path() + "/cache");
        // run() waits for the program to end, but here it has to keep running, so the process is
        // handled directly.
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(VELMOR_PROGRAM, {"--velmor-original"});
        QVERIFY(process.waitForStarted(30000));
        // The removal happens some time after the start, so it is polled for up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(cache + "/opened-Ab12Cd"), 30000);
        QVERIFY(QFileInfo(cache + "/kept").isDir());
        // Still running, so the folder went during start-up and not as part of a normal exit.
        QCOMPARE(process.state(), QProcess::Running);
        process.kill();
        QVERIFY(process.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(VelmorProgramTest)
#include "tst_velmorprogram.moc"
