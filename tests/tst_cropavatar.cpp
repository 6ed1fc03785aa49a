// The avatar crop dialog: the file limits checked before decoding, moving and
// zooming the cut-out by keys, wheel, mouse and touch, and the exported PNG.

#include "conversation_view/cropavatar.h"
#include "conversation_view/cropview.h"
#include "support/mediafiles.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointingDevice>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <memory>
#include <optional>

namespace {

using mediafiles::writeFile;

// What a test saw inside the dialog.
struct Seen {
    // Centre, source square and key steps are measured in pixels of the picture as it was read,
    // not in canvas pixels: a picture read at 1536 x 1152 starts with its centre at (768, 576).
    QPointF centre;
    // The slider value in percent. At 100 the cut-out is the largest square the picture holds; at
    // 200 its side is half of that.
    int zoom = 0;
    // Stays empty in tests that do not compare it, such as keys().
    QRectF source;
};

// Gives null when the named widget is not a CropView, so crop() tests the result before it hands
// the view to a callback.
CropView* canvasOf(QWidget* dialog)
{
    return dynamic_cast<CropView*>(named<QWidget>(dialog, "avatarCropCanvas"));
}

QSlider* zoomOf(QWidget* dialog)
{
    return named<QSlider>(dialog, "avatarCropZoom");
}

// Runs cropAvatar on path; inside acts on the dialog, which is then confirmed
// (from a timer) or cancelled. `opened` tells whether a dialog came up.
std::optional<QByteArray> crop(const QString& path, const std::function<void(QWidget*, CropView*)>& inside,
                               bool confirm, bool* opened = nullptr)
{
    // The answer has to be queued before cropAvatar is called, because that call returns only once
    // the dialog has been closed.
    ModalAnswers answers;
    answers.then([&](QWidget* dialog) {
        // The callbacks need a window that is really on screen: mouse() goes through its native
        // handle, and the drag and touch tests calculate with the laid-out canvas size.
        const bool exposed = QTest::qWaitForWindowExposed(dialog);
        CropView* view = canvasOf(dialog);
        // Several tests pass {} for inside, and calling an empty std::function would throw.
        if (exposed && view && inside)
            inside(dialog, view);
        if (confirm) {
            auto* button = named<QPushButton>(dialog, "avatarCropConfirm");
            // The click is posted instead of made here, so this handler has returned before the
            // dialog starts to close. Using the button as context drops the timer if the button is
            // gone by then.
            QTimer::singleShot(0, button, &QPushButton::click);
        } else {
            static_cast<QDialog*>(dialog)->reject();
        }
        // Checked only after the dialog has been told to close. A failing QVERIFY returns from
        // this lambda at once, and placed any earlier it would leave the dialog open and
        // cropAvatar waiting.
        QVERIFY(exposed && view);
    });
    // Three outcomes must be kept apart: no value after cancelling, an empty array for an unusable
    // file, and PNG bytes after confirming.
    const std::optional<QByteArray> result = cropAvatar(nullptr, path);
    if (opened)
        *opened = answers.answered == 1;
    return result;
}

// Left half red, right half blue.
QImage halves(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QPainter painter(&image);
    // For an odd width the blue part takes the extra column, so the two parts still cover the
    // whole image.
    painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

// Mouse actions through the window, as the system delivers them, so that
// presses, moves and releases keep one consistent button state.
enum class Mouse { Press, Move, Release };
// The point is given in the widget's own coordinates and mapped to the window, since that is where
// the event enters. The widget's window must already be shown, because windowHandle() is null
// before a native window exists.
void mouse(QWidget* widget, Mouse action, QPoint at)
{
    QWindow* window = widget->window()->windowHandle();
    const QPoint point = widget->mapTo(widget->window(), at);
    switch (action) {
    case Mouse::Press:
        QTest::mousePress(window, Qt::LeftButton, {}, point);
        break;
    case Mouse::Move:
        QTest::mouseMove(window, point);
        break;
    case Mouse::Release:
        QTest::mouseRelease(window, Qt::LeftButton, {}, point);
        break;
    }
}

// Builds a wheel event over the middle of the widget. The pixel delta stays empty, so only the
// angle delta carries the movement; 120 is one notch of an ordinary wheel, positive away from the
// user.
QWheelEvent wheel(QWidget* widget, int delta)
{
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    return QWheelEvent(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
}

} // namespace

// Most tests follow one pattern: write a picture into the folder, let crop() run the dialog, copy
// values out in the callback and compare them afterwards. Comparing outside matters because the
// widgets belong to the dialog, and a failed check inside a lambda leaves only the lambda, not the
// test.
class CropAvatarTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;

    // cropAvatar takes a path, so images go through a file. PNG is lossless, which lets the tests
    // compare exact colours later.
    QString picture(const QString& name, const QImage& image)
    {
        const QString path = folder.filePath(name);
        image.save(path, "PNG");
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        isolateSettings(folder.filePath("settings"));
    }

    // The limits hold before any pixel is decoded; an empty result means the
    // file cannot be used, no value that there was nothing to do.
    void limits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("opens");
        const QByteArray small = mediafiles::greyPng(40, 30, true);
        // Zero bytes after the image data bring the file to exactly 16 * 1024 * 1024 = 16777216
        // bytes without changing the picture. The limit itself is still accepted; the next row has
        // one byte more and is refused.
        QTest::newRow("exactly 16 MiB") << small + QByteArray(16777216 - small.size(), '\0') << true;
        QTest::newRow("one byte over 16 MiB") << small + QByteArray(16777217 - small.size(), '\0') << false;
        // The size limit is inclusive as well: 25,000,000 pixels open, and a single further row of
        // pixels does not.
        QTest::newRow("5000 x 5000") << mediafiles::greyPng(5000, 5000, true) << true;
        QTest::newRow("5000 x 5001") << mediafiles::greyPng(5000, 5001, true) << false;
        // The header announces a harmless 40 x 30, so this file passes both limits and fails only
        // when its pixels are wanted. It has to end like any other unusable file.
        QTest::newRow("header without pixels") << mediafiles::greyPng(40, 30, false) << false;
        QTest::newRow("not a picture") << QByteArray("hello, this is text") << false;
    }

    void limits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, opens);
        const QString path = folder.filePath("limit.png");
        QVERIFY(writeFile(path, bytes));
        bool opened = false;
        QSize read;
        const std::optional<QByteArray> result =
            crop(path, [&](QWidget*, CropView* view) { read = view->picture().size(); }, false, &opened);
        QCOMPARE(opened, opens);
        if (opens) {
            QVERIFY(!result.has_value());  // cancelled
            // Accepted pictures are reduced for the dialog: the 5000 x 5000 row must not reach the
            // canvas at full size.
            QVERIFY(std::max(read.width(), read.height()) <= 1536);
        } else {
            // A refused file gives a value that is empty, unlike cancelling, which gives no value.
            QVERIFY(result.has_value());
            QVERIFY(result->isEmpty());
        }
    }

    void emptyPathAndCancel()
    {
        // No answer is queued here, so an empty path has to return without bringing up a dialog.
        QVERIFY(!cropAvatar(nullptr, QString()).has_value());
        const QString path = picture("cancel.png", halves(200, 100));
        QVERIFY(!crop(path, {}, false).has_value());
        // Escape reaches the dialog through the canvas.
        QVERIFY(!crop(path, [](QWidget*, CropView* view) { QTest::keyClick(view, Qt::Key_Escape); }, false)
                     .has_value());
    }

    // A large photograph is read at most 1536 px wide, centred, its middle shown.
    void largePictureStartsCentred()
    {
        const QString path = picture("photo.png", halves(4000, 3000));
        Seen seen;
        QSize read;
        crop(path,
             [&](QWidget* dialog, CropView* view) {
                 read = view->picture().size();
                 seen = {view->cropCentre(), zoomOf(dialog)->value(), view->sourceSquare()};
             },
             false);
        // 1536 / 4000 = 0.384, and 3000 * 0.384 = 1152, so the proportions are kept.
        QCOMPARE(read, QSize(1536, 1152));
        QCOMPARE(seen.centre, QPointF(768, 576));
        QCOMPARE(seen.zoom, 100);
        // At zoom 100 the side equals the shorter edge, 1152, and the left margin is (1536 - 1152)
        // / 2 = 192.
        QCOMPARE(seen.source, QRectF(192, 0, 1152, 1152));
    }

    // On a 1000 x 500 picture at zoom 200: the source side is 250 and a key
    // step 5 px, 25 px with Shift.
    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<QPointF>("centre");
        QTest::addColumn<int>("zoom");
        // The steps of 5 and 25 px are 2 % and 10 % of the source side of 250. No row reaches an
        // edge: the centre may lie between 125 and 875 across and between 125 and 375 down.
        QTest::newRow("left") << int(Qt::Key_Left) << false << QPointF(495, 250) << 200;
        QTest::newRow("shift left") << int(Qt::Key_Left) << true << QPointF(475, 250) << 200;
        QTest::newRow("right") << int(Qt::Key_Right) << false << QPointF(505, 250) << 200;
        QTest::newRow("up") << int(Qt::Key_Up) << false << QPointF(500, 245) << 200;
        QTest::newRow("shift down") << int(Qt::Key_Down) << true << QPointF(500, 275) << 200;
        QTest::newRow("plus") << int(Qt::Key_Plus) << false << QPointF(500, 250) << 210;
        // On many keyboards plus is Shift with the equals key, so the bare key has to zoom in too.
        QTest::newRow("equals") << int(Qt::Key_Equal) << false << QPointF(500, 250) << 210;
        QTest::newRow("minus") << int(Qt::Key_Minus) << false << QPointF(500, 250) << 190;
        // The centre has not moved in this row; what Home changes here is the zoom, from 200 back
        // to 100.
        QTest::newRow("home") << int(Qt::Key_Home) << false << QPointF(500, 250) << 100;
    }

    void keys()
    {
        QFETCH(int, key);
        QFETCH(bool, shift);
        QFETCH(QPointF, centre);
        QFETCH(int, zoom);
        const QString path = picture("keys.png", halves(1000, 500));
        Seen seen;
        bool focused = false;
        crop(path,
             [&](QWidget* dialog, CropView* view) {
                 // Set before the key press, since the expected centres hold for a source side of
                 // 500 / 2 = 250.
                 zoomOf(dialog)->setValue(200);
                 view->setFocus();
                 // Recorded on its own, so that a canvas unable to take the focus is reported as
                 // that and not as a wrong centre.
                 focused = view->hasFocus();
                 QTest::keyClick(view, Qt::Key(key), shift ? Qt::ShiftModifier : Qt::NoModifier);
                 seen = {view->cropCentre(), zoomOf(dialog)->value(), {}};
             },
             false);
        QVERIFY(focused);
        QCOMPARE(seen.centre, centre);
        QCOMPARE(seen.zoom, zoom);
    }

    // The wheel moves the zoom by 10 a notch and stays within 100 and 400; the
    // cut-out is clamped into the picture as it grows.
    void wheelAndReset()
    {
        const QString path = picture("wheel.png", halves(1000, 500));
        QList<int> zooms;
        QPointF clamped;
        QPointF afterReset;
        crop(path,
             [&](QWidget* dialog, CropView* view) {
                 QSlider* zoom = zoomOf(dialog);
                 // sendEvent does not take ownership, so both events can live on the stack and be
                 // sent more than once.
                 auto up = wheel(view, 120);
                 auto down = wheel(view, -120);
                 // Already at the minimum, so a notch down leaves 100; the notch up after it gives
                 // 110.
                 QApplication::sendEvent(view, &down);
                 zooms << zoom->value();
                 QApplication::sendEvent(view, &up);
                 zooms << zoom->value();
                 // From 395 a notch would lead to 405, which is cut to 400. The next notch down
                 // starts from 400 and gives 390, so the excess is not remembered.
                 zoom->setValue(395);
                 QApplication::sendEvent(view, &up);
                 zooms << zoom->value();
                 QApplication::sendEvent(view, &down);
                 zooms << zoom->value();
                 // At zoom 390 the source side is 500 / 3.9; push to the far corner.
                 for (int i = 0; i < 60; ++i)
                     QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
                 // From the middle the centre can travel about 436 px right and 186 px down. Sixty
                 // and thirty steps get there if each moves at least 7.3 and 6.2 px; the surplus
                 // presses must be absorbed by the clamping.
                 for (int i = 0; i < 30; ++i)
                     QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
                 clamped = view->cropCentre();
                 named<QPushButton>(dialog, "avatarCropReset")->click();
                 afterReset = view->cropCentre();
                 zooms << zoom->value();
             },
             false);
        QCOMPARE(zooms, (QList<int>{100, 110, 400, 390, 100}));
        // The side is 500 / 3.9, about 128.2 px, so the centre stops about 64.1 px short of each
        // edge, near (935.9, 435.9).
        const qreal half = 500 / 3.9 / 2;
        QCOMPARE(clamped, QPointF(1000 - half, 500 - half));
        QCOMPARE(afterReset, QPointF(500, 250));
    }

    // A drag moves the picture with the pointer; confirming exports the final
    // cut-out as a 96 px PNG.
    void dragThenConfirm()
    {
        const QString path = picture("drag.png", halves(1000, 500));
        QPointF dragged;
        QPointF outside;
        qreal scale = 0;
        const std::optional<QByteArray> png = crop(
            path,
            [&](QWidget* dialog, CropView* view) {
                zoomOf(dialog)->setValue(200);
                const QPoint middle = view->rect().center();
                // Picture pixels per canvas pixel. The crop square on the canvas is its shorter
                // edge less 4 px and shows one whole source square.
                scale = view->sourceSquare().width() / (std::min(view->width(), view->height()) - 4);
                mouse(view, Mouse::Press, middle);
                // The picture follows the pointer, so the centre goes the other way: 40 px to the
                // left moves it right by 40 * scale, and 10 px down moves it up by 10 * scale.
                mouse(view, Mouse::Move, middle + QPoint(-40, 10));
                mouse(view, Mouse::Release, middle + QPoint(-40, 10));
                dragged = view->cropCentre();
                // A press outside the crop square starts no drag.
                const QPointF before = view->cropCentre();
                // Because of those 4 px the canvas corner lies outside the crop square.
                mouse(view, Mouse::Press, QPoint(0, 0));
                mouse(view, Mouse::Move, QPoint(50, 50));
                mouse(view, Mouse::Release, QPoint(50, 50));
                outside = view->cropCentre() - before;
                // Then all the way into the blue half.
                for (int i = 0; i < 20; ++i)
                    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
            },
            true);
        // Still 0 if the callback never ran, in which case the expected position below would mean
        // nothing.
        QVERIFY(scale > 0);
        QCOMPARE(dragged, QPointF(500 + 40 * scale, 250 - 10 * scale));
        QCOMPARE(outside, QPointF(0, 0));
        QVERIFY(png.has_value());
        QVERIFY(png->size() <= 12288);
        const QImage avatar = QImage::fromData(*png, "PNG");
        QCOMPARE(avatar.size(), QSize(96, 96));
        // The export carries an alpha channel although the source picture has none.
        QVERIFY(avatar.hasAlphaChannel());
        // Pushed to the right edge, the cut-out spans 750 to 1000, well inside the blue half that
        // begins at 500; the starting position would have shown red on the left. Pixel (5, 5) lies
        // outside a circle inscribed in 96 x 96, so an opaque colour there also shows that the
        // export is not masked to a round shape.
        QCOMPARE(avatar.pixelColor(5, 5), QColor(Qt::blue));
        QCOMPARE(avatar.pixelColor(90, 90), QColor(Qt::blue));
    }

    // A picture that does not compress below the limit at 96 px falls back to
    // the first smaller side that fits.
    void noisyPictureFallsBack()
    {
        // At 96 x 96 and zoom 100 the cut-out is the whole picture at output size, so no reduction
        // smooths the noise before the first attempt.
        QImage noise(96, 96, QImage::Format_RGB32);
        // The fixed seed gives the same noise, and so the same file sizes, on each run.
        QRandomGenerator random(26);
        for (int y = 0; y < 96; ++y) {
            for (int x = 0; x < 96; ++x)
                noise.setPixel(x, y, random.generate() | 0xff000000u);
        }
        QByteArray full;
        QBuffer buffer(&full);
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        // Encoded with an alpha channel, as exported avatars are, to measure how large the 96 px
        // attempt gets.
        QVERIFY(noise.convertToFormat(QImage::Format_ARGB32_Premultiplied).save(&buffer, "PNG"));
        // The precondition of the test. Random colour hardly compresses: 96 * 96 * 3 is 27648
        // bytes against a limit of 12288.
        QVERIFY2(full.size() > 12288, "the noise must not fit at 96 px");

        const std::optional<QByteArray> png = crop(picture("noise.png", noise), {}, true);
        QVERIFY(png.has_value() && !png->isEmpty());
        QVERIFY(png->size() <= 12288);
        const QImage avatar = QImage::fromData(*png, "PNG");
        // Which side fits first depends on scaling and PNG compression, so each of the four
        // smaller sides is accepted.
        QVERIFY(QList<int>({80, 64, 48, 32}).contains(avatar.width()));
        QCOMPARE(avatar.height(), avatar.width());
    }

    // One finger pans; two fingers zoom by the change of their distance.
    void touch()
    {
        const QString path = picture("touch.png", halves(1000, 500));
        QPointF panned;
        int pinched = 0;
        crop(path,
             [&](QWidget* dialog, CropView* view) {
                 // The test owns the device it registers.
                 const std::unique_ptr<QPointingDevice> touchDevice(QTest::createTouchDevice());
                 QPointingDevice* device = touchDevice.get();
                 // Taken at zoom 100, where the source side is 500; the pan below is scaled with
                 // it before the pinch changes the zoom.
                 const qreal scale = view->sourceSquare().width() / (std::min(view->width(), view->height()) - 4);
                 const QPoint middle = view->rect().center();
                 // A touch sequence is sent when its temporary object is destroyed, at the end of
                 // the statement. Each line is therefore one event, and points chained in one
                 // statement arrive together.
                 QTest::touchEvent(view, device).press(0, middle, view);
                 QTest::touchEvent(view, device).move(0, middle + QPoint(-20, 0), view);
                 // The first finger is lifted before the pinch, so the second gesture begins with
                 // two new contacts.
                 QTest::touchEvent(view, device).release(0, middle + QPoint(-20, 0), view);
                 // The difference from the expected centre: a finger moving 20 px left shifts the
                 // cut-out right by 20 * scale.
                 panned = view->cropCentre() - QPointF(500 + 20 * scale, 250);
                 QTest::touchEvent(view, device).press(0, middle - QPoint(20, 0), view).press(1, middle + QPoint(20, 0), view);
                 // The distance grows from 40 to 60 px, so the zoom becomes 100 * 60 / 40 = 150.
                 QTest::touchEvent(view, device).move(0, middle - QPoint(30, 0), view).move(1, middle + QPoint(30, 0), view);
                 pinched = zoomOf(dialog)->value();
                 QTest::touchEvent(view, device).release(0, middle - QPoint(30, 0), view).release(1, middle + QPoint(30, 0), view);
             },
             false);
        // An absolute tolerance, because rounding can leave a tiny remainder and a relative
        // comparison with zero would not accept it.
        QVERIFY(qAbs(panned.x()) < 1e-9 && qAbs(panned.y()) < 1e-9);
        QCOMPARE(pinched, 150);
    }

    void dialogAsShown()
    {
        const QString path = picture("shown.png", halves(600, 400));
        QString title;
        QStringList names;
        crop(path,
             [&](QWidget* dialog, CropView* view) {
                 title = dialog->windowTitle();
                 names << view->accessibleName() << view->accessibleDescription() << zoomOf(dialog)->accessibleName()
                       << named<QPushButton>(dialog, "avatarCropReset")->text()
                       << named<QPushButton>(dialog, "avatarCropConfirm")->text();
                 // A failed check here leaves only the lambda; crop() still rejects the dialog, so
                 // the run does not hang.
                 QVERIFY(named<QPushButton>(dialog, "avatarCropConfirm")->isDefault());
                 QCOMPARE(dialog->size(), QSize(420, 500));
                 QCOMPARE(view->focusPolicy(), Qt::StrongFocus);
                 view->setFocus();
                 QVERIFY(saveScreenshot(dialog, "avatar-crop.png"));
             },
             false);
        QCOMPARE(title, QString("裁剪头像"));
        // Must stay in the order in which the callback appended the texts.
        QCOMPARE(names, (QStringList{"头像裁剪区", "方向键移动，加减键缩放，Home 键复位。", "缩放", "复位", "使用头像"}));
    }
};

// Widgets need a QApplication, which this macro creates. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(CropAvatarTest)
#include "tst_cropavatar.moc"
