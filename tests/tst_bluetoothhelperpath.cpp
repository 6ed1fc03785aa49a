/*
 * Shows that an advertising panel does not fall back to a peripheral program found on PATH: with
 * none beside the application, the attempt ends in the could-not-start status.
 */
#include "nearby/bluetoothpanel.h"

#include <QDir>
#include <QLabel>
#include <QStandardPaths>
#include <QTest>

// Runs from a folder without the peripheral program, while one of that name lies on PATH.
class BluetoothHelperPathTest : public QObject {
    Q_OBJECT

private slots:
    void startsOnlyTheProgramBesideTheApplication()
    {
        // Both conditions must hold first, or the final status would say nothing about where the
        // panel looks.
        QVERIFY(!QFile::exists(QDir(QCoreApplication::applicationDirPath()).filePath("Velmor.BlePeripheral")));
        QVERIFY2(!QStandardPaths::findExecutable("Velmor.BlePeripheral").isEmpty(), "the stand-in is not on PATH");
        qputenv("VELMOR_FAKE_PERIPHERAL_SCRIPT", "silent");

        Bluetooth::Panel panel(nullptr, QString());
        panel.start(true);
        QTRY_COMPARE_WITH_TIMEOUT(panel.findChild<QLabel*>("bleStatus")->text(),
                                  QString::fromUtf8("蓝牙广播未能启动，可改为查找对方或使用二维码。"), 30000);
    }
};

QTEST_MAIN(BluetoothHelperPathTest)
#include "tst_bluetoothhelperpath.moc"
