/*
 * Collects one pairing link in a modal dialog from whichever input succeeds first: camera, image
 * file, nearby transfer or typed text. The automatic inputs put their text into the line edit and
 * accept the dialog, so the return value is read from that one field. The text is trimmed but not
 * validated here, which leaves judging the link to the caller. The camera's callbacks borrow local
 * variables of this function, so the camera has to be gone before it returns.
 */
#include "nearby/pairinginput.h"

#include "kit/livelanguage.h"
#include "kit/question.h"
#include "nearby/camerascanner.h"
#include "nearby/nearbybackend.h"
#include "nearby/nearbytransport.h"
#include "nearby/qrcode.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtGlobal>

#include <memory>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QCoreApplication>
#include <QPermissions>
#endif

namespace {

// Decoding runs on the GUI thread; one frame in this many milliseconds is enough.
constexpr qint64 frameInterval = 170;
constexpr int scanLimit = 1280;

} // namespace

QString openPairingInput(QWidget* parent, const QString& title, bool* fromNearby)
{
    // Cleared up front, so that the flag is true only when a nearby transfer supplied text. The
    // pointer may be null.
    if (fromNearby)
        *fromNearby = false;

    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* hint = new QLabel(QObject::tr("用摄像头扫一扫、选取二维码图片，或粘贴对方分享的链接。"), &dialog);
    hint->setWordWrap(true);
    auto* preview = new QLabel(&dialog);
    preview->setAlignment(Qt::AlignCenter);
    auto* input = new QLineEdit(&dialog);
    input->setObjectName("pairingInput");
    input->setPlaceholderText(QObject::tr("粘贴链接"));
    input->setMaxLength(2048);
    auto* cameraButton = new QPushButton(QObject::tr("开启摄像头"), &dialog);
    auto* imageButton = new QPushButton(QObject::tr("从图片识别"), &dialog);
    imageButton->setObjectName("scanImage");
    auto* nearbyButton = new QPushButton(QObject::tr("附近设备 · NFC / 蓝牙"), &dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // Starts disabled to match the empty field; the textChanged handler below enables it once the
    // text is more than spaces.
    ok->setEnabled(false);
    for (QWidget* widget : {static_cast<QWidget*>(hint), static_cast<QWidget*>(preview),
                            static_cast<QWidget*>(input), static_cast<QWidget*>(cameraButton),
                            static_cast<QWidget*>(imageButton), static_cast<QWidget*>(nearbyButton),
                            static_cast<QWidget*>(buttons)})
        layout->addWidget(widget);

    // The camera's objects are the dialog's children; without the nearby module there is none.
    std::unique_ptr<CameraScanner> camera;
    if (NearbyBackend* backend = nearbyBackend())
        camera.reset(backend->createCameraScanner(&dialog));
    QElapsedTimer frameClock;

    // Goes through the field even for scanned text, so its limit of 2048 characters applies to
    // every input.
    const auto found = [&](const QString& text) {
        input->setText(text);
        dialog.accept();
    };

    const auto startCamera = [&camera, hint, cameraButton] {
        if (!camera) {
            hint->setText(QObject::tr("摄像头暂不可用，可从图片识别。"));
            return;
        }
        // On failure the button stays enabled, so the person can plug in a camera and try again.
        if (!camera->start()) {
            hint->setText(QObject::tr("未检测到摄像头，可从图片识别。"));
            return;
        }
        cameraButton->setEnabled(false);
    };

    QObject::connect(cameraButton, &QPushButton::clicked, &dialog, [&] {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        QCameraPermission permission;
        if (qApp->checkPermission(permission) == Qt::PermissionStatus::Granted) {
            startCamera();
            return;
        }
        // The answer may come later. With the dialog as context, it is not delivered once the
        // dialog has been destroyed.
        qApp->requestPermission(permission, &dialog, [&startCamera, hint](const QPermission& answer) {
            if (answer.status() == Qt::PermissionStatus::Granted)
                startCamera();
            else
                hint->setText(QObject::tr("摄像头权限未开启，可从图片识别。"));
        });
#else
        // Before Qt 6.5 there is no permission to ask for; the camera counts as allowed.
        startCamera();
#endif
    });

    if (camera) {
        camera->cameraFailed = [hint] { hint->setText(QObject::tr("摄像头暂不可用，可从图片识别。")); };
        // Lets the first frame through, as the clock is not yet valid, and then limits the rate.
        // With a frame every 33 ms, the fifth after an accepted one comes at 165 ms and is
        // refused; the sixth, at 198 ms, passes and restarts the clock.
        camera->frameWanted = [&frameClock] {
            if (frameClock.isValid() && frameClock.elapsed() < frameInterval)
                return false;
            frameClock.restart();
            return true;
        };
        camera->frameArrived = [&](const QImage& picture) {
            if (picture.isNull())
                return;
            // Only the preview is shrunk to fit 300 by 220, with the fast filter; decoding below
            // works on the full picture.
            preview->setPixmap(
                QPixmap::fromImage(picture.scaled(300, 220, Qt::KeepAspectRatio, Qt::FastTransformation)));
            const QString text = decodeQrImage(picture);
            if (!text.isEmpty())
                found(text);
        };
    }

    QObject::connect(imageButton, &QPushButton::clicked, &dialog, [&] {
        const QString path = Questions::getOpenFileName(&dialog, QObject::tr("选择二维码图片"));
        if (path.isEmpty())
            return;
        QImageReader reader(path);
        const QSize size = reader.size();
        // Scaling is requested before reading, so a format that supports it need not decode at
        // full size. A 4000 by 3000 picture becomes 1280 by 960; a smaller one is enlarged to the
        // same bounds. If the size is unknown beforehand, the picture is read unscaled.
        if (size.isValid())
            reader.setScaledSize(size.scaled(scanLimit, scanLimit, Qt::KeepAspectRatio));
        const QString text = decodeQrImage(reader.read());
        if (text.isEmpty())
            hint->setText(QObject::tr("未识别到二维码。"));
        else
            found(text);
    });

    QObject::connect(nearbyButton, &QPushButton::clicked, &dialog, [&] {
        // Opens further dialogs on top of this one and blocks until they finish; an empty answer
        // returns to this dialog with its field unchanged.
        const QString text = receiveLinkNearby(&dialog);
        if (text.isEmpty())
            return;
        if (fromNearby)
            *fromNearby = true;
        found(text);
    });

    QObject::connect(input, &QLineEdit::textChanged, &dialog,
                     [ok](const QString& text) { ok->setEnabled(!text.trimmed().isEmpty()); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    LiveLanguage::attach(&dialog);
    const bool accepted = held.exec() == QDialog::Accepted;
    if (camera)
        camera->stop();
    // Released explicitly because frameClock is declared after camera and would otherwise be
    // destroyed before it, leaving frameWanted with a dead reference.
    camera.reset();
    // The field is read only after acceptance, so text left behind on cancelling is not returned.
    return accepted ? input->text().trimmed() : QString();
}
