/*
 * Carries one link between two devices over Bluetooth Low Energy and shows the attempt in a widget
 * and a modal dialog. Panel owns the widgets and creates one Radio per attempt. The Radio holds a
 * Channel and moves its frames either as central, writing and reading through a BleCentral, or as
 * peripheral, exchanging text lines with a helper process. Both roles pass incoming data frames to
 * acceptFrame and end in checkDone or fail, which set the shared finished flag. The result returns
 * through a callback to the transferred signal, which closes the dialog. A Radio must go before
 * the widgets it points to.
 */
#include "nearby/bluetoothpanel.h"

#include "kit/livelanguage.h"
#include "kit/question.h"
#include "nearby/blecentral.h"
#include "nearby/bluetoothchannel.h"
#include "nearby/linkvalidator.h"
#include "nearby/nearbybackend.h"
#include "nearby/nearbyplatform.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace Bluetooth {

namespace {

const QUuid LinkServiceUuid(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605001")));
const QUuid CentralWriteUuid(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605002")));
const QUuid PeripheralFrameUuid(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605003")));
// Leaves the last 6 hex digits of the UUID free: a service UUID ending in 47af52a1b2c3 makes
// addPeer show "Velmor A1B2C3".
const QString PeerTagPrefix = QStringLiteral("7349ba70-4c84-47dd-9a03-47af52");

// The peripheral program lies beside the main one.
const QString peripheralProgram = QStringLiteral("Velmor.BlePeripheral");

constexpr int maxFrameBytes = 20;
// A full frame line is "FRAME " plus 20 bytes in hex, 6 + 40 = 46 characters, so valid lines fit
// well within this limit.
constexpr int helperLineLimit = 160;
// Milliseconds a finished Radio lives on before its result is handed over, which gives the last
// frame it published time to reach the peer.
constexpr int deliveryDelay = 350;
constexpr int helperExitWait = 350;
constexpr int idleReadDelay = 180;
constexpr int discoveryTimeout = 20000;
constexpr int peerNameLimit = 96;

QString text(const char* source)
{
    return QCoreApplication::translate("Bluetooth", source);
}

// The peripheral's frame as the central would read it: 1 to 20 bytes in lower-case hex, nothing else.
bool decodeFrame(const QByteArray& hex, QByteArray* frame)
{
    *frame = QByteArray::fromHex(hex);
    // fromHex skips characters that are not hex digits, so the result is encoded again and
    // compared: "4g1" decodes to one byte, but that byte gives "41" and the frame is refused.
    // Upper-case digits pass.
    return !frame->isEmpty() && frame->size() <= maxFrameBytes && hex.toLower() == frame->toHex();
}

} // namespace

// One attempt: its channel, its radio objects or peripheral program, its time-out and its failure.
class Radio : public QObject {
public:
    Radio(Panel* panel, const QString& link, QLabel* status, QListWidget* peers, QPushButton* confirm,
          std::function<void(QString)> deliverTo, bool advertiseRole)
        : QObject(panel),
          channel(link),
          deliver(std::move(deliverTo)),
          statusLabel(status),
          peerList(peers),
          confirmButton(confirm),
          advertise(advertiseRole)
    {
        // The parent makes the timer findable by its object name. As a member it is destroyed
        // before the QObject base, and so leaves the child list before that base deletes its
        // children.
        attemptTimer.setParent(this);
        attemptTimer.setObjectName(QStringLiteral("attemptTimer"));
        attemptTimer.setSingleShot(true);
        connect(&attemptTimer, &QTimer::timeout, this,
                [this] { fail(text(QT_TRANSLATE_NOOP("Bluetooth", "蓝牙操作超时。请让两台设备均保持此页打开，再重新开始。"))); });
    }

    ~Radio() override
    {
        // Set first, so that a callback arriving during the teardown returns at once instead of
        // touching the widgets.
        finished = true;
        if (peripheralProcess) {
            // Without this, the helper's exit during the wait below would be reported as a broken
            // broadcast.
            disconnect(peripheralProcess, nullptr, this, nullptr);
            if (peripheralProcess->state() != QProcess::NotRunning) {
                peripheralProcess->write("STOP\n");
                peripheralProcess->closeWriteChannel();
                // Blocks the calling thread for at most two waits of 350 ms: one for the helper to
                // obey STOP, one after killing it.
                if (!peripheralProcess->waitForFinished(helperExitWait)) {
                    peripheralProcess->kill();
                    peripheralProcess->waitForFinished(helperExitWait);
                }
            }
        }
        // Stops the radio objects before this object's parts go.
        central.reset();
    }

    void startPeripheral()
    {
        peripheralProcess = new QProcess(this);
        // By absolute path: a bare name would be looked up through PATH.
        peripheralProcess->setProgram(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(peripheralProgram));
        // Only a helper that never ran failed to start; a write to one that already left
        // is an error too, and its exit says what happened.
        connect(peripheralProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                fail(text(QT_TRANSLATE_NOOP("Bluetooth", "蓝牙广播未能启动，可改为查找对方或使用二维码。")));
        });
        // An exit of the helper during the attempt is a failure, whatever its exit code. Once
        // checkDone has set finished, fail ignores it, so an exit within the delivery delay does
        // not spoil a completed transfer.
        connect(peripheralProcess, &QProcess::finished, this,
                [this] { fail(text(QT_TRANSLATE_NOOP("Bluetooth", "蓝牙广播已结束，可重新连接或使用二维码。"))); });
        connect(peripheralProcess, &QProcess::readyReadStandardOutput, this, [this] { readHelper(); });
        // The head of the queue is handed over as soon as the process runs, and again when it
        // prints READY.
        connect(peripheralProcess, &QProcess::started, this, [this] { publish(); });
        peripheralProcess->start(QIODevice::ReadWrite);
    }

    void startCentral()
    {
        NearbyBackend* backend = nearbyBackend();
        if (!backend) {
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "此设备没有可用的蓝牙适配器。")));
            return;
        }
        central.reset(backend->createBleCentral(this));
        // The callbacks are in place before startDiscovery, so that even a report made during that
        // call finds its handler.
        central->deviceReported = [this](const BleDevice& device) { return addPeer(device); };
        central->discoveryFailed = [this] {
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "无法扫描。请检查蓝牙是否开启，以及系统是否允许附近设备访问。")));
        };
        central->discoveryFinished = [this] { onScanFinished(); };
        central->connectionFailed = [this] {
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "蓝牙不可用。请检查蓝牙、电源和系统权限，或切换发现方式。")));
        };
        central->disconnected = [this] { fail(text(QT_TRANSLATE_NOOP("Bluetooth", "对方已断开蓝牙，请重新连接。"))); };
        central->servicesDiscovered = [this] { onServicesDiscovered(); };
        central->serviceDetailsDiscovered = [this] { onServiceState(); };
        central->serviceFailed = [this] { fail(text(QT_TRANSLATE_NOOP("Bluetooth", "蓝牙传输中断，请重新连接。"))); };
        central->written = [this](const QByteArray& value) { onWritten(value); };
        central->valueRead = [this](const QByteArray& value) { onRead(value); };
        setStatus(text(QT_TRANSLATE_NOOP("Bluetooth", "正在查找附近的 Velmor 设备…")));
        central->startDiscovery(discoveryTimeout, NearbyPlatform::bluetoothDiscoveryHeld());
    }

    void connectTo(QListWidgetItem* item)
    {
        // Both the connect button and activating a row lead here, so a second request while
        // connecting is dropped. In the peripheral role central stays null and nothing happens.
        if (!central || central->connecting() || finished || !item)
            return;
        const QString key = item->data(Qt::UserRole).toString();
        if (!central->knows(key))
            return;
        if (!central->connectTo(key)) {
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "此设备没有可用的蓝牙适配器。")));
            return;
        }
        peerList->setEnabled(false);
        setStatus(text(QT_TRANSLATE_NOOP("Bluetooth", "正在连接所选设备…")));
    }

    void confirm()
    {
        // A 32-byte peer key means the hello has arrived and there is a code to compare. A second
        // click has no effect.
        if (finished || channel.peerKey.size() != 32 || channel.localConfirmed)
            return;
        channel.confirmLocally();
        confirmButton->setEnabled(false);
        setStatus(text(QT_TRANSLATE_NOOP("Bluetooth", "本机已确认，正在等待对方确认或传送。")));
        // The helper only offers what it was last given, so a frame queued by the confirmation
        // must be pushed to it. In the central role the running poll loop picks it up.
        if (advertise)
            publish();
    }

    // Ends the attempt with a message. The first reason wins, because later calls see finished and
    // return.
    void fail(const QString& message)
    {
        if (finished)
            return;
        // Must precede disconnectFromDevice below, whose disconnected callback would otherwise
        // call fail again and replace the message with one about a lost connection.
        finished = true;
        attemptTimer.stop();
        confirmButton->setEnabled(false);
        setStatus(message);
        peerList->setEnabled(false);
        if (central && central->discoveryActive())
            central->stopDiscovery();
        if (central)
            central->disconnectFromDevice();
    }

    QTimer attemptTimer;

private:
    void setStatus(const QString& status) { statusLabel->setText(status); }

    // True when the device is listed, and so kept for connecting.
    bool addPeer(const BleDevice& info)
    {
        QString tag;
        const QList<QUuid>& services = info.services;
        for (const QUuid& uuid : services) {
            const QString uuidText = uuid.toString(QUuid::WithoutBraces);
            if (uuidText.startsWith(PeerTagPrefix) && uuid != LinkServiceUuid && uuid != CentralWriteUuid
                && uuid != PeripheralFrameUuid) {
                tag = QStringLiteral("Velmor ") + uuidText.right(6).toUpper();
                break;
            }
        }
        // A device qualifies by the link service or by a tag UUID, either one being enough.
        // Nothing is added once a connection is under way.
        if (finished || central->connecting() || (!services.contains(LinkServiceUuid) && tag.isEmpty()))
            return false;
        const QString key = info.key;
        if (key.isEmpty())
            return false;
        QString label = tag;
        // Without a tag the name comes from the other device, so it is cut to 96 characters.
        if (label.isEmpty())
            label = info.name.isEmpty() ? text(QT_TRANSLATE_NOOP("Bluetooth", "Velmor 设备")) : info.name.left(peerNameLimit);
        const QString rowText = label + QStringLiteral(" · ") + key.right(6);
        // A device reported again updates its row instead of adding a second one; its name or tag
        // may only arrive with a later report.
        if (QListWidgetItem* item = deviceItems.value(key)) {
            item->setText(rowText);
        } else {
            auto* row = new QListWidgetItem(rowText);
            row->setData(Qt::UserRole, key);
            peerList->addItem(row);
            deviceItems.insert(key, row);
        }
        return true;
    }

    void onScanFinished()
    {
        // A scan that ends while connecting must not overwrite the connection status. Finding
        // nothing is no failure here: the attempt runs on until its timer ends it.
        if (central->connecting() || finished)
            return;
        if (peerList->count() > 0)
            setStatus(text(QT_TRANSLATE_NOOP("Bluetooth", "请选择附近的 Velmor 设备。")));
        else
            setStatus(text(QT_TRANSLATE_NOOP("Bluetooth", "未发现 Velmor 设备。请确认对方已开启显示，再重新查找。")));
    }

    void onServicesDiscovered()
    {
        if (finished)
            return;
        if (!central->openService(LinkServiceUuid))
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "对方未提供 Velmor 蓝牙服务。")));
    }

    void onServiceState()
    {
        if (finished)
            return;
        if (central->hasCharacteristic(CentralWriteUuid) && central->hasCharacteristic(PeripheralFrameUuid))
            poll();
        else
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "对方的蓝牙服务格式不兼容。")));
    }

    // One step of the central's loop, which drives all traffic since the peripheral can only be
    // written to or read from. A waiting frame is written first; otherwise the peer's current
    // frame is read. Each completed step leads to the next poll through onWritten or onRead.
    void poll()
    {
        if (finished || !central || !central->serviceOpen())
            return;
        if (!channel.outgoing.isEmpty() && channel.outgoing.first() != "-")
            central->write(CentralWriteUuid, channel.outgoing.first());
        else
            central->read(PeripheralFrameUuid);
    }

    void onWritten(const QByteArray& value)
    {
        if (finished)
            return;
        // A completed write of a data frame counts as its acknowledgement: the frame itself begins
        // with 'D', counter and index, which is what dropAcknowledged compares. Written 'A' values
        // are no data frames and drop nothing.
        if (value.startsWith('D'))
            channel.dropAcknowledged(value);
        checkDone();
        // Deferred to the event loop, so the backend's callback returns before the next operation
        // starts. The call is dropped if the Radio is deleted first.
        if (!finished)
            QTimer::singleShot(0, this, [this] { poll(); });
    }

    void onRead(const QByteArray& value)
    {
        if (finished)
            return;
        // The peer has nothing to send; asking again after 180 ms keeps the loop from spinning.
        if (value == "-") {
            QTimer::singleShot(idleReadDelay, this, [this] { poll(); });
            return;
        }
        // Bytes 1 and 2 are counter and index, so a frame 'D', 3, 0 is answered with 'A', 3, 0. A
        // repeated frame is accepted by the channel and so acknowledged again. Completion is
        // checked only in onWritten, after this answer has gone out.
        if (acceptFrame(value))
            central->write(CentralWriteUuid, 'A' + value.mid(1, 2));
    }

    bool acceptFrame(const QByteArray& frame)
    {
        if (!channel.receive(frame)) {
            fail(text(QT_TRANSLATE_NOOP("Bluetooth", "两台设备需要分别选择分享和接收，并核对同一组字符。")));
            return false;
        }
        const QString code = channel.confirmCode();
        // Runs for each accepted frame until the user confirms, so the code stays on display;
        // after that the status is left alone.
        if (!code.isEmpty() && !channel.localConfirmed) {
            setStatus(text(QT_TRANSLATE_NOOP("Bluetooth", "请核对两台设备均显示 %1。只有完全一致时才确认。")).arg(code));
            confirmButton->show();
            confirmButton->setEnabled(true);
        }
        return true;
    }

    void publish()
    {
        if (finished || !peripheralProcess)
            return;
        // The head stays published until the peer acknowledges it, so sending the same SET again
        // is harmless. An empty queue gives "-", sent as "SET 2d".
        const QByteArray head = channel.outgoing.isEmpty() ? QByteArray("-") : channel.outgoing.first();
        peripheralProcess->write("SET " + head.toHex() + "\n");
    }

    void readHelper()
    {
        // One signal may bring several lines, or only part of one, which then waits for the next
        // signal. A failure or completion ends the loop and leaves the remaining lines unread.
        while (!finished && peripheralProcess->canReadLine()) {
            const QByteArray line = peripheralProcess->readLine(helperLineLimit).trimmed();
            if (line == "READY") {
                setStatus(text(QT_TRANSLATE_NOOP(
                    "Bluetooth", "本机正在广播。请在另一台设备上选择这台电脑，并核对两端的字符。")));
                publish();
            } else if (line.startsWith("FRAME ")) {
                QByteArray frame;
                if (!decodeFrame(line.mid(6), &frame)) {
                    fail(text(QT_TRANSLATE_NOOP("Bluetooth", "收到的蓝牙数据格式不正确，请重新连接。")));
                    return;
                }
                // The central acknowledges with 'A', counter, index, while the channel matches its
                // own frames by 'D', so 'A', 3, 0 is passed on as 'D', 3, 0. Other frames go to
                // the channel as data.
                if (frame.size() == 3 && frame.at(0) == 'A')
                    channel.dropAcknowledged('D' + frame.mid(1, 2));
                else if (!acceptFrame(frame))
                    return;
                // Must come before checkDone: once finished is set publish does nothing, and the
                // helper would keep offering the old frame.
                publish();
                checkDone();
            } else if (line == "ERROR no_adapter" || line == "ERROR unsupported") {
                fail(text(QT_TRANSLATE_NOOP("Bluetooth",
                                            "这台电脑缺少可广播的蓝牙适配器。可改为查找对方或使用二维码。")));
            } else {
                fail(text(QT_TRANSLATE_NOOP("Bluetooth", "系统无法继续广播，请检查蓝牙权限或改用扫码。")));
            }
        }
    }

    void checkDone()
    {
        if (finished)
            return;
        const bool carried = channel.outgoing.isEmpty() || channel.outgoing.first() == "-";
        // The peer's acknowledgement alone completes the attempt. Otherwise a link must have
        // arrived and this side's own frames must all be carried, so that the receiver does not
        // leave while the peer still waits for one.
        if (!channel.peerAcknowledged && (channel.receivedLink.isEmpty() || !carried))
            return;
        finished = true;
        attemptTimer.stop();
        resultText = channel.receivedLink;
        QTimer::singleShot(deliveryDelay, this, [this] { deliverLater(); });
    }

    void deliverLater()
    {
        // A copy: the receiver may reset the panel, and with it this radio.
        const QString value = resultText;
        // Copied as well, because deleting this Radio during the call would destroy the function
        // object that is still running.
        const std::function<void(QString)> target = deliver;
        target(value);
    }

    QString resultText;
    QProcess* peripheralProcess = nullptr;
    Channel channel;
    std::function<void(QString)> deliver;
    QLabel* statusLabel;
    QListWidget* peerList;
    QPushButton* confirmButton;
    bool advertise;
    // Set once by fail, checkDone or the destructor and not cleared again; a new attempt needs a
    // new Radio.
    bool finished = false;
    // Device key to its row. The rows belong to the list, so the list may only be cleared after
    // this Radio is gone.
    QHash<QString, QListWidgetItem*> deviceItems;
    // Last, so that it goes first: its radio objects report into the members above.
    std::unique_ptr<BleCentral> central;
};

Panel::Panel(QWidget* parent, QString linkToShare)
    : QWidget(parent),
      link(std::move(linkToShare)),
      statusLabel(new QLabel(tr("请选择查找对方，或让对方查找本机。"), this)),
      peerList(new QListWidget(this)),
      scanButton(new QPushButton(tr("查找附近设备"), this)),
      advertiseButton(new QPushButton(tr("让对方查找本机"), this)),
      connectButton(new QPushButton(tr("连接所选设备"), this)),
      confirmButton(new QPushButton(tr("两端字符一致，确认"), this))
{
    statusLabel->setObjectName(QStringLiteral("bleStatus"));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    peerList->setObjectName(QStringLiteral("blePeers"));
    peerList->hide();
    scanButton->setObjectName(QStringLiteral("bleScan"));
    advertiseButton->setObjectName(QStringLiteral("bleAdvertise"));
    connectButton->setObjectName(QStringLiteral("bleConnect"));
    connectButton->hide();
    connectButton->setEnabled(false);
    confirmButton->setObjectName(QStringLiteral("bleConfirm"));
    confirmButton->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(statusLabel);
    layout->addWidget(scanButton);
    layout->addWidget(advertiseButton);
    layout->addWidget(peerList);
    layout->addWidget(connectButton);
    layout->addWidget(confirmButton);

    connect(scanButton, &QPushButton::clicked, this, [this] { start(false); });
    connect(advertiseButton, &QPushButton::clicked, this, [this] { start(true); });
    connect(connectButton, &QPushButton::clicked, this, [this] {
        if (radio)
            radio->connectTo(peerList->currentItem());
    });
    connect(peerList, &QListWidget::currentRowChanged, this, [this](int row) { connectButton->setEnabled(row >= 0); });
    // The list and the connect button stay hidden until the first device is added.
    connect(peerList->model(), &QAbstractItemModel::rowsInserted, this, [this] { fitPeerList(); });
}

Panel::~Panel()
{
    // Deletes the Radio while the labels and buttons it points to still exist; they go later, with
    // the QWidget base.
    reset();
}

void Panel::start(bool advertise)
{
    reset();
    // Each reset raises generation, so a result is emitted only while its own attempt is current:
    // an attempt started as 1 is silent once a reset has made it 2.
    const int attempt = generation;
    radio = new Radio(this, link, statusLabel, peerList, confirmButton,
                      [this, attempt](QString value) {
                          if (generation == attempt)
                              emit transferred(value);
                      },
                      advertise);
    Radio* current = radio;
    // The Radio is the context object, so these connections vanish with it and a restart does not
    // leave two handlers on one button.
    connect(confirmButton, &QPushButton::clicked, current, [current] { current->confirm(); });
    connect(peerList, &QListWidget::itemActivated, current, [current](QListWidgetItem* item) { current->connectTo(item); });
    // Started before the role, so that a role failing at once, as with no backend, finds the timer
    // running and stops it.
    current->attemptTimer.start(NearbyPlatform::bluetoothAttemptTimeout());
    if (advertise)
        current->startPeripheral();
    else
        current->startCentral();
}

void Panel::reset()
{
    ++generation;
    // Before peerList is cleared below, because the Radio keeps pointers to its rows.
    delete std::exchange(radio, nullptr);
    confirmButton->hide();
    scanButton->setEnabled(true);
    advertiseButton->setEnabled(true);
    peerList->clear();
    peerList->hide();
    connectButton->hide();
    peerList->setEnabled(true);
}

void Panel::fitPeerList()
{
    // The font sets a floor under the row height. With a hint of 20 and a font height of 16 a row
    // counts 22 pixels, and five devices with a frame of 1 give 3 * 22 + 2 = 68; the rest scroll.
    const int rowHeight = std::max(peerList->sizeHintForRow(0), peerList->fontMetrics().height() + 6);
    peerList->setFixedHeight(rowHeight * std::min(peerList->count(), 3) + 2 * peerList->frameWidth());
    peerList->show();
    connectButton->show();
}

} // namespace Bluetooth

bool bluetoothLeAvailable()
{
    NearbyBackend* backend = nearbyBackend();
    return backend && backend->lowEnergyAvailable();
}

QString openNearbyDevices(QWidget* parent, QString link)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("附近的 Velmor 设备"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* panel = new Bluetooth::Panel(&dialog, std::move(link));
    layout->addWidget(panel);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);

    // Captured by reference below, which holds because exec returns before this function does.
    QString value;
    QObject::connect(panel, &Bluetooth::Panel::transferred, &dialog, [&dialog, &value](const QString& received) {
        value = received;
        dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Leaving the foreground for good cancels the transfer; merely losing focus, the inactive
    // state, does not.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &dialog, [&dialog](Qt::ApplicationState state) {
        if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
            dialog.reject();
    });
    LiveLanguage::attach(&dialog);
    if (held.exec() != QDialog::Accepted)
        return {};
    // Also empty after a completed share, so the caller cannot tell that from a cancelled one.
    return value;
}

QString receiveOverBluetooth(QWidget* parent)
{
    return openNearbyDevices(parent, QString());
}

void shareOverBluetooth(QWidget* parent, QString link)
{
    // The check includes the expiry time of pairing and login links, so one that has run out opens
    // no dialog.
    if (!validateLink(link))
        return;
    openNearbyDevices(parent, std::move(link));
}
