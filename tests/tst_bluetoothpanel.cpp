/*
 * Drives a Bluetooth::Panel through its buttons, child objects and signals, and checks status
 * texts, widget states and delivered links. For advertising, script() selects the behaviour of a
 * separate peripheral program through environment variables, and the tests compare the log it
 * writes with what the panel shows. For scanning, device reports are emitted by hand on the
 * panel's own discovery agent, so most list tests need no radio. Because the program runs as its
 * own process, results are polled with generous limits, and script() has to come before the panel
 * starts an attempt.
 */
#include "nearby/bluetoothpanel.h"
#include "nearby/nearbyplatform.h"

#include <QApplication>
#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QLowEnergyController>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>

namespace {

// The two links differ in both the number and the trailing part, so a test that expects one cannot
// pass on the other.
const QString friendLink = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');
const QString otherLink = "velmor://chat.example:8443/add/210987654321." + QString(32, 'b');
const QBluetoothUuid linkService(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605001")));
// The last six hex digits, a1b2c3, are what a tagged device is listed under: listsPeers expects
// "Velmor A1B2C3" for it.
const QBluetoothUuid peerTag(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-47af52a1b2c3")));

// These texts are compared whole with the panel's status label, so a change of wording in the
// panel has to be made here too.
const QString initialText = QString::fromUtf8("请选择查找对方，或让对方查找本机。");
const QString noAdapterText = QString::fromUtf8("这台电脑缺少可广播的蓝牙适配器。可改为查找对方或使用二维码。");
const QString badFrameText = QString::fromUtf8("收到的蓝牙数据格式不正确，请重新连接。");
const QString otherLineText = QString::fromUtf8("系统无法继续广播，请检查蓝牙权限或改用扫码。");
const QString endedText = QString::fromUtf8("蓝牙广播已结束，可重新连接或使用二维码。");
const QString refusedText = QString::fromUtf8("两台设备需要分别选择分享和接收，并核对同一组字符。");
const QString timeoutText = QString::fromUtf8("蓝牙操作超时。请让两台设备均保持此页打开，再重新开始。");
const QString readyText = QString::fromUtf8("本机正在广播。请在另一台设备上选择这台电脑，并核对两端的字符。");
const QString scanFailedText = QString::fromUtf8("无法扫描。请检查蓝牙是否开启，以及系统是否允许附近设备访问。");

QLabel* statusOf(QWidget* panel)
{
    return panel->findChild<QLabel*>("bleStatus");
}

QPushButton* button(QWidget* panel, const char* name)
{
    return panel->findChild<QPushButton*>(name);
}

// Writes an image only when VELMOR_SCREENSHOTS names a folder; an ordinary run leaves no files. A
// failed save marks the running test as failed, but returns only from this helper.
void saveScreenshot(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(widget->grab().save(folder + "/" + name));
}

// Builds a report as the discovery agent would deliver it. The low-energy configuration and the
// service list are set explicitly because the constructor takes only address, name and device
// class.
QBluetoothDeviceInfo device(const QString& address, const QString& name, const QList<QBluetoothUuid>& services)
{
    QBluetoothDeviceInfo info(QBluetoothAddress(address), name, 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    info.setServiceUuids(services);
    return info;
}

} // namespace

// The tests share one temporary folder, one log path and the process environment, so each test
// that runs the program calls script() first to replace what an earlier one left behind.
class BluetoothPanelTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    QString logPath() const { return folder.filePath("peripheral.log"); }

    // Reads the whole log afresh on each call. A log that does not exist yet gives an empty list,
    // so tests can start polling before the program has written anything.
    QStringList logLines() const
    {
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Returns the matching lines in log order with the prefix cut off: for "IN SET 4401" and the
    // prefix "IN SET " the entry is "4401".
    QStringList logged(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : logLines())
            if (line.startsWith(prefix))
                found << line.mid(prefix.size());
        return found;
    }

    // The stand-in peripheral program's next run.
    void script(const QByteArray& name, const QString& link = QString())
    {
        // The old log goes first because tests count its lines: a "CODE " line left from an
        // earlier run would spoil the wait for exactly one.
        QFile::remove(logPath());
        // The variables are set in this process for the program to inherit, so they affect only a
        // run started afterwards.
        qputenv("VELMOR_FAKE_PERIPHERAL_SCRIPT", name);
        qputenv("VELMOR_FAKE_PERIPHERAL_LINK", link.toUtf8());
        qputenv("VELMOR_FAKE_PERIPHERAL_LOG", logPath().toUtf8());
    }

    // Runs an advertised transfer up to the shown code, and checks that both ends show it.
    void untilCodeShown(Bluetooth::Panel& panel)
    {
        // The panel must already be shown, since a child of a hidden window never counts as
        // visible and the wait below would run out. A failed check in here leaves only this
        // helper; the caller carries on.
        QTest::mouseClick(button(&panel, "bleAdvertise"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(button(&panel, "bleConfirm")->isVisible(), 30000);
        QVERIFY(button(&panel, "bleConfirm")->isEnabled());
        // The program logs its code independently of the panel's display, so the line may arrive
        // after the button appears.
        QTRY_COMPARE_WITH_TIMEOUT(logged("CODE ").size(), 1, 30000);
        const QString code = logged("CODE ").first();
        // Four groups of four uppercase hex digits with single spaces, 19 characters in all.
        QVERIFY(QRegularExpression("^[0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}$").match(code).hasMatch());
        // The expected text is built from the code in the program's log, so equality proves that
        // both ends arrived at the same one.
        QCOMPARE(statusOf(&panel)->text(),
                 QString::fromUtf8("请核对两台设备均显示 %1。只有完全一致时才确认。").arg(code));
    }

private slots:
    void initTestCase()
    {
        // Without the folder there is no log to read, and without the program beside the test
        // executable no advertising test can run. A failure here stops the whole class early.
        QVERIFY(folder.isValid());
        QVERIFY(QFile::exists(QDir(QCoreApplication::applicationDirPath()).filePath("Velmor.BlePeripheral")));
    }

    // Runs before each test and each data row, undoing the 300 ms limit of the time-out row. Two
    // minutes is well beyond the 30-second waits, so an attempt does not expire while a test is
    // still polling.
    void init() { NearbyPlatform::setBluetoothAttemptTimeout(120000); }

    void startsIdle()
    {
        Bluetooth::Panel panel(nullptr, friendLink);
        // Showing the panel gives the visibility checks meaning: in a hidden window the negative
        // ones would hold whatever the panel did.
        panel.show();
        QCOMPARE(statusOf(&panel)->text(), initialText);
        QVERIFY(button(&panel, "bleScan")->isVisible());
        QVERIFY(button(&panel, "bleAdvertise")->isVisible());
        QVERIFY(!panel.findChild<QListWidget*>("blePeers")->isVisible());
        QVERIFY(!button(&panel, "bleConnect")->isVisible());
        QVERIFY(!button(&panel, "bleConnect")->isEnabled());
        QVERIFY(!button(&panel, "bleConfirm")->isVisible());
    }

    // Exactly one side holds a link in each row, because a transfer needs one sharer and one
    // receiver. Only the first row asks for a screenshot.
    void transfersOverThePeripheral_data()
    {
        QTest::addColumn<QString>("panelLink");
        QTest::addColumn<QString>("peerLink");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("panel shares") << friendLink << QString() << "bluetooth-panel.png";
        QTest::newRow("panel receives") << QString() << friendLink << QString();
    }

    void transfersOverThePeripheral()
    {
        QFETCH(QString, panelLink);
        QFETCH(QString, peerLink);
        QFETCH(QString, screenshot);
        script("central", peerLink);
        Bluetooth::Panel panel(nullptr, panelLink);
        panel.resize(420, 260);
        panel.show();
        QSignalSpy transferred(&panel, &Bluetooth::Panel::transferred);
        untilCodeShown(panel);
        if (!screenshot.isEmpty())
            saveScreenshot(&panel, screenshot);

        QTest::mouseClick(button(&panel, "bleConfirm"), Qt::LeftButton);
        // Checked straight after the click, with no wait: the button must be disabled at once so
        // that a second click cannot confirm again.
        QVERIFY(!button(&panel, "bleConfirm")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(transferred.size(), 1, 30000);
        // The signal carries what came from the peer, so this covers receiving; the log checks
        // below cover what the peer saw.
        QCOMPARE(transferred.first().first().toString(), peerLink);
        // When the panel shares, the program must have logged exactly one link, and the right one:
        // comparing the whole list also catches a repeat. When the panel receives, the program
        // must have seen one acknowledgement.
        if (peerLink.isEmpty())
            QCOMPARE(logged("LINK "), QStringList{panelLink});
        else
            QCOMPARE(logged("ACKNOWLEDGED").size(), 1);
        QVERIFY(logged("REFUSED ").isEmpty());
    }

    void acknowledgementPublishesNextFrame()
    {
        script("ack_once");
        Bluetooth::Panel panel(nullptr, friendLink);
        // Starts advertising directly, without a button, so the panel need not be shown.
        panel.start(true);
        QTRY_COMPARE_WITH_TIMEOUT(logged("IN SET ").size(), 3, 30000);
        QCOMPARE(statusOf(&panel)->text(), readyText);
        const QStringList sets = logged("IN SET ");
        // The hello of the sharing side: 'D', message 1, frames 0 and 1 of 3, then 'H' 'S'.
        QVERIFY2(sets.at(0).startsWith("44010003" "4853"), qPrintable(sets.at(0)));
        // The first frame is published twice, and only the third SET moves on: its third byte is
        // 01 where the first two have 00, while message number and frame count stay the same.
        QCOMPARE(sets.at(1), sets.at(0));
        QVERIFY2(sets.at(2).startsWith("44010103"), qPrintable(sets.at(2)));
        // 40 hex digits are 20 bytes: the four header bytes and 16 bytes of content. A frame of 21
        // bytes coming the other way is rejected in failuresEndTheAttempt.
        QCOMPARE(sets.at(2).size(), 40);
        for (const QString& set : sets)
            QCOMPARE(set, set.toLower());
    }

    // Each row pairs a program behaviour with the status it must end in. Several behaviours share
    // a text: a wrong digit count, an overlong frame and non-hex characters all count as a
    // malformed frame.
    void failuresEndTheAttempt_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("status");
        QTest::newRow("no adapter") << QByteArray("no_adapter") << 120000 << noAdapterText;
        QTest::newRow("unsupported") << QByteArray("unsupported") << 120000 << noAdapterText;
        QTest::newRow("odd hex") << QByteArray("odd_hex") << 120000 << badFrameText;
        QTest::newRow("21 bytes") << QByteArray("long_frame") << 120000 << badFrameText;
        QTest::newRow("not hex") << QByteArray("non_hex") << 120000 << badFrameText;
        QTest::newRow("refused frame") << QByteArray("refused_frame") << 120000 << refusedText;
        QTest::newRow("unknown line") << QByteArray("unknown_line") << 120000 << otherLineText;
        QTest::newRow("empty line") << QByteArray("empty_line") << 120000 << otherLineText;
        QTest::newRow("early exit") << QByteArray("early_exit") << 120000 << endedText;
        // The only row whose limit can expire within the wait. The same "silent" behaviour reaches
        // the ready text when the limit is long, as the second half of the test shows.
        QTest::newRow("time-out") << QByteArray("silent") << 300 << timeoutText;
    }

    void failuresEndTheAttempt()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, timeout);
        QFETCH(QString, status);
        script(name);
        NearbyPlatform::setBluetoothAttemptTimeout(timeout);
        Bluetooth::Panel panel(nullptr, friendLink);
        panel.show();
        QSignalSpy transferred(&panel, &Bluetooth::Panel::transferred);
        QTest::mouseClick(button(&panel, "bleAdvertise"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(&panel)->text(), status, 30000);
        // The failure must also stop the timer; left running, it could expire later and replace
        // the reason shown with the time-out text.
        QVERIFY(!panel.findChild<QTimer*>("attemptTimer")->isActive());
        QVERIFY(!button(&panel, "bleConfirm")->isVisible());
        // Started again, the panel runs a fresh attempt.
        script("silent");
        // Puts the long limit back for the second attempt, since the time-out row had cut it to
        // 300 ms.
        NearbyPlatform::setBluetoothAttemptTimeout(120000);
        QTest::mouseClick(button(&panel, "bleAdvertise"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(&panel)->text(), readyText, 30000);
        // Covers both attempts: neither the failure nor the restart may report a transfer.
        QVERIFY(transferred.isEmpty());
    }

    void deliveryWaitsAndResetCancels_data()
    {
        QTest::addColumn<bool>("resetAtCompletion");
        QTest::newRow("delivered") << false;
        QTest::newRow("reset in time") << true;
    }

    // Checks the pause between a completed transfer and its delivery. One row lets the pause run
    // out and measures it; the other resets the panel within it and then runs a second transfer to
    // show that the first link never arrives.
    void deliveryWaitsAndResetCancels()
    {
        QFETCH(bool, resetAtCompletion);
        Bluetooth::Panel panel(nullptr, QString());
        panel.show();
        QSignalSpy transferred(&panel, &Bluetooth::Panel::transferred);
        script("central", otherLink);
        untilCodeShown(panel);

        // Completion stops the attempt's timer while the status stays as it was.
        QElapsedTimer sinceCompletion;
        bool resetDone = false;
        auto* timer = panel.findChild<QTimer*>("attemptTimer");
        auto* process = panel.findChild<QProcess*>();
        // Both objects are looked up after the code is shown, when the program is running. The
        // check also guards the connect call and the lambda against a null pointer.
        QVERIFY(timer && process);
        // Qt calls slots in the order they were connected, so this one runs after any the panel
        // attached earlier to the same signal and sees the timer as they left it.
        connect(process, &QProcess::readyReadStandardOutput, &panel, [&] {
            // Output that arrives while the timer runs belongs to the unfinished exchange. Once
            // the clock has started, the lambda does nothing more, so completion is recorded once,
            // and the second transfer does not trigger another reset.
            if (sinceCompletion.isValid() || timer->isActive())
                return;
            sinceCompletion.start();
            QVERIFY(transferred.isEmpty());
            // The zero-delay timer puts the reset off until control is back in the event loop, so
            // the panel is not reset from inside its process's own signal.
            if (resetAtCompletion)
                QTimer::singleShot(0, &panel, [&] {
                    panel.reset();
                    resetDone = true;
                });
        });
        QTest::mouseClick(button(&panel, "bleConfirm"), Qt::LeftButton);

        if (!resetAtCompletion) {
            QTRY_COMPARE_WITH_TIMEOUT(transferred.size(), 1, 30000);
            QVERIFY(sinceCompletion.isValid());
            // The clock started when completion was noticed, so this requires a pause of at least
            // 300 ms before the signal.
            QVERIFY2(sinceCompletion.elapsed() >= 300, qPrintable(QString::number(sinceCompletion.elapsed())));
            QCOMPARE(transferred.first().first().toString(), otherLink);
            return;
        }
        // Waiting for the flag keeps the pending reset from falling into the second transfer and
        // cancelling that one instead.
        QTRY_VERIFY_WITH_TIMEOUT(resetDone, 30000);
        // A second transfer completes later than the first one would have been delivered:
        // only its link may arrive.
        script("central", friendLink);
        untilCodeShown(panel);
        QTest::mouseClick(button(&panel, "bleConfirm"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!transferred.isEmpty(), 30000);
        // A late delivery of otherLink would make the count two or put the wrong link first; the
        // two transfers use different links so that they can be told apart.
        QCOMPARE(transferred.size(), 1);
        QCOMPARE(transferred.first().first().toString(), friendLink);
    }

    // The rows cover a program that exits when told to and one that does not; in both, no process
    // may be left.
    void destroyingStopsThePeripheral_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("leaves on STOP") << QByteArray("silent");
        QTest::newRow("ignores STOP") << QByteArray("stubborn");
    }

    void destroyingStopsThePeripheral()
    {
        QFETCH(QByteArray, name);
        script(name);
        auto panel = std::make_unique<Bluetooth::Panel>(nullptr, friendLink);
        panel->start(true);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(panel.get())->text(), readyText, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(logged("PID ").size(), 1, 30000);
        const pid_t pid = logged("PID ").first().toInt();
        QVERIFY(pid > 0);
        // Signal 0 delivers nothing and only tests whether the process exists. Checking it now
        // keeps the final check from passing on a process that was never there.
        QVERIFY(::kill(pid, 0) == 0);
        // This is the smart pointer's reset: it destroys the panel, unlike Panel::reset(), which
        // leaves the object usable.
        panel.reset();
        // There is no polling from here on, so the destructor itself must have sent STOP and
        // waited for the end. An exited child that nobody has waited for would still answer signal
        // 0.
        QVERIFY(logLines().contains("IN STOP"));
        // Gone, and reaped: a program that ignores STOP was killed.
        QVERIFY(::kill(pid, 0) != 0);
    }

    void scanFailsWithoutAdapter()
    {
        // The failure can be provoked only where no adapter exists; elsewhere a real scan could
        // start, so the test is skipped.
        if (!QBluetoothLocalDevice::allDevices().isEmpty())
            QSKIP("this machine has a Bluetooth adapter");
        Bluetooth::Panel panel(nullptr, QString());
        panel.show();
        QTest::mouseClick(button(&panel, "bleScan"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(&panel)->text(), scanFailedText, 30000);
        QVERIFY(!panel.findChild<QListWidget*>("blePeers")->isEnabled());
    }

    // Each row gives the reports in order and the list texts expected from them. A text is a name
    // followed by the last six characters of the address, so 11:22:33:44:55:66 ends in ":55:66".
    void listsPeers_data()
    {
        QTest::addColumn<QList<QBluetoothDeviceInfo>>("reports");
        QTest::addColumn<QStringList>("rows");
        // Longer than the list allows: of the 120 characters 96 are kept, and the address part is
        // added after the cut, so it stays readable.
        const QString longName(120, QLatin1Char('N'));
        // The tag alone is enough to be listed, and the name made from it takes the place of the
        // reported "Phone".
        QTest::newRow("peer tag") << QList<QBluetoothDeviceInfo>{device("11:22:33:44:55:66", "Phone", {peerTag})}
                                  << QStringList{QString::fromUtf8("Velmor A1B2C3 · :55:66")};
        QTest::newRow("long name") << QList<QBluetoothDeviceInfo>{device("11:22:33:44:55:77", longName, {linkService})}
                                   << QStringList{longName.left(96) + QString::fromUtf8(" · :55:77")};
        QTest::newRow("no name") << QList<QBluetoothDeviceInfo>{device("11:22:33:44:55:88", QString(), {linkService})}
                                 << QStringList{QString::fromUtf8("Velmor 设备 · :55:88")};
        // The second report has the same address, so it must change the text of the existing row
        // instead of adding one.
        QTest::newRow("updated keeps one row")
            << QList<QBluetoothDeviceInfo>{device("11:22:33:44:55:99", "Old", {linkService}),
                                           device("11:22:33:44:55:99", "New", {linkService})}
            << QStringList{QString::fromUtf8("New · :55:99")};
        QTest::newRow("neither service nor tag")
            << QList<QBluetoothDeviceInfo>{device("11:22:33:44:55:aa", "Speaker", {QBluetoothUuid(quint16(0x180f))})}
            << QStringList{};
        // Offering the service is not enough: a report with the null address gets no row.
        QTest::newRow("no key") << QList<QBluetoothDeviceInfo>{device("00:00:00:00:00:00", "Nameless", {linkService})}
                                << QStringList{};
        QList<QBluetoothDeviceInfo> five;
        QStringList fiveRows;
        for (int index = 1; index <= 5; ++index) {
            five << device(QString("11:22:33:44:55:0%1").arg(index), QString("Laptop %1").arg(index), {linkService});
            // One arg() call fills both places, so index 1 gives "Laptop 1 · :55:01".
            fiveRows << QString::fromUtf8("Laptop %1 · :55:0%1").arg(index);
        }
        QTest::newRow("five devices") << five << fiveRows;
    }

    void listsPeers()
    {
        QFETCH(QList<QBluetoothDeviceInfo>, reports);
        QFETCH(QStringList, rows);
        // The hold is on only while the scan starts. The reports are then emitted by hand, so the
        // rows expected do not depend on devices in the room.
        NearbyPlatform::setBluetoothDiscoveryHeld(true);
        Bluetooth::Panel panel(nullptr, QString());
        panel.show();
        QTest::mouseClick(button(&panel, "bleScan"), Qt::LeftButton);
        NearbyPlatform::setBluetoothDiscoveryHeld(false);
        QCOMPARE(statusOf(&panel)->text(), QString::fromUtf8("正在查找附近的 Velmor 设备…"));
        auto* agent = panel.findChild<QBluetoothDeviceDiscoveryAgent*>();
        QVERIFY(agent);
        QCOMPARE(agent->lowEnergyDiscoveryTimeout(), 20000);
        for (int index = 0; index < reports.size(); ++index) {
            // A report with the same address as the one just before it is sent as an update. Only
            // neighbours are compared, so a data row must place repeated addresses next to each
            // other.
            if (index > 0 && reports.at(index).address() == reports.at(index - 1).address())
                emit agent->deviceUpdated(reports.at(index), QBluetoothDeviceInfo::Field::All);
            else
                emit agent->deviceDiscovered(reports.at(index));
        }
        auto* list = panel.findChild<QListWidget*>("blePeers");
        QStringList shown;
        for (int row = 0; row < list->count(); ++row)
            shown << list->item(row)->text();
        // Compares order as well as content: rows must stand in the order in which the devices
        // were reported.
        QCOMPARE(shown, rows);
        QCOMPARE(list->isVisible(), !rows.isEmpty());
        QCOMPARE(button(&panel, "bleConnect")->isVisible(), !rows.isEmpty());

        // The end of the scan picks its text by whether anything was listed.
        emit agent->finished();
        QCOMPARE(statusOf(&panel)->text(), rows.isEmpty()
                                               ? QString::fromUtf8("未发现 Velmor 设备。请确认对方已开启显示，再重新查找。")
                                               : QString::fromUtf8("请选择附近的 Velmor 设备。"));
        if (rows.isEmpty())
            return;
        // The row keeps the full address as data, because its text shows only the end of it.
        QCOMPARE(list->item(0)->data(Qt::UserRole).toString(), reports.first().address().toString());
        const int frame = 2 * list->frameWidth();
        // The list grows with its rows up to three and then scrolls: one device gives one row
        // height plus the frame, five give three. The font-based minimum applies when the size
        // hint is smaller.
        const int rowHeight = std::max(list->sizeHintForRow(0), list->fontMetrics().height() + 6);
        QCOMPARE(list->height(), rowHeight * std::min<int>(rows.size(), 3) + frame);

        // Picking a device disables the list; the connect button does nothing more after that.
        QVERIFY(!button(&panel, "bleConnect")->isEnabled());
        list->setCurrentRow(0);
        QVERIFY(button(&panel, "bleConnect")->isEnabled());
        QTest::mouseClick(button(&panel, "bleConnect"), Qt::LeftButton);
        QVERIFY(!list->isEnabled());
        // One controller means one connection attempt; the second click below must not create
        // another.
        QCOMPARE(panel.findChildren<QLowEnergyController*>().size(), 1);
        QTest::mouseClick(button(&panel, "bleConnect"), Qt::LeftButton);
        QCOMPARE(panel.findChildren<QLowEnergyController*>().size(), 1);
    }

    void heightOfOneAndFive()
    {
        NearbyPlatform::setBluetoothDiscoveryHeld(true);
        Bluetooth::Panel panel(nullptr, QString());
        panel.show();
        panel.start(false);
        NearbyPlatform::setBluetoothDiscoveryHeld(false);
        auto* agent = panel.findChild<QBluetoothDeviceDiscoveryAgent*>();
        auto* list = panel.findChild<QListWidget*>("blePeers");
        emit agent->deviceDiscovered(device("11:22:33:44:55:01", "One", {linkService}));
        // Takes the height of one row from the list itself instead of calculating it, so the
        // three-row cap is checked independently of the formula in listsPeers.
        const int inner = list->height() - 2 * list->frameWidth();
        QVERIFY(inner > 0);
        for (int index = 2; index <= 5; ++index)
            emit agent->deviceDiscovered(device(QString("11:22:33:44:55:0%1").arg(index), "More", {linkService}));
        QCOMPARE(list->count(), 5);
        QCOMPARE(list->height(), 3 * inner + 2 * list->frameWidth());
    }

    void nearbyDialogClosesWhenHidden_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("suspended") << int(Qt::ApplicationSuspended);
        QTest::newRow("hidden") << int(Qt::ApplicationHidden);
    }

    void nearbyDialogClosesWhenHidden()
    {
        QFETCH(int, state);
        bool seen = false;
        // Queued before the dialog opens, because receiveOverBluetooth blocks while it is up; the
        // lambda then runs inside the dialog's event loop.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QString::fromUtf8("附近的 Velmor 设备"));
            QVERIFY(dialog->findChild<Bluetooth::Panel*>());
            seen = true;
            // Merely losing focus must leave the dialog open; only the state from the data row may
            // close it.
            emit qApp->applicationStateChanged(Qt::ApplicationInactive);
            QVERIFY(dialog->isVisible());
            emit qApp->applicationStateChanged(Qt::ApplicationState(state));
            if (dialog->isVisible())
                dialog->accept();
        });
        QCOMPARE(receiveOverBluetooth(nullptr), QString());
        // Proves that the lambda got past its dialog checks; an empty result alone would also come
        // from a call that opened nothing.
        QVERIFY(seen);
    }

    void sharingANonLinkOpensNothing()
    {
        bool opened = false;
        // A modal dialog would block the call below, but its event loop would let this timer tick.
        // The tick records the dialog and closes it, so the test fails instead of hanging.
        auto* watch = new QTimer(this);
        watch->setInterval(1);
        connect(watch, &QTimer::timeout, this, [&] {
            if (auto* dialog = QApplication::activeModalWidget()) {
                opened = true;
                dialog->close();
            }
        });
        watch->start();
        shareOverBluetooth(nullptr, "https://example.com/");
        watch->stop();
        delete watch;
        QVERIFY(!opened);
    }
};

QTEST_MAIN(BluetoothPanelTest)
#include "tst_bluetoothpanel.moc"
