// The chat colour sets, their application to a transcript and composer, the
// observer that re-applies them, and the composer's placeholder.

#include "kit/chatcolors.h"
#include "kit/chateditor.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QPalette>
#include <QTest>
#include <QTextBrowser>

#include <memory>

namespace {

// Replaces just the window and text colours; setColor without a group sets them for active,
// inactive and disabled alike.
QPalette paletteOf(const QColor& window, const QColor& text)
{
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

// Window lightness 239 against text 16 gives the light set; the pair below, 36 against 240, gives
// the dark one.
const QPalette lightPalette = paletteOf("#efefef", "#101010");
const QPalette darkPalette = paletteOf("#202428", "#f0f0f0");

// The columns of the image that hold this colour.
QList<int> columnsWith(const QImage& image, const QColor& colour)
{
    // Scans column by column and stops at a column's first hit, so the list is ascending without
    // repeats: first() is the leftmost inked column and last() the rightmost. The match is exact,
    // so blended edge pixels of smooth text do not count.
    QList<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(x, y) == colour) {
                columns.append(x);
                break;
            }
        }
    }
    return columns;
}

// Counts the style changes of a widget: one per application of the colours.
class StyleChanges : public QObject {
public:
    int count = 0;

protected:
    // Setting a widget's style sheet sends it a StyleChange, which is what makes count a number of
    // applications. The event is passed on, so the widget still restyles itself.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

bool holdsColour(const QImage& image, const QColor& colour)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

} // namespace

class ChatColorsTest : public QObject {
    Q_OBJECT

private slots:
    // The palette belongs to the whole application, so a dark one left by a row would leak into
    // the next test.
    void cleanup() { QApplication::setPalette(lightPalette); }

    void scheme_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("editorBackground");
        QTest::addColumn<QString>("textColour");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("light") << QColor("#efefef") << QColor("#101010") << false << "#f5f7fa" << "#ffffff"
                               << "#203345" << "#526375";
        QTest::newRow("dark") << QColor("#202428") << QColor("#f0f0f0") << true << "#1b2028" << "#292f39"
                              << "#f3f6fb" << "#bac5d2";
        // The set is dark only when the text is lighter than the window; at 128 against 128 the
        // light set wins.
        QTest::newRow("equal lightness is light") << QColor("#808080") << QColor("#808080") << false << "#f5f7fa"
                                                  << "#ffffff" << "#203345" << "#526375";
    }

    void scheme()
    {
        QFETCH(QColor, window);
        QFETCH(QColor, text);
        QFETCH(bool, dark);
        QFETCH(QString, background);
        QFETCH(QString, editorBackground);
        QFETCH(QString, textColour);
        QFETCH(QString, placeholder);
        QApplication::setPalette(paletteOf(window, text));
        // Built after setPalette, because the scheme is taken from the application palette at
        // construction.
        const ChatColors::Scheme scheme;
        QCOMPARE(scheme.dark, dark);
        QCOMPARE(scheme.background.name(), background);
        QCOMPARE(scheme.editorBackground.name(), editorBackground);
        QCOMPARE(scheme.text.name(), textColour);
        QCOMPARE(scheme.placeholder.name(), placeholder);
    }

    void applyAtOnce()
    {
        QApplication::setPalette(lightPalette);
        QTextBrowser transcript;
        ChatEditor composer;
        new ChatColors::Observer(&transcript, &composer);
        // No event loop has run since the observer was built, so these values can come only from
        // its construction.
        QCOMPARE(transcript.styleSheet(), QString("QTextBrowser { background-color:#f5f7fa; color:#203345; border:none; }"));
        QCOMPARE(composer.styleSheet(), QString("QTextEdit { background-color:#ffffff; color:#203345; border:none; "
                                                "border-radius:0px; padding:2px; }"));
        // Qt keeps separate colours for the three groups; checking them all catches a colour that
        // would change when the window becomes inactive or the widget is disabled.
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(transcript.viewport()->palette().color(group, QPalette::Base), QColor("#f5f7fa"));
            QCOMPARE(composer.palette().color(group, QPalette::Window), QColor("#ffffff"));
            QCOMPARE(composer.palette().color(group, QPalette::PlaceholderText), QColor("#526375"));
            QCOMPARE(transcript.palette().color(group, QPalette::Text), QColor("#203345"));
        }
    }

    // However many palette and theme events a switch produces, the colours are applied once.
    void burstAppliesOnce_data()
    {
        QTest::addColumn<QList<int>>("events");
        QTest::newRow("palette switch") << QList<int>{};
        QTest::newRow("palette switch and theme events")
            << QList<int>{QEvent::ThemeChange, QEvent::PaletteChange, QEvent::ApplicationPaletteChange};
    }

    void burstAppliesOnce()
    {
        QFETCH(QList<int>, events);
        QApplication::setPalette(lightPalette);
        QTextBrowser transcript;
        ChatEditor composer;
        new ChatColors::Observer(&transcript, &composer);
        StyleChanges changes;
        // Installed after the observer has done its first application, so the count starts at 0
        // and the dark switch makes it 1.
        transcript.installEventFilter(&changes);
        QApplication::setPalette(darkPalette);
        for (const int type : events) {
            QEvent event(static_cast<QEvent::Type>(type));
            QCoreApplication::sendEvent(qApp, &event);
        }
        // The new colours may arrive through the event loop, so the test waits here. The extra
        // round of events afterwards gives a second application time to show before the count is
        // taken.
        QTRY_VERIFY(transcript.styleSheet().contains("#1b2028"));
        QCoreApplication::processEvents();
        QCOMPARE(changes.count, 1);

        // Back to light: applied once more, with the light set.
        QApplication::setPalette(lightPalette);
        QTRY_VERIFY(transcript.styleSheet().contains("#f5f7fa"));
        QVERIFY(composer.styleSheet().contains("#ffffff"));
        QCoreApplication::processEvents();
        QCOMPARE(changes.count, 2);
    }

    void otherObjectsEventsAreIgnored()
    {
        QTextBrowser transcript;
        ChatEditor composer;
        new ChatColors::Observer(&transcript, &composer);
        // The cleared sheet serves as a marker: an application of the colours would fill it again.
        // The event below goes to the composer, not to the application object as in the burst
        // test.
        transcript.setStyleSheet(QString());
        QEvent event(QEvent::PaletteChange);
        QCoreApplication::sendEvent(&composer, &event);
        QCoreApplication::processEvents();
        QCOMPARE(transcript.styleSheet(), QString());
    }

    // The placeholder: in the chat colour at the text position, hidden while composing.
    void placeholder_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<bool>("composing");
        QTest::addColumn<QString>("shown");
        QTest::newRow("left to right") << Qt::LeftToRight << false << "left";
        QTest::newRow("right to left") << Qt::RightToLeft << false << "right";
        QTest::newRow("composing") << Qt::LeftToRight << true << "none";
    }

    void placeholder()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(bool, composing);
        QFETCH(QString, shown);
        QApplication::setPalette(lightPalette);
        QWidget window;
        auto* composer = new ChatEditor(&window);
        composer->setGeometry(0, 0, 320, 80);
        composer->setLayoutDirection(direction);
        composer->setAcceptRichText(false);
        composer->setPlaceholderText("Hi");
        QFont large = composer->font();
        // Large bold strokes have a solid core, which gives columnsWith pixels of the pure colour;
        // thin smoothed ones might have only blended pixels.
        large.setPixelSize(28);
        large.setBold(true);
        composer->setFont(large);
        new ChatColors::Observer(new QTextBrowser(&window), composer);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (composing) {
            // The composition needs real focus, and a widget gets it only in an active window.
            window.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            composer->setFocus();
            QTRY_VERIFY(composer->hasFocus());
            // Pre-edit text is not part of the document, which is still empty now, so the
            // placeholder must be hidden because of the composition itself.
            QInputMethodEvent preedit("x", {});
            QCoreApplication::sendEvent(composer, &preedit);
        }
        // grab renders the composer's viewport alone, so the transcript in the same window adds no
        // pixels.
        const QImage image = composer->viewport()->grab().toImage();
        const QList<int> inked = columnsWith(image, QColor("#526375"));
        if (shown == "none") {
            // Only the pre-edit text near the start, in the text colour, never the placeholder's.
            QVERIFY(!holdsColour(image, QColor("#526375")));
            // Losing the focus ends the composition and brings the placeholder back.
            composer->clearFocus();
            QTRY_VERIFY(holdsColour(composer->viewport()->grab().toImage(), QColor("#526375")));
            return;
        }
        QVERIFY(!inked.isEmpty());
        // The two letters take a small part of the 320 pixel width, so the inked columns must lie
        // wholly in one half: below the middle when left to right, above it when right to left.
        if (shown == "left")
            QVERIFY2(inked.last() < image.width() / 2, qPrintable(QString::number(inked.last())));
        else
            QVERIFY2(inked.first() > image.width() / 2, qPrintable(QString::number(inked.first())));
    }

    void typedTextHidesThePlaceholder()
    {
        QWidget window;
        auto* composer = new ChatEditor(&window);
        composer->resize(320, 80);
        composer->setPlaceholderText("Hi");
        new ChatColors::Observer(new QTextBrowser(&window), composer);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Here the text is in the document, unlike pre-edit text. It is drawn in the text colour,
        // so a pixel of the placeholder colour could come only from the placeholder.
        composer->setPlainText("typed");
        QVERIFY(!holdsColour(composer->viewport()->grab().toImage(), QColor("#526375")));
    }
};

QTEST_MAIN(ChatColorsTest)
#include "tst_chatcolors.moc"
