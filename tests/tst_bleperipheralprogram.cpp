/*
 * Starts a Bluetooth panel against the real helper program and checks that, on a machine without
 * an adapter, the missing hardware is reported to the user together with the other ways to pair.
 */
#include "nearby/bluetoothpanel.h"

#include <QBluetoothLocalDevice>
#include <QDir>
#include <QLabel>
#include <QTest>

// Runs beside the real peripheral program, the way the main program does.
class BlePeripheralProgramTest : public QObject {
    Q_OBJECT

private slots:
    void reportsAMissingAdapter()
    {
        // Checked first, so that a missing program is not mistaken for a missing adapter.
        QVERIFY(QFile::exists(QDir(QCoreApplication::applicationDirPath()).filePath("Velmor.BlePeripheral")));
        if (!QBluetoothLocalDevice::allDevices().isEmpty())
            QSKIP("this machine has a Bluetooth adapter");
        Bluetooth::Panel panel(nullptr, QString());
        panel.start(true);
        QTRY_COMPARE_WITH_TIMEOUT(panel.findChild<QLabel*>("bleStatus")->text(),
                                  QString::fromUtf8("这台电脑缺少可广播的蓝牙适配器。可改为查找对方或使用二维码。"),
                                  30000);
    }
};

QTEST_MAIN(BlePeripheralProgramTest)
#include "tst_bleperipheralprogram.moc"
