// The media preview window: the image viewer and its viewport (size limits
// read from the header, fit mode, zoom steps and limits, animations), the
// evidence page of other files, and videos and voice clips sent to the player.

#include "conversation_view/imageviewport.h"
#include "conversation_view/openmediapreview.h"
#include "support/mediafiles.h"
#include "support/windowtesting.h"

#include <QGestureEvent>
#include <QJsonObject>
#include <QPinchGesture>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>

namespace {

using mediafiles::actThenClose;
using mediafiles::writeFile;

// The digest is one fixed text, not computed from the file's bytes. evidencePages expects it
// unchanged in its summary line. The kind decides which window opens, and the name is what the
// window shows, whatever the file on disk is called.
QJsonObject attachmentOf(const QString& kind, const QString& name)
{
    return {{"kind", kind}, {"name", name}, {"sha256", "9f86d081884c7d659a2feaa0c55ad015"}};
}

// A GIF of 1 x 1 pixels with one frame, or two frames 100 ms apart.
QByteArray gif(bool animated)
{
    // The length is given because the literal holds zero bytes, at which a length-less QByteArray
    // would stop. Change the bytes and the count has to change with them, here and in the literals
    // below.
    QByteArray bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
    if (animated)
        bytes += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    const QByteArray frame("\x21\xf9\x04\x00\x0a\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02", 20);
    bytes += frame + QByteArray("\x44\x01\x00", 3);
    if (animated)
        bytes += frame + QByteArray("\x4c\x01\x00", 3);
    return bytes + ";";
}

// Null when the dialog has no viewport, as with a message box; imageLimits uses this to tell the
// two apart.
ImageViewport* viewportOf(QWidget* dialog)
{
    return dialog->findChild<ImageViewport*>();
}

// Works out the expected fit on its own, from the area the viewport has at the moment of the call,
// so call it after a resize, not before. The smaller ratio wins so that the whole picture fits:
// 400 x 300 in an area of 800 x 450 gives min(2, 1.5) = 1.5.
double fitScale(ImageViewport* viewport)
{
    const QSize area = viewport->viewport()->size();
    return std::min(double(area.width()) / viewport->imageSize.width(),
                    double(area.height()) / viewport->imageSize.height());
}

// Rounds each side to the nearest pixel and keeps it at 1 or more. At 0.03 a 400 x 300 picture
// becomes 12 x 9, while 10 x 10 would round to 0 and is held at 1 x 1.
QSize labelSize(QSize image, double scale)
{
    return {std::max(1, int(std::lround(image.width() * scale))), std::max(1, int(std::lround(image.height() * scale)))};
}

// Sends one wheel event at the middle of the target. An angle delta of 120 is one notch of a
// common mouse wheel. sendEvent delivers before it returns, so callers can read the new scale at
// once.
void ctrlWheel(QWidget* target, int delta, Qt::KeyboardModifiers modifiers = Qt::ControlModifier)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

} // namespace

// Each test that looks into a window copies what it sees into locals from inside the hook and
// compares them after openMediaPreview returns. A failed QCOMPARE or QVERIFY inside a hook leaves
// just that lambda, so the start values of the locals are chosen to make the later checks fail if
// the hook did not get that far.
class MediaPreviewTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests and deleted with the test object. Rows of one test write to the same
    // file name, so a row must write its bytes before it opens the preview.
    QTemporaryDir folder;

    // Writes a PNG of exactly this size into the shared folder and returns its path. The size
    // matters to the tests, since the expected scales are computed from it.
    QString picture(const QString& name, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, width, height);
        gradient.setColorAt(0, QColor("#365e75"));
        gradient.setColorAt(1, QColor("#f2c14e"));
        // A QImage made from a size starts with undefined pixels; the fill covers all of them.
        painter.fillRect(image.rect(), gradient);
        painter.end();
        const QString path = folder.filePath(name);
        image.save(path, "PNG");
        return path;
    }

private slots:
    void initTestCase()
    {
        // Checked first, because the settings path and the test files are all placed in this
        // folder.
        QVERIFY(folder.isValid());
        isolateSettings(folder.filePath("settings"));
    }

    // Sizes are read from the header before any pixel is decoded: a header
    // alone passes or fails the pixel limit by what it claims.
    void imageLimits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        const QString size = "图片格式或尺寸不支持预览。";
        const QString decode = "此设备无法解码这张图片。可返回聊天另存原件。";
        // 5000 x 5000 is the largest size accepted here, and one more column or row is refused.
        // The header-only 5000 x 5000 file passes the size check and fails later, with the
        // decoding message, which tells the two stages apart. The viewer takes its title from the
        // attachment's name, the message boxes have their own.
        QTest::newRow("5000 x 5000") << mediafiles::greyPng(5000, 5000, true) << "big.png" << QString();
        QTest::newRow("5001 x 5000, header only") << mediafiles::greyPng(5001, 5000, false) << "图片预览" << size;
        QTest::newRow("5000 x 5001, header only") << mediafiles::greyPng(5000, 5001, false) << "图片预览" << size;
        QTest::newRow("5000 x 5000, header only") << mediafiles::greyPng(5000, 5000, false) << "图片预览" << decode;
        QTest::newRow("not a picture") << QByteArray("plain words") << "图片预览" << size;
    }

    void imageLimits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(QString, message);
        const QString path = folder.filePath("limit.bin");
        QVERIFY(writeFile(path, bytes));
        ModalAnswers answers;
        QString text;
        QSize shown;
        // Registered before the preview opens, since the code after openMediaPreview runs once the
        // window is closed. It handles both outcomes: a message box gives its text, the viewer
        // gives the size it holds.
        answers.then([&](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                text = box->text();
            if (ImageViewport* viewport = viewportOf(dialog))
                shown = viewport->imageSize;
            static_cast<QDialog*>(dialog)->reject();
        });
        int hooks = 0;
        openMediaPreview(nullptr, path, attachmentOf("image", "big.png"), [&](QDialog*) { ++hooks; });
        // In the decoding failure the hook has counted the viewer, yet the list holds just the
        // message box's title.
        QCOMPARE(answers.titles, QStringList{title});
        QCOMPARE(text, message);
        // The viewer's dialog exists (and met the hook) before decoding starts.
        QCOMPARE(hooks, message == "图片格式或尺寸不支持预览。" ? 0 : 1);
        if (message.isEmpty())
            QCOMPARE(shown, QSize(5000, 5000));
    }

    // A small picture is enlarged to fit; the buttons zoom by 1.25 and 0.8
    // within 0.03 and 8; the label never gets smaller than 1 x 1.
    void zoomSteps()
    {
        // So small a picture that its fitted scale lies above the zoom limit of 8, which the first
        // check in the hook confirms.
        const QString path = picture("small.png", 10, 10);
        QList<double> scales;
        QList<QSize> labels;
        QList<double> expected;
        bool fitMode = false;
        int hooks = 0;
        openMediaPreview(nullptr, path, attachmentOf("image", "small.png"), actThenClose([&](QDialog* dialog) {
            ImageViewport* viewport = viewportOf(dialog);
            QLabel* label = named<QLabel>(dialog, "mediaImage");
            const double fit = fitScale(viewport);
            QVERIFY(fit > 8);  // a fitted picture may exceed the zoom limit
            // The first zoom in can therefore shrink the picture: with a fit of 40, 40 * 1.25 = 50
            // is cut to 8. From 8, steps of 0.8 pass 0.03 at the 26th click, so 40 clicks surely
            // end on the lower limit. The fit button then goes back above 8.
            expected << fit << std::min(fit * 1.25, 8.0) << 0.03 << fit;
            scales << viewport->currentScale();
            labels << label->size();
            named<QToolButton>(dialog, "zoomIn")->click();
            scales << viewport->currentScale();
            labels << label->size();
            for (int i = 0; i < 40; ++i)
                named<QToolButton>(dialog, "zoomOut")->click();
            scales << viewport->currentScale();
            labels << label->size();
            // Read before the fit button is clicked, to see the mode the zoom buttons left behind.
            fitMode = viewport->fitsWindow();
            named<QToolButton>(dialog, "fitImage")->click();
            scales << viewport->currentScale();
            labels << label->size();
        }, &hooks));
        QCOMPARE(hooks, 1);
        QCOMPARE(scales.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(scales.at(i), expected.at(i));
            QCOMPARE(labels.at(i), labelSize(QSize(10, 10), expected.at(i)));
        }
        QCOMPARE(labels.at(2), QSize(1, 1));
        QVERIFY(!fitMode);
    }

    // Ctrl+wheel zooms by 1.2 a notch; the wheel alone scrolls; resizing keeps
    // the fit until the first zoom; the shortcuts do what the buttons do.
    void wheelResizeAndShortcuts()
    {
        const QString path = picture("photo.png", 400, 300);
        QList<double> scales;
        QList<double> expected;
        int scrolled = -1;
        // The kind is "gif" but the file is a still PNG; it opens in the same viewer.
        openMediaPreview(nullptr, path, attachmentOf("gif", "photo.png"), actThenClose([&](QDialog* dialog) {
            // The layout has to be settled before the area is measured for the expected fit.
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QCOMPARE(dialog->size(), QSize(800, 580));
            ImageViewport* viewport = viewportOf(dialog);
            QVERIFY(saveScreenshot(dialog, "image-viewer.png"));
            const double fit = fitScale(viewport);
            expected << fit;
            scales << viewport->currentScale();

            dialog->resize(1000, 700);
            expected << fitScale(viewport);
            scales << viewport->currentScale();

            ctrlWheel(viewport->viewport(), 120);
            const double up = expected.last() * 1.2;
            expected << up;
            scales << viewport->currentScale();
            ctrlWheel(viewport->viewport(), -120);
            // A notch back divides by the same 1.2, so the scale returns to the fitted value of
            // the 1000 x 700 window, though fit mode is now off.
            expected << up / 1.2;
            scales << viewport->currentScale();
            const double zoomed = viewport->currentScale();

            // After a zoom a resize leaves the scale alone.
            dialog->resize(800, 580);
            // In fit mode this smaller window would bring back the first scale. That the two fits
            // differ is checked at the end, so an unchanged scale here shows that fit mode is off.
            expected << zoomed;
            scales << viewport->currentScale();

            // Two steps enlarge the picture by 1.25 * 1.25 = 1.5625, so that it overflows the area
            // and the plain wheel has something to scroll.
            named<QToolButton>(dialog, "zoomIn")->click();
            named<QToolButton>(dialog, "zoomIn")->click();
            const double before = viewport->currentScale();
            ctrlWheel(viewport->viewport(), -120, Qt::NoModifier);
            scrolled = viewport->verticalScrollBar()->value();
            expected << before;
            scales << viewport->currentScale();

            // Shortcuts reach a window once it is active, so the key presses have to wait for
            // that.
            dialog->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            QTest::keyClick(dialog, Qt::Key_0);
            expected << fitScale(viewport);
            scales << viewport->currentScale();
            QTest::keySequence(dialog, QKeySequence(QKeySequence::ZoomIn));
            // Both expectations build on the entry before: the fit times 1.25, then times 0.8,
            // which is the fit again.
            expected << expected.last() * 1.25;
            scales << viewport->currentScale();
            QTest::keySequence(dialog, QKeySequence(QKeySequence::ZoomOut));
            expected << expected.last() * 0.8;
            scales << viewport->currentScale();
        }));
        QCOMPARE(scales.size(), expected.size());
        // The sizes of the two lists also agree when the hook stops early, so the number of steps
        // is checked by itself.
        QCOMPARE(scales.size(), 9);
        for (qsizetype i = 0; i < scales.size(); ++i)
            QVERIFY2(qFuzzyCompare(scales.at(i), expected.at(i)),
                     qPrintable(QString("step %1: %2, not %3").arg(i).arg(scales.at(i)).arg(expected.at(i))));
        // Proves that the resize changed the fit; otherwise the steps about resizing would pass
        // without testing anything.
        QVERIFY(scales.at(1) != scales.at(0));
        QVERIFY(scrolled > 0);
    }

    // A pinch zooms by its change of scale, within the limits, and ends fit mode.
    void pinch()
    {
        const QString path = picture("pinch.png", 400, 300);
        QList<double> scales;
        QList<double> expected;
        bool fitAfter = true;
        openMediaPreview(nullptr, path, attachmentOf("image", "pinch.png"), actThenClose([&](QDialog* dialog) {
            ImageViewport* viewport = viewportOf(dialog);
            // Builds a pinch by hand and delivers it directly. The gesture lives on the stack,
            // which is enough because sendEvent finishes before the lambda returns. The result is
            // what the receiver's event handling returned, so the callers also check that the
            // pinch was accepted.
            const auto pinchTo = [viewport](qreal last, qreal now) {
                QPinchGesture gesture;
                gesture.setLastScaleFactor(last);
                gesture.setScaleFactor(now);
                gesture.setChangeFlags(QPinchGesture::ScaleFactorChanged);
                QGestureEvent event({&gesture});
                return QApplication::sendEvent(viewport->viewport(), &event);
            };
            const double fit = fitScale(viewport);
            // The gesture's running factor went from 1.2 to 1.5: a step of 1.25.
            QVERIFY(pinchTo(1.2, 1.5));
            expected << fit * 1.25;
            scales << viewport->currentScale();
            fitAfter = viewport->fitsWindow();
            // The step is 0.0001 / 1.5, far below what the lower limit allows, so the scale stops
            // at exactly 0.03.
            QVERIFY(pinchTo(1.5, 0.0001));
            expected << 0.03;
            scales << viewport->currentScale();
            QCOMPARE(named<QLabel>(dialog, "mediaImage")->size(), labelSize(QSize(400, 300), 0.03));
        }));
        QCOMPARE(scales.size(), 2);
        QVERIFY(qFuzzyCompare(scales.at(0), expected.at(0)));
        QCOMPARE(scales.at(1), expected.at(1));
        QVERIFY(!fitAfter);
    }

    void animations_data()
    {
        QTest::addColumn<bool>("animated");
        QTest::newRow("one frame") << false;
        QTest::newRow("two frames") << true;
    }

    void animations()
    {
        QFETCH(bool, animated);
        const QString path = folder.filePath("picture.gif");
        QVERIFY(writeFile(path, gif(animated)));
        bool hasButton = false;
        QStringList texts;
        QSize shown;
        openMediaPreview(nullptr, path, attachmentOf("gif", "picture.gif"), actThenClose([&](QDialog* dialog) {
            shown = viewportOf(dialog)->imageSize;
            auto* pause = named<QToolButton>(dialog, "pauseAnimation");
            hasButton = pause != nullptr;
            // With one frame there is no button; texts stays empty and the size is still compared
            // below.
            if (!pause)
                return;
            // The button names what a click will do: pause while the animation runs, play while it
            // stands still. The tool tip is read after the first click and must follow the text,
            // hence the same words twice in the expected list.
            texts << pause->text();
            pause->click();
            texts << pause->text() << pause->toolTip();
            pause->click();
            texts << pause->text();
        }));
        QCOMPARE(shown, QSize(1, 1));
        QCOMPARE(hasButton, animated);
        if (animated)
            QCOMPARE(texts, (QStringList{"暂停动图", "播放动图", "播放动图", "暂停动图"}));
    }

    void evidencePages_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("lastPage");
        // A page holds 1024 bytes. An empty file still has one page, 1025 bytes need a second page
        // for a single byte, and 2048 bytes fill two pages with no empty third. That single byte
        // has index 1024, and 1024 % 256 = 0 gives "00". An empty lastPage means that the row is
        // not compared through this column.
        QTest::newRow("empty") << 0 << 1 << QString();
        QTest::newRow("1025 bytes") << 1025 << 2 << QString("00");
        QTest::newRow("2048 bytes") << 2048 << 2 << QString();
    }

    void evidencePages()
    {
        QFETCH(int, size);
        QFETCH(int, pages);
        QFETCH(QString, lastPage);
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i % 256);
        const QString path = folder.filePath("evidence.bin");
        QVERIFY(writeFile(path, bytes));
        QString summary;
        QString title;
        QString firstPage;
        QString shownLast;
        int maximum = 0;
        openMediaPreview(nullptr, path, attachmentOf("file", "report.pdf"), actThenClose([&](QDialog* dialog) {
            title = dialog->windowTitle();
            auto* page = named<QSpinBox>(dialog, "evidencePage");
            auto* hex = named<QPlainTextEdit>(dialog, "originalHex");
            QVERIFY(hex->isReadOnly());
            QCOMPARE(page->prefix(), QString("页 "));
            maximum = page->maximum();
            // Taken before the page number changes, so it is the page the dialog opens with.
            firstPage = hex->toPlainText();
            // The summary label is found by its text, not by an object name.
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                if (label->text().contains("SHA-256"))
                    summary = label->text();
            }
            if (size == 1025) {
                QCOMPARE(dialog->size(), QSize(640, 420));
                QVERIFY(QTest::qWaitForWindowExposed(dialog));
                QVERIFY(saveScreenshot(dialog, "evidence-page.png"));
            }
            // The text is read straight after setValue, so the page has to be filled in at once,
            // not later from the event loop. With one page the value is already the maximum and
            // nothing changes.
            page->setValue(page->maximum());
            shownLast = hex->toPlainText();
        }));
        // The title is the attachment's name, not evidence.bin, the name on disk.
        QCOMPARE(title, QString("report.pdf"));
        QCOMPARE(maximum, pages);
        // left gives the whole array when it is shorter than a page, so the empty file expects an
        // empty text.
        const QByteArray first = bytes.left(1024).toHex(' ');
        QCOMPARE(firstPage, QString::fromLatin1(first));
        if (pages > 1 && !lastPage.isEmpty())
            QCOMPARE(shownLast, lastPage);
        if (size == 2048)
            QCOMPARE(shownLast, QString::fromLatin1(bytes.mid(1024).toHex(' ')));
        // The expected size is formatted with the machine's own locale, so the test does not
        // depend on its language. 1025 bytes come out as 1.00 KiB where the decimal sign is a
        // point.
        QCOMPARE(summary, QString("report.pdf · %1 · SHA-256 9f86d081884c7d659a2feaa0c55ad015")
                              .arg(QLocale().formattedDataSize(size, 2, QLocale::DataSizeIecFormat)));
    }

    // The file is never written, so opening it fails. No dialog reaches the hook, and the empty
    // title list says that no message box appeared either.
    void unreadableEvidenceShowsNothing()
    {
        int hooks = 0;
        ModalAnswers answers;
        openMediaPreview(nullptr, folder.filePath("missing.bin"), attachmentOf("file", "missing.bin"),
                         [&](QDialog*) { ++hooks; });
        QCOMPARE(hooks, 0);
        QCOMPARE(answers.titles, QStringList());
    }

    // Videos and voice clips go to the player, with the same hook.
    void playerKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("videoFrame");
        QTest::newRow("video") << "video" << "播放视频" << true;
        QTest::newRow("voice") << "voice" << "播放语音" << false;
    }

    // Both rows send the same WAV, so the attachment's kind, not the content, chooses the dialog.
    // No row is skipped without an audio output: the voice dialog opens there too, with its button
    // disabled, and the test looks just at the title and the picture frame.
    void playerKinds()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(bool, videoFrame);
        const QString path = folder.filePath("clip.wav");
        QVERIFY(writeFile(path, mediafiles::toneWav(300)));
        int hooks = 0;
        QString shownTitle;
        bool hasFrame = false;
        openMediaPreview(nullptr, path, attachmentOf(kind, "clip.wav"), actThenClose([&](QDialog* dialog) {
            shownTitle = dialog->windowTitle();
            hasFrame = named<QLabel>(dialog, "mediaVideoFrame") != nullptr;
        }, &hooks));
        QCOMPARE(hooks, 1);
        QCOMPARE(shownTitle, title);
        QCOMPARE(hasFrame, videoFrame);
    }
};

// Supplies a main with the QApplication that widgets need. The include after it brings in the moc
// output, required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(MediaPreviewTest)
#include "tst_mediapreview.moc"
