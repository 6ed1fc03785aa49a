// Opened copies of several running instances: the start-up of one removes only the
// folders that no running instance holds, never follows a link out of the cache, and
// keeps the copies of a run on a profile of its own inside that profile.

#include "conversation_view/openedcopies.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

// Each copy holds this text. The helpers compare the byte count written with its size, so a short
// write counts as a failure.
const QByteArray plainText = "plain text of a decrypted attachment";

// Another instance: opens a copy, prints its path and holds it until its input closes.
int holdOpenedCopy(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The organization and application names form part of the default cache path on Linux, so they
    // match the ones main sets for the test process.
    QCoreApplication::setOrganizationName("Velmor");
    QCoreApplication::setApplicationName("Velmor");
    const std::shared_ptr<QTemporaryDir> directory = newOpenedDirectory();
    if (!directory)
        return 1;
    QFile copy(directory->filePath("minutes.pdf"));
    // On failure the process exits with 1 before printing a path. startHolder then sees its wait
    // end without a line and returns an empty string.
    if (!copy.open(QIODevice::WriteOnly) || copy.write(plainText) != plainText.size())
        return 1;
    // Closed before the path is printed, so the whole text is on disk by the time the parent reads
    // the line.
    copy.close();
    std::printf("%s\n", qPrintable(copy.fileName()));
    // Standard output is a pipe here and therefore buffered. Without the flush the path would stay
    // in the buffer while the loop below blocks, and startHolder would time out.
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    // Returning destroys the directory pointer, which removes the folder. A killed process never
    // gets here, so its folder stays behind.
    return 0;
}

bool writeFile(const QString& path)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
        && file.write(plainText) == plainText.size();
}

// The folder that holds the folder of this copy.
QString rootOf(const QString& copy)
{
    // For /c/opened-x/minutes.pdf the inner call gives /c/opened-x and the outer one /c.
    return QFileInfo(QFileInfo(copy).path()).path();
}

} // namespace

// Up to three processes take part: the test itself, a holder (this same executable started with
// --hold-opened-copy) and the real program, whose start-up does the cleaning. They share folders
// through the environment and meet only on disk.
class OpenedCopiesTest : public QObject {
    Q_OBJECT

private:
    static QProcessEnvironment environment(const QString& root)
    {
        // Starts from the caller's environment so that library paths and the like survive, then
        // points the configuration, data, cache, runtime and profile folders below root.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        env.insert("XDG_RUNTIME_DIR", root + "/runtime");
        env.insert("VL_PROFILE_DIR", root + "/profile");
        env.insert("VELMOR_LANGUAGE", "zh-Hans");
        return env;
    }

    // Starts another instance holding a copy; the copy's path.
    static QString startHolder(QProcess& holder, const QProcessEnvironment& env)
    {
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath(), {"--hold-opened-copy"});
        if (!holder.waitForStarted(30000))
            return {};
        // Ready data may end in the middle of a line, so this waits until a newline has arrived.
        // The 30 seconds apply to each wait, not to the whole loop.
        while (!holder.canReadLine()) {
            if (!holder.waitForReadyRead(30000))
                return {};
        }
        return QString::fromLocal8Bit(holder.readLine().trimmed());
    }

private slots:
    void copiesFollowTheProfile_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("root");
        QTest::newRow("profile given") << "profile" << "profile/cache";
        // A null string stands for an unset variable, while the empty one in the next row stands
        // for a variable set to nothing. Both must lead to the default cache path.
        QTest::newRow("no profile") << QString() << "xdg/Velmor/Velmor";
        QTest::newRow("empty profile") << "" << "xdg/Velmor/Velmor";
    }

    void copiesFollowTheProfile()
    {
        QFETCH(QString, profile);
        QFETCH(QString, root);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray cacheBefore = qgetenv("XDG_CACHE_HOME");
        const QByteArray profileBefore = qgetenv("VL_PROFILE_DIR");
        // qgetenv returns an empty array both for an unset and for an empty variable, so whether
        // it was set is recorded separately.
        const bool profileWasSet = qEnvironmentVariableIsSet("VL_PROFILE_DIR");
        // The QVERIFY and QCOMPARE macros return from the function on failure. The guard restores
        // the environment on those paths too, so later tests don't inherit it.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CACHE_HOME", cacheBefore);
            if (profileWasSet)
                qputenv("VL_PROFILE_DIR", profileBefore);
            else
                qunsetenv("VL_PROFILE_DIR");
        });
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath("xdg")));
        if (profile.isNull())
            qunsetenv("VL_PROFILE_DIR");
        else
            qputenv("VL_PROFILE_DIR", QFile::encodeName(profile.isEmpty() ? QString() : home.filePath(profile)));

        std::shared_ptr<QTemporaryDir> directory = newOpenedDirectory();
        QVERIFY(directory && directory->isValid());
        const QString copy = directory->filePath("minutes.pdf");
        QVERIFY(writeFile(copy));
        QCOMPARE(rootOf(copy), home.filePath(root));
        QCOMPARE(QFileInfo(directory->path()).fileName().left(7), QString("opened-"));
        // The last holder letting go removes the folder.
        const QString folder = directory->path();
        directory.reset();
        QVERIFY(!QFileInfo::exists(folder));
    }

    // A second instance starts beside another: what the other still holds stays.
    void startUpCleanUp_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("kept");
        QTest::newRow("held by a running instance") << "held" << true;
        QTest::newRow("its instance was killed") << "killed" << false;
        QTest::newRow("left without a lock") << "unlocked" << false;
        QTest::newRow("link to a folder elsewhere") << "link" << true;
        QTest::newRow("another cache folder") << "other" << true;
    }

    void startUpCleanUp()
    {
        QFETCH(QString, entry);
        QFETCH(bool, kept);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.filePath("runtime")));
        // The XDG rules want a runtime folder that only its owner can enter, and Qt warns about
        // one with wider permissions.
        QVERIFY(QFile::setPermissions(home.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QProcessEnvironment env = environment(home.path());
        const QString cache = home.filePath("profile/cache");
        QVERIFY(QDir().mkpath(cache));

        QString file;
        QProcess holder;
        // Declared after home and holder, so it runs before either is destroyed: a failed check
        // can't leave the holder alive while its folder is being deleted.
        const auto stop = qScopeGuard([&] {
            if (holder.state() != QProcess::NotRunning) {
                holder.kill();
                holder.waitForFinished(30000);
            }
        });
        if (entry == "held" || entry == "killed") {
            file = startHolder(holder, env);
            QVERIFY(!file.isEmpty());
            // A run on a profile of its own keeps its copies there.
            QCOMPARE(rootOf(file), cache);
            if (entry == "killed") {
                // kill gives the holder no chance to run destructors, so the copy is still there
                // for the next start-up to find.
                holder.kill();
                QVERIFY(holder.waitForFinished(30000));
            }
        } else if (entry == "unlocked") {
            // The name has the opened- prefix but no process holds the folder. The inner folder
            // makes the clean-up remove a tree and not just files at the top.
            file = cache + "/opened-Ab12Cd/inner/minutes.pdf";
            QVERIFY(writeFile(file));
        } else if (entry == "link") {
            file = home.filePath("outside/minutes.pdf");
            QVERIFY(writeFile(file));
            // The link is named like a folder of copies, but the file checked lies at its target.
            // The test therefore shows that the target's contents survive and says nothing about
            // the link itself.
            QVERIFY(QFile::link(home.filePath("outside"), cache + "/opened-Zz99Yy"));
        } else {
            file = cache + "/kept/minutes.pdf";
            QVERIFY(writeFile(file));
        }
        // Without this, a file that was never created would count as cleaned up in the rows that
        // expect removal.
        QVERIFY(QFileInfo::exists(file));

        // The probe ends the program at its first shown window, after its start-up clean-up.
        QProcessEnvironment probed = env;
        probed.insert("QT_PLUGIN_PATH", PROBE_PLUGINS);
        probed.insert("QT_QPA_GENERIC_PLUGINS", "velmorshowprobe");
        QProcess program;
        program.setProcessEnvironment(probed);
        program.start(VELMOR_PROGRAM, {"--velmor-original"});
        QVERIFY(program.waitForFinished(120000));
        const QByteArray out = program.readAllStandardOutput();
        // Proves that the program got as far as its first window. If it had ended earlier, the
        // rows that expect a kept file would pass without any clean-up having run.
        QVERIFY2(out.startsWith("shown "), out.constData());
        QCOMPARE(QFileInfo::exists(file), kept);

        if (entry == "held") {
            QCOMPARE(holder.state(), QProcess::Running);
            // Closing the holder's input ends its read loop, so it exits normally and removes its
            // own folder.
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(30000));
            QCOMPARE(holder.exitCode(), 0);
            QVERIFY(!QFileInfo::exists(QFileInfo(file).path()));
        }
    }
};

int main(int argc, char** argv)
{
    // Handled before the test application is built, since holdOpenedCopy creates its own and a
    // process may have only one, and before qExec, which would reject the unknown option.
    if (argc == 2 && qstrcmp(argv[1], "--hold-opened-copy") == 0)
        return holdOpenedCopy(argc, argv);
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName("Velmor");
    QCoreApplication::setApplicationName("Velmor");
    OpenedCopiesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_openedcopies.moc"
