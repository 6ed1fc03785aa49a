// The shared widget kit: dialog fitting against the screen and a narrow
// parent, button boxes that turn vertical when their buttons do not fit,
// switches and their captions.

#include "kit/surfaces.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontMetrics>
#include <QFormLayout>
#include <QImage>
#include <QPainter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A button whose natural width is fixed, so that widths can be reasoned about.
class WideButton : public QPushButton {
public:
    WideButton(int width, QWidget* parent)
        : QPushButton(parent)
        , width(width)
    {
    }
    QSize sizeHint() const override { return {width, 30}; }
    void setHintWidth(int hint)
    {
        width = hint;
        updateGeometry();
    }

private:
    int width;
};

// Content that would like to be `width` wide but can shrink.
class WideArea : public QWidget {
public:
    WideArea(int width, QWidget* parent)
        : QWidget(parent)
        , width(width)
    {
    }
    QSize sizeHint() const override { return {width, 30}; }
    QSize minimumSizeHint() const override { return {50, 30}; }

private:
    int width;
};

// A dialog with a layout of margins 11 and a box of three 80 px buttons.
struct ButtonDialog {
    QDialog dialog;
    QDialogButtonBox* box;
    QList<QPushButton*> buttons;

    explicit ButtonDialog(QWidget* parent = nullptr)
        : dialog(parent)
    {
        auto* layout = new QVBoxLayout(&dialog);
        layout->setContentsMargins(11, 11, 11, 11);
        box = new QDialogButtonBox(&dialog);
        for (int i = 0; i < 3; ++i) {
            buttons << new WideButton(80, box);
            box->addButton(buttons.last(), QDialogButtonBox::ActionRole);
        }
        layout->addWidget(box);
    }
};

int spacingOf(QDialogButtonBox* box)
{
    return std::max(box->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, box), 6);
}

// Gives widget a font whose line height is lineHeight, or the nearest one
// within `slack` (the fonts here skip some heights, 12 among them).
bool fontWithLineHeight(QWidget* widget, int lineHeight, int slack)
{
    for (int off = 0; off <= slack; ++off) {
        for (const int wanted : {lineHeight - off, lineHeight + off}) {
            QFont font = widget->font();
            for (int tenths = 40; tenths <= 400; ++tenths) {
                font.setPointSizeF(tenths / 10.0);
                if (QFontMetrics(font).height() == wanted) {
                    widget->setFont(font);
                    return true;
                }
            }
        }
    }
    return false;
}

// Colours far apart, so that the painted parts can be told from each other.
QPalette switchPalette()
{
    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Highlight, QColor(0, 0, 255));
        palette.setColor(group, QPalette::HighlightedText, QColor(255, 255, 0));
        palette.setColor(group, QPalette::Base, QColor(255, 255, 255));
        palette.setColor(group, QPalette::WindowText, QColor(0, 0, 0));
    }
    return palette;
}

const QColor switchBackground(200, 200, 200);

QImage paintedSwitch(Surfaces::Switch* toggle)
{
    QImage image(toggle->size(), QImage::Format_RGB32);
    image.fill(switchBackground);
    toggle->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

int distance(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The pixels painted at least about half over the background.
QRect paintedArea(const QImage& image)
{
    QRect area;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (distance(image.pixelColor(x, y), switchBackground) > 200)
                area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

} // namespace

class SurfacesTest : public QObject {
    Q_OBJECT

private:
    QRect available() const { return QApplication::primaryScreen()->availableGeometry(); }

private slots:
    void initTestCase()
    {
        // main() gives this run one 1920 x 1080 screen.
        QCOMPARE(available().size(), QSize(1920, 1080));
    }

    void fitting_data()
    {
        QTest::addColumn<int>("parentWidth");
        QTest::addColumn<QSize>("resized");
        QTest::addColumn<QSize>("fitted");
        QTest::newRow("no parent, wider than the screen") << 0 << QSize(2300, 200) << QSize(1920, 200);
        QTest::newRow("no parent, within the screen") << 0 << QSize(1500, 900) << QSize(1500, 900);
        QTest::newRow("parent of 599") << 599 << QSize(700, 200) << QSize(599, 200);
        QTest::newRow("parent of 600") << 600 << QSize(700, 200) << QSize(700, 200);
        QTest::newRow("narrow parent, narrow dialog") << 400 << QSize(300, 200) << QSize(300, 200);
        QTest::newRow("parent wider than the screen") << 2000 << QSize(1950, 200) << QSize(1920, 200);
        QTest::newRow("taller than the screen") << 0 << QSize(300, 1500) << QSize(300, 1080);
        QTest::newRow("builder's size kept") << 0 << QSize(900, 640) << QSize(900, 640);
        QTest::newRow("builder's size under a narrow parent") << 500 << QSize(900, 640) << QSize(500, 640);
    }

    void fitting()
    {
        QFETCH(int, parentWidth);
        QFETCH(QSize, resized);
        QFETCH(QSize, fitted);
        QWidget parent;
        parent.resize(std::max(parentWidth, 1), 300);
        QDialog dialog(parentWidth > 0 ? &parent : nullptr);
        auto* layout = new QVBoxLayout(&dialog);
        // Its natural size differs from every row's, so that a lost size shows.
        layout->addWidget(new WideButton(250, &dialog));
        dialog.resize(resized);
        Surfaces::fitDialog(&dialog);
        QCOMPARE(dialog.size(), fitted);
    }

    // A dialog not resized by its builder starts from its size hint.
    void naturalSize_data()
    {
        QTest::addColumn<int>("parentWidth");
        QTest::addColumn<int>("hintWidth");
        QTest::addColumn<int>("fittedWidth");
        QTest::newRow("no parent") << 0 << 700 << 700;
        QTest::newRow("parent of 599") << 599 << 700 << 599;
        QTest::newRow("parent of 600") << 600 << 700 << 700;
    }

    void naturalSize()
    {
        QFETCH(int, parentWidth);
        QFETCH(int, hintWidth);
        QFETCH(int, fittedWidth);
        QWidget parent;
        parent.resize(std::max(parentWidth, 1), 300);
        QDialog dialog(parentWidth > 0 ? &parent : nullptr);
        auto* layout = new QVBoxLayout(&dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new WideArea(hintWidth, &dialog));
        const QPoint position = dialog.pos();
        Surfaces::fitDialog(&dialog);
        QCOMPARE(dialog.width(), fittedWidth);
        QCOMPARE(dialog.pos(), position);
    }

    // The limit is the parent's window, not the parent widget itself.
    void parentWindowWidth()
    {
        QWidget window;
        window.resize(599, 400);
        auto* pane = new QWidget(&window);
        pane->resize(150, 100);
        QDialog dialog(pane);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new WideButton(250, &dialog));
        dialog.resize(700, 300);
        Surfaces::fitDialog(&dialog);
        QCOMPARE(dialog.size(), QSize(599, 300));
    }

    void buttonBoxOrientation()
    {
        // Margins 11 and 11 and 7 more: three buttons of 80 with spacing 6
        // need 252 px, so 282 is wide enough and 281 is not.
        ButtonDialog fitted;
        QCOMPARE(spacingOf(fitted.box), 6);
        fitted.dialog.resize(282, 120);
        Surfaces::fitDialog(&fitted.dialog);
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);
        fitted.dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fitted.dialog));

        // Needed equal to what is available is vertical; re-decided on resize.
        fitted.dialog.resize(281, 120);
        QCOMPARE(fitted.box->orientation(), Qt::Vertical);
        fitted.dialog.resize(282, 120);
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);

        // A hidden button adds neither its width nor a spacing; the layout
        // request that follows such a change decides again.
        fitted.dialog.resize(281, 120);
        QCOMPARE(fitted.box->orientation(), Qt::Vertical);
        fitted.buttons.last()->hide();
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(&fitted.dialog, &request);
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);
    }

    // A change made while the dialog is hidden is decided when it shows.
    void decidedAgainOnShow()
    {
        // A parent window of 281 px keeps the dialog from widening to one row.
        QWidget parent;
        parent.resize(281, 300);
        ButtonDialog fitted(&parent);
        fitted.dialog.resize(281, 120);
        Surfaces::fitDialog(&fitted.dialog);
        QCOMPARE(fitted.box->orientation(), Qt::Vertical);
        // A shorter caption, as after a change of language.
        static_cast<WideButton*>(fitted.buttons.last())->setHintWidth(20);
        QCOMPARE(fitted.box->orientation(), Qt::Vertical);
        fitted.dialog.show();
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);
    }

    void nestedButtonBoxesAreLeftAlone()
    {
        QWidget parent;
        parent.resize(100, 300);
        ButtonDialog outer(&parent);
        ButtonDialog inner(&outer.dialog);
        outer.dialog.resize(100, 100);
        Surfaces::fitDialog(&outer.dialog);
        QCOMPARE(outer.box->orientation(), Qt::Vertical);
        QCOMPARE(inner.box->orientation(), Qt::Horizontal);
    }

    // A dialog narrower than its buttons side by side is widened to one row,
    // as far as the screen or a narrow parent window lets it.
    void buttonsInOneRow_data()
    {
        QTest::addColumn<int>("parentWidth");
        QTest::addColumn<bool>("resizedFirst");
        QTest::addColumn<int>("fittedWidth");
        QTest::addColumn<Qt::Orientation>("orientation");
        // Four buttons of 120 with spacing 6 need 498 px, and 11 + 11 + 8 more.
        QTest::newRow("natural size") << 0 << false << 528 << Qt::Horizontal;
        QTest::newRow("builder's narrow size") << 0 << true << 528 << Qt::Horizontal;
        QTest::newRow("parent of 599") << 599 << false << 528 << Qt::Horizontal;
        QTest::newRow("parent of 400") << 400 << false << 400 << Qt::Vertical;
    }

    void buttonsInOneRow()
    {
        QFETCH(int, parentWidth);
        QFETCH(bool, resizedFirst);
        QFETCH(int, fittedWidth);
        QFETCH(Qt::Orientation, orientation);
        QWidget parent;
        parent.resize(std::max(parentWidth, 1), 300);
        QDialog dialog(parentWidth > 0 ? &parent : nullptr);
        auto* layout = new QVBoxLayout(&dialog);
        layout->setContentsMargins(11, 11, 11, 11);
        layout->addWidget(new WideArea(200, &dialog));
        auto* box = new QDialogButtonBox(&dialog);
        for (int i = 0; i < 4; ++i)
            box->addButton(new WideButton(120, box), QDialogButtonBox::ActionRole);
        layout->addWidget(box);
        if (resizedFirst)
            dialog.resize(300, 200);
        Surfaces::fitDialog(&dialog);
        QCOMPARE(dialog.width(), fittedWidth);
        QCOMPARE(box->orientation(), orientation);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(box->orientation(), orientation);
        if (orientation == Qt::Horizontal) {
            const QList<QAbstractButton*> buttons = box->buttons();
            QCOMPARE(buttons.first()->y(), buttons.last()->y());
        }
    }

    // A field that holds a key, a link or a code shows the whole of it, as
    // far as the screen or a narrow parent window lets the dialog grow; also
    // when the text comes after the dialog has shown.
    void fieldsShowTheirText_data()
    {
        QTest::addColumn<int>("parentWidth");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("later");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<int>("fittedWidth");  // 0: whatever shows the text
        const QString key = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";
        const QString link = "velmor://group/join?code=" + QString(96, QChar('k'));
        QTest::newRow("key") << 0 << key << false << true << 0;
        QTest::newRow("link") << 0 << link << false << true << 0;
        QTest::newRow("link typed later") << 0 << link << true << true << 0;
        QTest::newRow("beyond the screen") << 0 << QString(800, QChar('w')) << false << false << 1920;
        QTest::newRow("narrow parent") << 400 << link << false << false << 400;
        QTest::newRow("narrow parent, typed later") << 400 << link << true << false << 400;
    }

    void fieldsShowTheirText()
    {
        QFETCH(int, parentWidth);
        QFETCH(QString, text);
        QFETCH(bool, later);
        QFETCH(bool, whole);
        QFETCH(int, fittedWidth);
        QWidget parent;
        parent.resize(std::max(parentWidth, 1), 300);
        QDialog dialog(parentWidth > 0 ? &parent : nullptr);
        auto* form = new QFormLayout(&dialog);
        auto* field = new QLineEdit(&dialog);
        form->addRow("链接", field);
        form->addRow(new QDialogButtonBox(QDialogButtonBox::Close, &dialog));
        if (!later)
            field->setText(text);
        Surfaces::fitDialog(&dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (later) {
            field->setFocus();
            field->insert(text);
        }
        if (fittedWidth > 0)
            QTRY_COMPARE(dialog.width(), fittedWidth);
        // The distance the cursor moves from the first character to past the last
        // is the text's whole width only when the field need not scroll it.
        const auto shownWidth = [field] {
            field->end(false);
            (void)field->grab();
            const int end = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            field->home(false);
            (void)field->grab();
            return end - field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        };
        const int textWidth = field->fontMetrics().horizontalAdvance(text);
        if (whole)
            QTRY_VERIFY2(shownWidth() >= textWidth, qPrintable(QString::number(dialog.width())));
        else
            QVERIFY(shownWidth() < textWidth);
    }

    // A dialog near the screen's right edge that grows for a pasted link
    // stays on the screen.
    void grownDialogStaysOnScreen()
    {
        QDialog dialog;
        auto* form = new QFormLayout(&dialog);
        auto* field = new QLineEdit(&dialog);
        form->addRow("邀请链接", field);
        form->addRow(new QDialogButtonBox(QDialogButtonBox::Close, &dialog));
        Surfaces::fitDialog(&dialog);
        const QRect available = dialog.screen()->availableGeometry();
        dialog.move(available.right() - dialog.frameGeometry().width() - 10, available.top() + 100);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const int narrow = dialog.width();
        field->setFocus();
        field->insert("velmor://group/join?code=" + QString(96, QChar('k')));
        QTRY_VERIFY(dialog.width() > narrow);
        // The move comes with the widening, in the same call.
        QVERIFY2(available.contains(dialog.frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(dialog.x())
                                .arg(dialog.y())
                                .arg(dialog.width())
                                .arg(dialog.height())));
    }

    void cardWithAndWithoutTitle()
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        QVBoxLayout* titled = Surfaces::card(layout, "标题");
        QVBoxLayout* plain = Surfaces::card(layout, QString());
        auto* card = qobject_cast<Surfaces::Card*>(titled->parentWidget());
        QVERIFY(card);
        QCOMPARE(card->parentWidget(), &host);
        QCOMPARE(titled->contentsMargins(), QMargins(14, 12, 14, 12));
        QCOMPARE(titled->spacing(), 8);
        QCOMPARE(titled->count(), 1);
        auto* heading = qobject_cast<QLabel*>(titled->itemAt(0)->widget());
        QVERIFY(heading && heading->wordWrap() && heading->font().bold());
        QCOMPARE(plain->count(), 0);
    }

    void switchGeometry_data()
    {
        QTest::addColumn<int>("lineHeight");
        QTest::addColumn<int>("slack");
        QTest::addColumn<QSize>("hint");
        QTest::addColumn<QRect>("track");
        // Any line height up to 18 gives the same switch.
        QTest::newRow("line height 12") << 12 << 1 << QSize(42, 28) << QRect(3, 5, 36, 18);
        QTest::newRow("line height 24") << 24 << 0 << QSize(54, 32) << QRect(3, 4, 48, 24);
    }

    void switchGeometry()
    {
        QFETCH(int, lineHeight);
        QFETCH(int, slack);
        QFETCH(QSize, hint);
        QFETCH(QRect, track);
        Surfaces::Switch toggle;
        if (!fontWithLineHeight(&toggle, lineHeight, slack))
            QSKIP("no font size of this system has that line height");
        QCOMPARE(toggle.sizeHint(), hint);
        QCOMPARE(toggle.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(toggle.sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
        toggle.setPalette(switchPalette());
        toggle.setChecked(true);
        toggle.resize(hint);
        QCOMPARE(paintedArea(paintedSwitch(&toggle)), track);
        // The track stays centred in a larger widget.
        toggle.resize(hint + QSize(20, 10));
        QCOMPARE(paintedArea(paintedSwitch(&toggle)), track.translated(10, 5));
    }

    // The knob sits at the far end when on left to right, or off right to left.
    void switchKnob_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("knobRight");
        QTest::newRow("left to right, off") << Qt::LeftToRight << false << false;
        QTest::newRow("left to right, on") << Qt::LeftToRight << true << true;
        QTest::newRow("right to left, off") << Qt::RightToLeft << false << true;
        QTest::newRow("right to left, on") << Qt::RightToLeft << true << false;
    }

    void switchKnob()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(bool, on);
        QFETCH(bool, knobRight);
        Surfaces::Switch toggle;
        QFont small = toggle.font();
        small.setPixelSize(10);
        toggle.setFont(small);
        toggle.setPalette(switchPalette());
        toggle.setLayoutDirection(direction);
        toggle.setChecked(on);
        toggle.resize(toggle.sizeHint());
        // Track (3, 5) 36 x 18; knob centres at x 12 (near) and 30 (far), y 14.
        const QImage image = paintedSwitch(&toggle);
        const QColor knob = on ? QColor(255, 255, 0) : QColor(255, 255, 255);
        const QColor right = image.pixelColor(30, 14);
        const QColor left = image.pixelColor(12, 14);
        QCOMPARE(distance(knobRight ? right : left, knob), 0);
        QVERIFY(distance(knobRight ? left : right, knob) > 200);
    }

    void switchAndCaption()
    {
        QWidget row;
        auto* toggle = new Surfaces::Switch(&row);
        auto* caption = new Surfaces::PreferenceLabel("通知", toggle, &row);
        QFont small = toggle->font();
        small.setPixelSize(10);
        toggle->setFont(small);
        QCOMPARE(toggle->sizeHint(), QSize(42, 28));
        QCOMPARE(toggle->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(caption->buddy(), toggle);
        caption->resize(120, 30);
        toggle->resize(42, 28);

        QSignalSpy toggled(toggle, &QCheckBox::toggled);
        QTest::mouseClick(caption, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(toggled.size(), 1);
        QVERIFY(toggle->isChecked());
        // Pressed on the caption, released outside it: nothing.
        QTest::mousePress(caption, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseRelease(caption, Qt::LeftButton, {}, QPoint(500, 10));
        QCOMPARE(toggled.size(), 1);
        // The whole switch is its button, not just the track.
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(1, 1));
        QVERIFY(!toggle->isChecked());
    }
};

// One wide screen, so that the sizes read as they would on a desktop.
int main(int argc, char** argv)
{
    QTemporaryDir folder;
    const QString config = folder.filePath("screen.json");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1920, "height": 1080,
                          "logicalDpi": 96, "logicalBpp": 32, "dpr": 1}]})")
            < 0)
        return 1;
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
    QApplication app(argc, argv);
    SurfacesTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_surfaces.moc"
