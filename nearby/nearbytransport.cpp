/*
 * Walks a person through carrying one link: a dialog picks the transport, then NFC or Bluetooth
 * does the work. NFC is offered only for receiving, and when the reader proves unavailable the
 * flow continues over Bluetooth instead of ending. An empty string stands for cancelled, timed out
 * and shared alike, so callers cannot tell these apart from the return value.
 */
#include "nearby/nearbytransport.h"

#include "kit/livelanguage.h"
#include "kit/question.h"
#include "nearby/bluetoothpanel.h"
#include "nearby/nearbyplatform.h"
#include "nearby/nfcreader.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int nfcPollInterval = 150;
// Counted in UTF-8 bytes, not characters: 700 characters of three bytes each make 2100 and are
// refused.
constexpr int maxLinkBytes = 2048;

const QString unavailable = QStringLiteral("unavailable");

QString overBluetooth(QWidget* parent, bool share, const QString& link)
{
    if (share) {
        shareOverBluetooth(parent, link);
        return {};
    }
    return receiveOverBluetooth(parent);
}

// The NFC hint does not depend on Bluetooth; the bluetooth flag only chooses between the two texts
// for the Bluetooth entry.
QString hintFor(const QString& choice, bool bluetooth)
{
    if (choice == QLatin1String("nfc"))
        return QObject::tr("让两台设备靠近，保持双方的分享或接收界面打开。");
    if (bluetooth)
        return QObject::tr("在另一台设备打开 Velmor 的附近设备，然后按设备名称连接。");
    return QObject::tr("蓝牙可能需要开启或授权。也可以返回使用二维码。");
}

// Runs the NFC dialog; a link, "unavailable", or empty when cancelled or out of time.
QString readOverNfc(QWidget* parent, const QString& link)
{
    if (nfcSupport() != 1)
        return unavailable;
    Question<QDialog> held(parent);
    QDialog& nfcDialog = *held;
    nfcDialog.setWindowTitle(QObject::tr("NFC 碰一碰"));
    auto* layout = new QVBoxLayout(&nfcDialog);
    auto* label = new QLabel(QObject::tr("靠近正在分享的手机或 Velmor NFC 标签。读取后会显示操作内容。"), &nfcDialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &nfcDialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &nfcDialog, &QDialog::reject);
    layout->addWidget(buttons);

    QTimer poll;
    poll.setInterval(nfcPollInterval);
    // Refused only while another owner holds the reader. The dialog is the owner, so the reader is
    // tied to its lifetime.
    if (!startNfc(&nfcDialog, 0, link))
        return unavailable;

    QString result;
    // The lambda borrows poll, label and result from this function, which stays on the stack while
    // exec() runs. With the dialog as context, the connection ends when the dialog is destroyed.
    QObject::connect(&poll, &QTimer::timeout, &nfcDialog, [&] {
        const QString read = nfcResult(&nfcDialog);
        if (read.isEmpty())
            return;
        // The reader keeps its first result, so further polling would only see the same value
        // again. After "invalid" the dialog stays open with its message until it is cancelled or
        // the time limit closes it, and the result stays empty.
        poll.stop();
        if (read.startsWith(QLatin1String("velmor://"))) {
            result = read;
            nfcDialog.accept();
        } else if (read == unavailable) {
            result = read;
            nfcDialog.reject();
        } else {
            label->setText(QObject::tr("标签中没有可用的 Velmor 链接。"));
        }
    });
    poll.start();
    // Tied to the dialog as context, so the timeout is dropped if the dialog is destroyed earlier.
    QTimer::singleShot(NearbyPlatform::nfcReadLimit(), &nfcDialog, &QDialog::reject);
    LiveLanguage::attach(&nfcDialog);
    held.exec();
    // A dialog gone with its window released the reader as it went.
    if (held)
        stopNfc(&nfcDialog);
    return result;
}

} // namespace

QString openNearbyTransport(QWidget* parent, bool share, const QString& link)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("附近设备"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* choice = new QComboBox(&dialog);
    choice->setObjectName(QStringLiteral("nearbyTransport"));
    // Added before Bluetooth, so that index 0 preselects NFC wherever it can be used.
    if (!share && nfcSupport() == 1)
        choice->addItem(QObject::tr("NFC 碰一碰"), QStringLiteral("nfc"));
    choice->addItem(QObject::tr("蓝牙"), QStringLiteral("ble"));
    choice->setCurrentIndex(0);
    layout->addWidget(choice);
    auto* hint = new QLabel(&dialog);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // Asked once as the dialog opens; the hint does not follow a radio switched on later.
    const bool bluetooth = bluetoothLeAvailable();
    hint->setText(hintFor(choice->currentData().toString(), bluetooth));
    QObject::connect(choice, &QComboBox::currentIndexChanged, hint,
                     [hint, choice, bluetooth] { hint->setText(hintFor(choice->currentData().toString(), bluetooth)); });

    LiveLanguage::attach(&dialog);
    if (held.exec() != QDialog::Accepted)
        return {};
    if (choice->currentData().toString() == QLatin1String("ble"))
        return overBluetooth(parent, share, link);

    // Only the receiving role gets here, because the NFC entry is not added when sharing.
    const QString result = readOverNfc(parent, link);
    if (result == unavailable)
        return overBluetooth(parent, share, link);
    return result;
}

QString receiveLinkNearby(QWidget* parent)
{
    return openNearbyTransport(parent, false, QString());
}

void shareLinkNearby(QWidget* parent, const QString& link)
{
    // A link of another scheme or over the size limit is dropped silently, before any dialog
    // opens.
    if (!link.startsWith(QLatin1String("velmor://")) || link.toUtf8().size() > maxLinkBytes)
        return;
    openNearbyTransport(parent, true, link);
}
