// The shared widget kit: dialog fitting against the screen and a narrow
// parent, button boxes that turn vertical when their buttons do not fit,
// switches and their captions.

#include "app/surfaces.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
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

} // namespace

class SurfacesTest : public QObject {
    Q_OBJECT

private:
    QRect available() const { return QApplication::primaryScreen()->availableGeometry(); }

private slots:
    // Widths relative to the screen of this run; the rule is what matters.
    void fitting_data()
    {
        QTest::addColumn<int>("parentWidth");
        QTest::addColumn<QSize>("resized");
        QTest::addColumn<QSize>("fitted");
        const QRect screen = available();
        const int w = screen.width();
        const int h = screen.height();
        QTest::newRow("no parent, wider than the screen") << 0 << QSize(w + 300, 200) << QSize(w, 200);
        QTest::newRow("parent of 599") << 599 << QSize(700, 200) << QSize(599, 200);
        QTest::newRow("parent of 600") << 600 << QSize(700, 200) << QSize(std::min(700, w), 200);
        QTest::newRow("narrow parent, narrow dialog") << 400 << QSize(300, 200) << QSize(300, 200);
        QTest::newRow("parent wider than the screen") << w + 100 << QSize(w + 50, 200) << QSize(w, 200);
        QTest::newRow("taller than the screen") << 0 << QSize(300, h + 500) << QSize(300, h);
        QTest::newRow("resized first keeps its size") << 0 << QSize(std::min(500, w), std::min(400, h))
                                                      << QSize(std::min(500, w), std::min(400, h));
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
        layout->addWidget(new QPushButton("x", &dialog));
        dialog.resize(resized);
        Surfaces::fitDialog(&dialog);
        QCOMPARE(dialog.size(), fitted);
    }

    void naturalSizeWhenNotResized()
    {
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new WideButton(220, &dialog));
        const QPoint position = dialog.pos();
        Surfaces::fitDialog(&dialog);
        QCOMPARE(dialog.width(), dialog.sizeHint().width());
        QCOMPARE(dialog.pos(), position);
    }

    void buttonBoxOrientation()
    {
        // Margins 11 and 11 and 7 more: three buttons of 80 with spacing 6
        // need 252 px, so 282 is wide enough and 281 is not.
        ButtonDialog fitted;
        const int needed = 3 * 80 + 2 * spacingOf(fitted.box);
        fitted.dialog.resize(needed + 30, 120);
        Surfaces::fitDialog(&fitted.dialog);
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);
        fitted.dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fitted.dialog));

        // Needed equal to what is available is vertical; re-decided on resize.
        fitted.dialog.resize(needed + 29, 120);
        QCOMPARE(fitted.box->orientation(), Qt::Vertical);
        fitted.dialog.resize(needed + 30, 120);
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);

        // A hidden button adds neither its width nor a spacing; the layout
        // request that follows such a change decides again.
        fitted.dialog.resize(needed + 29, 120);
        QCOMPARE(fitted.box->orientation(), Qt::Vertical);
        fitted.buttons.last()->hide();
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(&fitted.dialog, &request);
        QCOMPARE(fitted.box->orientation(), Qt::Horizontal);
    }

    void nestedButtonBoxesAreLeftAlone()
    {
        ButtonDialog outer;
        ButtonDialog inner(&outer.dialog);
        outer.dialog.resize(100, 100);
        Surfaces::fitDialog(&outer.dialog);
        QCOMPARE(outer.box->orientation(), Qt::Vertical);
        QCOMPARE(inner.box->orientation(), Qt::Horizontal);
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

QTEST_MAIN(SurfacesTest)
#include "tst_surfaces.moc"
