// How long it takes from nothing to a shown main window, beside a bare QMainWindow.

#include "app/mainwindow.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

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
