/*
 * Drives the link input and link share dialogs through their real widgets, by keyboard, mouse,
 * file dialog and video frames, and compares the link that goes in with the one that comes out.
 * Both dialogs block their caller, so a test queues a step with onModal first and then opens the
 * dialog. The step runs inside the dialog's event loop and has to see it closed before the call
 * can return. A click that opens a second dialog needs its own step queued before the click. The
 * final test takes a link from a waiting client through a picture to an approving one.
 */
#include "core/chatclient.h"
#include "nearby/linkshare.h"
#include "nearby/pairinginput.h"
#include "nearby/qrcode.h"
#include "support/clienttestbed.h"

#include <QApplication>
#include <QCameraDevice>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// Serves as pasted text, as the content of QR codes and as the link to share, and must come back
// unchanged each time.
const QString friendLink = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');

// Runs `step` on the first modal dialog of type T once it is on screen. The dialog is closed
// afterwards if the step failed, so a failing check never leaves the test waiting on it.
template <typename T>
void onModal(std::function<void(T*)> step)
{
    // Has no parent and frees itself once it has found its dialog. It is started before the dialog
    // exists, so it polls every millisecond until one fits.
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        // With T as QDialog, dialogs of derived classes match too, file dialogs included. A step
        // meant for a nested file dialog therefore asks for QFileDialog, which also passes over
        // the dialog around it.
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the step runs: a step may open another modal dialog, whose event loop
        // would let the timer fire again and start the same step a second time.
        timer->stop();
        // Deferred deletion is required, because the running lambda and its copy of step belong to
        // the timer's connection and would be destroyed by a direct delete.
        timer->deleteLater();
        step(dialog);
        // A failed check returns only from the step. Without this reject the dialog would stay
        // open and the call that opened it would never return.
        if (QTest::currentTestFailed() && dialog->isVisible())
            dialog->reject();
    });
    timer->start();
}

// Cancels the nearby transport dialog once it is on screen; the flag turns true when it was.
std::shared_ptr<bool> cancelNearbyDialog()
{
    // Shared between caller and timer, because this function returns before the dialog appears.
    // Callers read the flag after their click, which comes back once the nearby dialog has closed.
    auto seen = std::make_shared<bool>(false);
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, seen] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // The title has to match, since the dialog that holds the nearby button is still the
        // active modal one when polling starts and would otherwise be cancelled itself.
        if (!dialog || !dialog->isVisible() || dialog->windowTitle() != QString::fromUtf8("附近设备"))
            return;
        *seen = true;
        timer->stop();
        timer->deleteLater();
        dialog->reject();
    });
    timer->start();
    return seen;
}

QPushButton* buttonWithText(QWidget* dialog, const QString& text)
{
    // Searches all levels of children for exactly this text and returns the first match, or null.
    // A changed caption therefore breaks the tests that use it.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

QPushButton* okButton(QDialog* dialog)
{
    // Found by its standard role and not by its caption. It needs a dialog whose button box has an
    // Ok button, as the link input does.
    return dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

// Hint first, camera preview second.
QList<QLabel*> labels(QDialog* dialog)
{
    // Labels deeper inside other child widgets are left out. In the share dialog the same order
    // gives the QR picture first and the text second.
    return dialog->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    // Screenshots are written only if this variable names a folder; otherwise a run leaves no
    // pictures behind.
    const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(widget->grab().save(folder + "/" + name));
}

// Picks a file in the open file dialog that the next click brings up.
void pickFile(const QString& path)
{
    // Must be called before the click, because the click does not return until the file dialog has
    // closed.
    onModal<QFileDialog>([path](QFileDialog* files) {
        QCOMPARE(files->windowTitle(), QString("选择二维码图片"));
        files->selectFile(path);
        // Called through QDialog because QFileDialog declares accept as protected. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(files)->accept();
    });
}

// A video frame holding the picture, as a camera would deliver it.
QVideoFrame videoFrame(const QImage& picture)
{
    // On a little-endian machine ARGB32 pixels lie in memory as blue, green, red, alpha, the byte
    // order of Format_BGRA8888, so rows can be copied as they are.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    QVideoFrame frame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_BGRA8888));
    // A frame that cannot be mapped becomes an invalid one, which cameraFrames checks for before
    // it opens the dialog.
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), image.constScanLine(y), size_t(image.width()) * 4);
    frame.unmap();
    return frame;
}

// Adds a white border on all four sides, which readers need to tell a QR code from its
// surroundings. A margin of 30 makes the picture 60 pixels wider and higher.
QImage withMargin(const QImage& code, int margin)
{
    QImage canvas(code.width() + 2 * margin, code.height() + 2 * margin, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    // The temporary painter ends with this statement, so the canvas is no longer being painted on
    // when it is returned.
    QPainter(&canvas).drawImage(margin, margin, code);
    return canvas;
}

} // namespace

class LinkDialogsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir files;

    // Returns an empty path if saving fails, so the callers' check for an empty path reports that
    // instead of a puzzling scan result. The suffix of the name selects the picture format.
    QString writePicture(const QString& name, const QImage& picture)
    {
        const QString path = files.filePath(name);
        return picture.save(path) ? path : QString();
    }

private slots:
    // Pasted with the keyboard, as a person would.
    void pastedText_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("okEnabled");
        QTest::addColumn<QString>("result");
        // The field keeps the blanks as pasted; only the returned link is trimmed.
        QTest::newRow("link with blanks around") << "  " + friendLink + "  " << true << friendLink;
        QTest::newRow("blanks only") << "   " << false << QString();
        QTest::newRow("nothing") << QString() << false << QString();
        // Any text that is not blank enables Ok: at this point the dialog does not check that it
        // is a link.
        QTest::newRow("Chinese text") << QString::fromUtf8(" 链接 ") << true << QString::fromUtf8("链接");
    }

    void pastedText()
    {
        QFETCH(QString, typed);
        QFETCH(bool, okEnabled);
        QFETCH(QString, result);
        // Starts as true, so the check at the end proves that openPairingInput set it to false and
        // did not merely leave it alone.
        bool fromNearby = true;
        onModal<QDialog>([&](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("批准新设备"));
            auto* input = dialog->findChild<QLineEdit*>("pairingInput");
            QVERIFY(input);
            QCOMPARE(input->placeholderText(), QString("粘贴链接"));
            QCOMPARE(input->maxLength(), 2048);
            QVERIFY(!okButton(dialog)->isEnabled());
            // Filled inside the step, just before Ctrl+V, so that no earlier clipboard content can
            // be pasted.
            QGuiApplication::clipboard()->setText(typed);
            QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
            QCOMPARE(input->text(), typed);
            QCOMPARE(okButton(dialog)->isEnabled(), okEnabled);
            if (QTest::currentDataTag() == QLatin1String("link with blanks around"))
                saveScreenshot(dialog, "pairing-input.png");
            // Each branch closes the dialog. A disabled button ignores clicks, so the blank rows
            // have to be rejected, and the call then returns an empty text.
            if (okEnabled)
                QTest::mouseClick(okButton(dialog), Qt::LeftButton);
            else
                dialog->reject();
        });
        QCOMPARE(openPairingInput(nullptr, "批准新设备", &fromNearby), result);
        QVERIFY(!fromNearby);
    }

    void layoutAndTexts()
    {
        onModal<QDialog>([](QDialog* dialog) {
            const QList<QLabel*> shown = labels(dialog);
            QCOMPARE(shown.size(), 2);
            QCOMPARE(shown.at(0)->text(), QString("用摄像头扫一扫、选取二维码图片，或粘贴对方分享的链接。"));
            QVERIFY(shown.at(0)->wordWrap());
            // The preview label exists from the start but has no picture until a frame arrives.
            QVERIFY(shown.at(1)->pixmap().isNull());
            QVERIFY(buttonWithText(dialog, "开启摄像头"));
            QCOMPARE(dialog->findChild<QPushButton*>("scanImage")->text(), QString("从图片识别"));
            QVERIFY(buttonWithText(dialog, "附近设备 · NFC / 蓝牙"));
            dialog->reject();
        });
        // Passing null for the nearby flag is allowed.
        QVERIFY(openPairingInput(nullptr, "批准新设备", nullptr).isEmpty());
    }

    void nearbyReceivesNothing()
    {
        bool fromNearby = true;
        onModal<QDialog>([](QDialog* dialog) {
            auto* input = dialog->findChild<QLineEdit*>("pairingInput");
            QTest::keyClicks(input, "draft");
            // Queued before the click, which returns only after the nearby dialog has been
            // cancelled.
            const auto nearbyShown = cancelNearbyDialog();
            QTest::mouseClick(buttonWithText(dialog, "附近设备 · NFC / 蓝牙"), Qt::LeftButton);
            QVERIFY(*nearbyShown);
            QVERIFY(dialog->isVisible());
            // Cancelling the nearby transfer must leave the typed text and the hint as they were.
            QCOMPARE(input->text(), QString("draft"));
            QCOMPARE(labels(dialog).at(0)->text(), QString("用摄像头扫一扫、选取二维码图片，或粘贴对方分享的链接。"));
            // Closing with Cancel drops the typed "draft": the call returns an empty text.
            QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        });
        QVERIFY(openPairingInput(nullptr, "批准新设备", &fromNearby).isEmpty());
        QVERIFY(!fromNearby);
    }

    void withoutCamera()
    {
        // The message checked below appears only when no video input is found, so the test means
        // nothing on a machine that has one.
        if (!QMediaDevices::videoInputs().isEmpty())
            QSKIP("this machine has a camera");
        onModal<QDialog>([](QDialog* dialog) {
            QPushButton* camera = buttonWithText(dialog, "开启摄像头");
            QTest::mouseClick(camera, Qt::LeftButton);
            QCOMPARE(labels(dialog).at(0)->text(), QString("未检测到摄像头，可从图片识别。"));
            // The button stays usable, so a camera plugged in later can be tried without reopening
            // the dialog.
            QVERIFY(camera->isEnabled());
            dialog->reject();
        });
        QVERIFY(openPairingInput(nullptr, "批准新设备", nullptr).isEmpty());
    }

    void imageFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("result");
        QVERIFY(files.isValid());
        const QImage code = withMargin(renderQrImage(friendLink), 30);
        QTest::newRow("code") << writePicture("code.png", code) << friendLink;
        // Mirrored left to right only, as a front camera may show a code; it must still read as
        // the same link.
        QTest::newRow("mirrored code") << writePicture("mirrored.png", code.mirrored(true, false)) << friendLink;
        // Scaled to fit 100 x 100 with smoothing and no added border, to test small and blurred
        // codes. The text "velmor" is no link, yet it is returned as read.
        QTest::newRow("small picture")
            << writePicture("small.png", renderQrImage("velmor").scaled(100, 100, Qt::KeepAspectRatio,
                                                                         Qt::SmoothTransformation))
            << "velmor";
        QImage plain(400, 300, QImage::Format_RGB32);
        plain.fill(Qt::gray);
        QTest::newRow("no code") << writePicture("plain.png", plain) << QString();
        const QString broken = files.filePath("broken.png");
        QFile file(broken);
        // Begins like a PNG file but holds no picture, so the file opens and decoding fails. The
        // user sees the same message as for a picture without a code.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("\x89PNG not really") > 0);
        // Closed here so that the bytes are on disk before a test reads the file.
        file.close();
        QTest::newRow("unreadable file") << broken << QString();
    }

    void imageFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, result);
        QVERIFY(!file.isEmpty());
        bool fromNearby = true;
        onModal<QDialog>([&](QDialog* dialog) {
            pickFile(file);
            QTest::mouseClick(dialog->findChild<QPushButton*>("scanImage"), Qt::LeftButton);
            // The click has already run the file dialog and the scan to the end, so the outcome
            // can be checked at once. A failed scan leaves the dialog open with a message.
            if (result.isEmpty()) {
                QVERIFY(dialog->isVisible());
                QCOMPARE(labels(dialog).at(0)->text(), QString("未识别到二维码。"));
                QVERIFY(!okButton(dialog)->isEnabled());
                dialog->reject();
            } else {
                // A recognised code accepts the dialog by itself, without a click on Ok.
                QVERIFY(!dialog->isVisible());
                QCOMPARE(dialog->result(), int(QDialog::Accepted));
            }
        });
        QCOMPARE(openPairingInput(nullptr, "批准新设备", &fromNearby), result);
        QVERIFY(!fromNearby);
    }

    void cancelledFileChoice()
    {
        onModal<QDialog>([](QDialog* dialog) {
            // Queued inside the outer step. A dismissed choice is not a failed scan, so the
            // original hint must remain in place of the "not recognised" message.
            onModal<QFileDialog>([](QFileDialog* files) { files->reject(); });
            QTest::mouseClick(dialog->findChild<QPushButton*>("scanImage"), Qt::LeftButton);
            QVERIFY(dialog->isVisible());
            QCOMPARE(labels(dialog).at(0)->text(), QString("用摄像头扫一扫、选取二维码图片，或粘贴对方分享的链接。"));
            dialog->reject();
        });
        QVERIFY(openPairingInput(nullptr, "批准新设备", nullptr).isEmpty());
    }

    // The camera's frames reach the dialog through its video sink.
    void cameraFrames()
    {
        QImage blankPicture(640, 480, QImage::Format_RGB32);
        blankPicture.fill(Qt::white);
        const QVideoFrame blank = videoFrame(blankPicture);
        const QImage codePicture = withMargin(renderQrImage(friendLink), 40);
        QVERIFY(blank.isValid() && videoFrame(codePicture).isValid());
        onModal<QDialog>([&](QDialog* dialog) {
            // Frames are put straight into the dialog's sink, so this test needs no camera.
            auto* sink = dialog->findChild<QVideoSink*>();
            QVERIFY(sink);
            QLabel* preview = labels(dialog).at(1);
            QElapsedTimer sinceBlank;
            // Started before the blank frame, so this clock never shows less than the time since
            // the dialog decoded it. Under 170 ms here therefore means under 170 ms there, and the
            // code frame must have been skipped. On a slower run that check is left out.
            sinceBlank.start();
            sink->setVideoFrame(blank);
            QVERIFY(!preview->pixmap().isNull());
            // The 640 x 480 frame has to be scaled down to fit the preview's limit of 300 x 220.
            QVERIFY(preview->pixmap().width() <= 300 && preview->pixmap().height() <= 220);
            sink->setVideoFrame(videoFrame(codePicture));
            // A frame within 170 ms of the last decoded one is skipped.
            if (sinceBlank.elapsed() < 170)
                QVERIFY(dialog->isVisible());
            // The camera keeps sending; a later frame is read.
            QTRY_VERIFY([&] {
                // Sends a frame on each retry, but none after the dialog has accepted one and
                // closed.
                if (dialog->isVisible())
                    sink->setVideoFrame(videoFrame(codePicture));
                return !dialog->isVisible();
            }());
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        });
        QCOMPARE(openPairingInput(nullptr, "批准新设备", nullptr), friendLink);
    }

    void shareDialog()
    {
        // Emptied first, so the link found later can only have come from the copy button.
        QGuiApplication::clipboard()->clear();
        const QString text = QString::fromUtf8("在新设备上扫描此二维码，或复制链接发送过去。");
        onModal<QDialog>([&](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("分享链接"));
            const QList<QLabel*> shown = labels(dialog);
            QCOMPARE(shown.size(), 2);
            QCOMPARE(shown.at(0)->pixmap().size(), renderQrImage(friendLink).size());
            // Reads the code back from the picture on display, which proves more than its size
            // does: another link could give a picture just as large.
            QCOMPARE(decodeQrImage(shown.at(0)->pixmap().toImage()), friendLink);
            QCOMPARE(shown.at(1)->text(), text);
            // Plain text keeps markup in the message from being interpreted.
            QCOMPARE(shown.at(1)->textFormat(), Qt::PlainText);
            QVERIFY(shown.at(1)->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
            saveScreenshot(dialog, "link-share.png");
            QTest::mouseClick(buttonWithText(dialog, "复制链接"), Qt::LeftButton);
            QCOMPARE(QGuiApplication::clipboard()->text(), friendLink);
            const auto nearbyShown = cancelNearbyDialog();
            QTest::mouseClick(buttonWithText(dialog, "分享给附近设备"), Qt::LeftButton);
            QVERIFY(*nearbyShown);
            QVERIFY(dialog->isVisible());
            QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close), Qt::LeftButton);
            QVERIFY(!dialog->isVisible());
        });
        openLinkShare(nullptr, "分享链接", friendLink, text);
        // The link must stay on the clipboard after the dialog has closed, since pasting it
        // elsewhere is the point of copying.
        QCOMPARE(QGuiApplication::clipboard()->text(), friendLink);
    }

    void shareDialogEdges()
    {
        // Longer than friendLink by 2049 characters, too much for a picture to be shown.
        const QString tooLong = friendLink + "?" + QString(2048, 'x');
        onModal<QDialog>([&](QDialog* dialog) {
            const QList<QLabel*> shown = labels(dialog);
            // Only one label is left because the text is empty as well, and it holds no picture.
            // Copying must still deliver the whole link.
            QCOMPARE(shown.size(), 1);
            QVERIFY(shown.at(0)->pixmap().isNull());
            QTest::mouseClick(buttonWithText(dialog, "复制链接"), Qt::LeftButton);
            dialog->reject();
        });
        openLinkShare(nullptr, "分享链接", tooLong, QString());
        QCOMPARE(QGuiApplication::clipboard()->text(), tooLong);

        // No link, no dialog: the call returns without anything to close.
        openLinkShare(nullptr, "分享链接", QString(), "text");
        // No step is queued for this call, so a dialog opened by mistake would have kept it from
        // returning.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // A waiting device's pairing link crosses from the share dialog to the approver's input as a picture.
    void pairingLinkCrosses()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        // Set before the laptop asks for approval, so that its request already runs under this
        // version.
        bed.server().setPairingVersion(1);
        auto laptop = bed.newClient();
        // Connected before the request, so a signal that comes early is not missed.
        QSignalSpy ready(laptop.get(), &ChatClient::pairingReady);
        laptop->requestDeviceApproval("alice", ClientTestbed::password, "laptop");
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 15000);
        const QString link = ready.first().first().toString();

        // Taken from the dialog as displayed, so the way back starts from what a person would
        // photograph and not from a newly rendered code.
        QImage shown;
        onModal<QDialog>([&](QDialog* dialog) {
            shown = labels(dialog).at(0)->pixmap().toImage();
            dialog->reject();
        });
        openLinkShare(nullptr, "等待批准", link, QString());
        const QString picture = writePicture("pairing.png", withMargin(shown, 20));
        QVERIFY(!picture.isEmpty());

        // Has no closing call of its own: the recognised code accepts the dialog.
        onModal<QDialog>([&](QDialog* dialog) {
            pickFile(picture);
            QTest::mouseClick(dialog->findChild<QPushButton*>("scanImage"), Qt::LeftButton);
        });
        const QString scanned = openPairingInput(nullptr, "批准新设备", nullptr);
        QCOMPARE(scanned, link);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Refreshed on each retry, because the link counts as accepted only once alice's
                // client parses it to a non-empty result, and that may take up to 15 seconds.
                alice->refreshDevices();
                return !alice->parsePairingLink(scanned).isEmpty();
            }(),
            15000);
    }
};

QTEST_MAIN(LinkDialogsTest)
#include "tst_linkdialogs.moc"
