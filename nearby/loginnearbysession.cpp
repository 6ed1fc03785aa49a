/*
 * Runs one login offer exchange over two channels at once: an NFC tap that is polled by a timer,
 * and a Bluetooth panel. start() opens Bluetooth and, on a reading side with working NFC, arms the
 * tap as well. A usable link from either channel ends in deliver(), which stops both channels
 * before it signals the caller. The flags started, tapActive and bluetoothStarted turn repeated
 * starts into no-ops, and after stop() the session can be started again.
 */
#include "nearby/loginnearbysession.h"

#include "nearby/bluetoothpanel.h"
#include "nearby/linkvalidator.h"
#include "nearby/nearbyplatform.h"
#include "nearby/nfcreader.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace LoginNearby {

namespace {

constexpr int pollInterval = 150;
constexpr int tapLimit = 60000;

} // namespace

Session::Session(QWidget* parent, bool readerSide, QString platform, QString offerLink)
    : reader(readerSide), peerPlatform(std::move(platform)), link(std::move(offerLink)), sessionWidget(new QWidget(parent))
{
    panel = new Bluetooth::Panel(sessionWidget, link);
    status = new QLabel(sessionWidget);
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    tapButton = new QPushButton(tr("再次读取附近手机"), sessionWidget);
    tapButton->hide();
    bluetoothButton = new QPushButton(tr("改用蓝牙"), sessionWidget);
    bluetoothButton->hide();
    auto* layout = new QVBoxLayout(sessionWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(status);
    layout->addWidget(tapButton);
    layout->addWidget(bluetoothButton);
    layout->addWidget(panel);

    pollTimer.setParent(this);
    pollTimer.setInterval(pollInterval);
    tapTimeout.setParent(this);
    tapTimeout.setSingleShot(true);
    tapTimeout.setInterval(tapLimit);

    connect(tapButton, &QPushButton::clicked, this, [this] { startTap(); });
    connect(bluetoothButton, &QPushButton::clicked, this, [this] {
        stopTap();
        startBluetooth();
        setStatus(tr("正在使用蓝牙，请在设备列表中选择另一台设备。"));
    });
    // Queued, so that the panel has returned from its own signal before deliver() resets or
    // restarts it.
    connect(panel, &Bluetooth::Panel::transferred, this, [this](const QString& value) { deliver(value); },
            Qt::QueuedConnection);
    connect(&pollTimer, &QTimer::timeout, this, [this] { pollTap(); });
    connect(&tapTimeout, &QTimer::timeout, this, [this] {
        stopTap();
        startBluetooth();
        setStatus(tr("碰一碰已超时，可继续用蓝牙连接。"));
    });
    // Suspending or hiding the application ends both channels; merely becoming inactive does not.
    // On return the session starts afresh, but only while its widget is visible.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
            stop();
        else if (state == Qt::ApplicationActive && sessionWidget && sessionWidget->isVisible() && !started)
            start();
    });
}

Session::~Session()
{
    if (tapActive)
        stopNfc(this);
    // The parent may have deleted the widget already; the QPointer is then null and this does
    // nothing.
    delete sessionWidget.data();
}

QWidget* Session::widget() const
{
    return sessionWidget.data();
}

void Session::start()
{
    if (started || !sessionWidget)
        return;
    if (!reader && !isLoginOfferLink(link)) {
        setStatus(tr("此登录申请已经失效，请重新申请。"));
        return;
    }
    if (!NearbyPlatform::interactivePlatform()) {
        setStatus(tr("此环境没有交互式无线设备，可使用二维码。"));
        return;
    }
    started = true;
    // Only the reading side can tap, since the reader is armed in mode 0, which reads and does not
    // send the link.
    const bool nfcFits = reader && nfcSupport() == 1;
    tapButton->setVisible(nfcFits);
    if (nfcFits)
        startTap();
    else
        setStatus(tr("正在使用蓝牙验证。请在另一台设备上打开此登录申请。"));
    startBluetooth();
}

// With started cleared, a transfer still queued from the panel is dropped by deliver().
void Session::stop()
{
    started = false;
    bluetoothStarted = false;
    if (!sessionWidget)
        return;
    pollTimer.stop();
    tapTimeout.stop();
    stopTap();
    panel->reset();
}

void Session::setStatus(const QString& text)
{
    status->setText(text);
    emit statusChanged(text);
}

// The reading side advertises unless the peer is a phone; the sharing side advertises only if it
// is. Reading with peer "android" gives true != true, so false; reading with another platform name
// gives true.
bool Session::advertiseRole() const
{
    const bool phone = peerPlatform == QLatin1String("android") || peerPlatform == QLatin1String("ios");
    return reader != phone;
}

void Session::startBluetooth()
{
    if (!started || bluetoothStarted)
        return;
    bluetoothStarted = true;
    panel->start(advertiseRole());
}

void Session::startTap()
{
    if (!started || tapActive)
        return;
    // True means only that this session holds the reader. If detection could not start, the first
    // poll finds "unavailable" and falls back to Bluetooth.
    tapActive = startNfc(this, 0, link);
    if (tapActive) {
        tapButton->hide();
        bluetoothButton->show();
        setStatus(tr("将两台设备靠近以读取验证信息，或使用蓝牙。"));
        pollTimer.start();
        tapTimeout.start();
    } else {
        setStatus(tr("另一项读卡操作正在进行，可以继续使用蓝牙。"));
    }
}

void Session::stopTap()
{
    pollTimer.stop();
    tapTimeout.stop();
    if (!tapActive)
        return;
    stopNfc(this);
    tapActive = false;
    bluetoothButton->hide();
    tapButton->show();
}

void Session::pollTap()
{
    const QString result = nfcResult(this);
    if (result.isEmpty())
        return;
    // The result was copied out first, because stopping releases the reader and clears what it
    // read.
    stopTap();
    if (isLoginOfferLink(result)) {
        deliver(result);
        return;
    }
    startBluetooth();
    setStatus(tr("本次读卡未完成。可重试，或继续使用蓝牙。"));
}

void Session::deliver(const QString& value)
{
    if (!started || !sessionWidget)
        return;
    // The sharing side only learns that a transfer happened, so the value itself is not checked
    // there.
    if (!reader || isLoginOfferLink(value)) {
        stop();
        if (reader)
            emit received(value);
        else
            emit sent();
        return;
    }
    setStatus(tr("收到的信息与登录验证格式不符，请重新连接。"));
    // Called directly because bluetoothStarted is still set and startBluetooth() would return
    // without restarting the panel.
    panel->start(advertiseRole());
}

} // namespace LoginNearby
