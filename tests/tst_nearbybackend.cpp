// The Bluetooth, NFC, camera and QR libraries come in a module that is loaded when a
// feature first needs it; without the module each feature says it is missing.

#include "nearby/bluetoothpanel.h"
#include "nearby/nearbybackend.h"
#include "nearby/nfcreader.h"
#include "nearby/pairinginput.h"
#include "nearby/qrcode.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// The order counts: loadedLibraries() keeps it, and loadsOnFirstUse() compares the two lists as a
// whole.
const QStringList heavyLibraries{"libvelmornearbyparts.so", "libQt6Bluetooth.so", "libQt6Nfc.so",
                                 "libQt6Multimedia.so", "libZXing.so", "libqrcodegencpp.so"};

// Those of heavyLibraries this process has mapped.
QStringList loadedLibraries()
{
    QFile maps("/proc/self/maps");
    // The made-up entry matches neither expected list, so an unreadable map fails the test instead
    // of looking like "nothing loaded".
    if (!maps.open(QIODevice::ReadOnly))
        return {"unreadable maps"};
    const QString mapped = QString::fromUtf8(maps.readAll());
    QStringList loaded;
    // The slash ties the match to the start of a file name. The end is left open, so a mapped
    // "libQt6Nfc.so.6" counts as "libQt6Nfc.so".
    for (const QString& library : heavyLibraries)
        if (mapped.contains("/" + library))
            loaded.append(library);
    return loaded;
}

// Runs `step` on the first modal dialog once it is on screen, and closes it afterwards.
void onModal(std::function<void(QDialog*)> step)
{
    // A modal dialog blocks its caller, so the step has to come from a timer that the dialog's own
    // event loop keeps running.
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the step, because a step that runs the event loop would otherwise be
        // started again by the next tick. Deletion is deferred since the running lambda belongs to
        // this timer's connection.
        timer->stop();
        timer->deleteLater();
        step(dialog);
        // Also covers a step that a failed check ended early; left open, the dialog would keep the
        // test blocked.
        if (dialog->isVisible())
            dialog->reject();
    });
    timer->start();
}

QPushButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (QPushButton* button : parent->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

} // namespace

class NearbyBackendTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    // Drawn in loadsOnFirstUse() while the module works, so that withoutModule() has a real image
    // whose decoding can fail.
    QImage code;

private slots:
    // Runs first, before anything else in this process could have used the module.
    void loadsOnFirstUse()
    {
        QCOMPARE(loadedLibraries(), QStringList());
        // Building the nearby windows needs none of it.
        {
            Bluetooth::Panel panel(nullptr, QString());
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
        }
        QCOMPARE(loadedLibraries(), QStringList());

        code = renderQrImage("velmor://chat.example:8443/add/x");
        QVERIFY(!code.isNull());
        QCOMPARE(loadedLibraries(), heavyLibraries);
        QCOMPARE(decodeQrImage(code), QString("velmor://chat.example:8443/add/x"));
    }

    void withoutModule_data()
    {
        QTest::addColumn<QString>("path");
        QVERIFY(folder.isValid());
        QTest::newRow("absent") << folder.filePath("absent/velmornearbyparts");
        // The file has the "lib" prefix and ".so" ending, but the row's path below leaves both
        // out; the loader adds them and finds a file it cannot load.
        QFile broken(folder.filePath("libvelmornearbyparts.so"));
        QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("not a library") > 0);
        broken.close();
        QTest::newRow("not a library") << folder.filePath("velmornearbyparts");
    }

    void withoutModule()
    {
        QFETCH(QString, path);
        // Setting a path also drops the earlier outcome: the module loaded in the first test no
        // longer counts, and each row gets its own attempt and warning.
        setNearbyBackendPath(path);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Bluetooth, NFC, the camera and QR codes are unavailable:"));
        QVERIFY(!nearbyBackend());
        // Tried once: later uses neither try again nor warn again.
        QTest::failOnWarning(QRegularExpression("unavailable"));
        QVERIFY(!nearbyBackend());

        QVERIFY(renderQrImage("velmor").isNull());
        QCOMPARE(decodeQrImage(code), QString());
        QCOMPARE(nfcSupport(), 0);
        QVERIFY(!bluetoothLeAvailable());

        QObject owner;
        // The start succeeds even without the module; the caller learns of the failure from
        // nfcResult().
        QVERIFY(startNfc(&owner, 0, QString()));
        QCOMPARE(nfcResult(&owner), QString("unavailable"));
        stopNfc(&owner);

        Bluetooth::Panel panel(nullptr, QString());
        panel.show();
        QTest::mouseClick(panel.findChild<QPushButton*>("bleScan"), Qt::LeftButton);
        QCOMPARE(panel.findChild<QLabel*>("bleStatus")->text(), QString("此设备没有可用的蓝牙适配器。"));
        QVERIFY(!panel.findChild<QListWidget*>("blePeers")->isEnabled());

        // Stays false if the dialog does not appear or a check in the step returns early.
        bool checked = false;
        onModal([&checked](QDialog* dialog) {
            QPushButton* camera = buttonWithText(dialog, "开启摄像头");
            QVERIFY(camera);
            QTest::mouseClick(camera, Qt::LeftButton);
            // Direct children only, so that labels nested in other widgets do not shift the index
            // of the status label.
            const QList<QLabel*> labels = dialog->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
            QCOMPARE(labels.at(0)->text(), QString("摄像头暂不可用，可从图片识别。"));
            QVERIFY(camera->isEnabled());
            checked = true;
        });
        QVERIFY(openPairingInput(nullptr, "批准新设备", nullptr).isEmpty());
        QVERIFY(checked);
    }

    void cleanupTestCase() { setNearbyBackendPath(QString()); }
};

// Widgets need a QApplication, which this main creates.
QTEST_MAIN(NearbyBackendTest)
#include "tst_nearbybackend.moc"
