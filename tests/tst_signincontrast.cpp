// Readable colours on the sign-in page: luminance, contrast ratios, the
// fixed light and dark field colours, and the restyle after a theme change.

#include "account/accountpage.h"
#include "account/signincontrast.h"
#include "core/chatclient.h"
#include "support/accountpagewindow.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QStyle>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

// Starts from the style's standard palette and not the application's, so the other roles do not
// depend on a palette set earlier. All three groups are filled, because a widget changes group
// when its window loses focus or it is disabled.
QPalette paletteWith(const QColor& base, const QColor& text, const QColor& highlight)
{
    QPalette palette = QApplication::style()->standardPalette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Highlight, highlight);
    }
    return palette;
}

// A complete dark theme for pageFollowsTheTheme(). Its Base, #1e1f22, lies far below the luminance
// of 0.3 at which the light colours start.
QPalette darkPalette()
{
    QPalette palette = paletteWith(QColor("#1e1f22"), QColor("#e6e6e6"), QColor("#3d7bd9"));
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, QColor("#2b2d31"));
        palette.setColor(group, QPalette::WindowText, QColor("#e6e6e6"));
        palette.setColor(group, QPalette::AlternateBase, QColor("#26282c"));
        palette.setColor(group, QPalette::Button, QColor("#33363b"));
        palette.setColor(group, QPalette::ButtonText, QColor("#e6e6e6"));
        palette.setColor(group, QPalette::Mid, QColor("#55585e"));
        palette.setColor(group, QPalette::Midlight, QColor("#3a3d42"));
        palette.setColor(group, QPalette::PlaceholderText, QColor("#8a8d92"));
        palette.setColor(group, QPalette::HighlightedText, QColor("#ffffff"));
    }
    // Has to follow the loop, which gives the Disabled group the normal text colour as well.
    // #6b6e73 reaches a contrast of only about 2.1 on #383e47, the dark set's disabled button, so
    // this colour used unchanged would miss the 4.5 checked later.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#6b6e73"));
    return palette;
}

// The grey of one 16-bit channel value, as QColor keeps it.
QColor grey16(int value)
{
    QColor colour;
    colour.setRgba64(QRgba64::fromRgba64(quint16(value), quint16(value), quint16(value), 0xffff));
    return colour;
}

} // namespace

// The colour functions are tested on their own first, then together on a real account page whose
// theme changes while it is shown.
class SignInContrastTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    QPalette original;

private slots:
    void initTestCase()
    {
        // Runs once, before any ChatClient exists, so that settings and profile go to the
        // temporary directory and not to the user's own.
        QVERIFY(directory.isValid());
        isolateSettings(directory.path() + "/settings");
        qputenv("VL_PROFILE_DIR", (directory.path() + "/profile").toUtf8());
        original = QApplication::palette();
    }

    // Runs after each test function and data row, also after a failed one, so a palette set by a
    // test does not reach the next.
    void cleanup() { QApplication::setPalette(original); }

    // Expected values follow the WCAG definition: each channel is made linear, then weighted with
    // 0.2126, 0.7152 and 0.0722. A pure colour therefore yields its own weight.
    void luminance_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<double>("luminance");
        QTest::newRow("black") << QColor(Qt::black) << 0.0;
        QTest::newRow("white") << QColor(Qt::white) << 1.0;
        QTest::newRow("pure red") << QColor(Qt::red) << 0.2126;
        QTest::newRow("pure green") << QColor(Qt::green) << 0.7152;
        QTest::newRow("pure blue") << QColor(Qt::blue) << 0.0722;
        // 0.04045 and below is linear: 10 / 255 = 0.0392.
        QTest::newRow("dark grey, linear part") << QColor(10, 10, 10) << (10.0 / 255) / 12.92;
        // 128 / 255 = 0.502 lies above the linear part, so the power curve applies and gives about
        // 0.216. All three channels are equal and the weights add up to 1, so no weighting shows.
        QTest::newRow("mid grey") << QColor(128, 128, 128) << std::pow((128.0 / 255 + 0.055) / 1.055, 2.4);
    }

    void luminance()
    {
        QFETCH(QColor, colour);
        QFETCH(double, luminance);
        // An absolute tolerance, because QCOMPARE compares doubles relatively, which does not work
        // for the 0.0 expected of black.
        QVERIFY2(std::abs(relativeLuminance(colour) - luminance) < 1e-4,
                 qPrintable(QString::number(relativeLuminance(colour))));
    }

    void ratios()
    {
        // (1.0 + 0.05) / (0.0 + 0.05) = 21, the largest ratio there is. The order of the arguments
        // must not matter, and a colour against itself gives 1.
        QCOMPARE(contrastRatio(Qt::black, Qt::white), 21.0);
        QCOMPARE(contrastRatio(Qt::white, Qt::black), 21.0);
        QCOMPARE(contrastRatio(QColor("#3d7bd9"), QColor("#3d7bd9")), 1.0);
        QCOMPARE(contrastRatio(QColor("#252932"), QColor("#88909d")),
                 contrastRatio(QColor("#88909d"), QColor("#252932")));
    }

    // The set flips at a Base luminance of 0.3: below is dark, 0.3 and above light.
    void colourSetBoundary()
    {
        int below = 0;
        int above = 65535;
        // Halves the range while keeping below on the dark side of 0.3 and above on the light
        // side. This works because luminance rises with the grey value. It ends with two
        // neighbouring values, near 38260 of 65535.
        while (above - below > 1) {
            const int middle = (below + above) / 2;
            (relativeLuminance(grey16(middle)) < 0.3 ? below : above) = middle;
        }
        QVERIFY(relativeLuminance(grey16(below)) < 0.3);
        QVERIFY(relativeLuminance(grey16(above)) >= 0.3);
        QCOMPARE(signInColours(grey16(below)).fieldBackground, QColor("#252932"));
        QCOMPARE(signInColours(grey16(above)).fieldBackground, QColor("#f2f4f7"));
        QCOMPARE(signInColours(Qt::white).fieldBorder, QColor("#858d98"));
        QCOMPARE(signInColours(QColor("#101010")).disabledButton, QColor("#383e47"));
    }

    // A foreground that reaches the minimum is returned unchanged; otherwise black or white
    // replaces it.
    void contrastingColours_data()
    {
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<QColor>("chosen");
        // Grey 128 reaches about 3.6 on the light field and 3.7 on the dark one, both short of
        // 4.5. Black then gives about 19 on the light field, white about 14.6 on the dark one.
        QTest::newRow("grey on the light field") << QColor(128, 128, 128) << QColor("#f2f4f7") << 4.5 << QColor(Qt::black);
        QTest::newRow("grey on the dark field") << QColor(128, 128, 128) << QColor("#252932") << 4.5 << QColor(Qt::white);
        QTest::newRow("readable stays") << QColor("#202020") << QColor("#f2f4f7") << 4.5 << QColor("#202020");
        // With both colours equal the ratio is 1, so even the lower minimum of 3.0 forces a
        // replacement.
        QTest::newRow("highlight as background") << QColor("#f2f4f7") << QColor("#f2f4f7") << 3.0 << QColor(Qt::black);
        QTest::newRow("dark highlight as background") << QColor("#252932") << QColor("#252932") << 3.0
                                                      << QColor(Qt::white);
    }

    void contrastingColours()
    {
        QFETCH(QColor, foreground);
        QFETCH(QColor, background);
        QFETCH(double, minimum);
        QFETCH(QColor, chosen);
        QCOMPARE(contrastingColor(foreground, background, minimum), chosen);
    }

    // Black and white contrast equally with a background of luminance
    // sqrt(1.05 x 0.05) - 0.05; black is chosen only above it.
    void blackOnlyWhenItContrastsMore()
    {
        // About 0.179. There both colours reach about 4.58, and away from it the better one
        // reaches more, so black or white can always meet a minimum of 4.5.
        const double tie = std::sqrt(1.05 * 0.05) - 0.05;
        int low = 0;
        int high = 65535;
        while (high - low > 1) {
            const int middle = (low + high) / 2;
            (relativeLuminance(grey16(middle)) < tie ? low : high) = middle;
        }
        // Foreground and background are the same, which makes the ratio 1 and forces a choice on
        // either side of the tie.
        QCOMPARE(contrastingColor(grey16(low), grey16(low), 3.0), QColor(Qt::white));
        QCOMPARE(contrastingColor(grey16(high), grey16(high), 3.0), QColor(Qt::black));
    }

    void pageFollowsTheTheme()
    {
        // Set before the page is built, so the first styling already sees it. Grey text and a
        // highlight equal to the light field are both unreadable there and must be corrected.
        QApplication::setPalette(paletteWith(Qt::white, QColor(128, 128, 128), QColor("#f2f4f7")));
        ChatClient client;
        AccountPageWindow window(client);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* identity = named<QLineEdit>(&window, "identity");
        auto* login = named<QPushButton>(&window, "loginButton");

        // Light: the fixed border against the light field, grey text made black,
        // a highlight equal to the field made black for the focus border.
        QVERIFY(std::abs(identity->property("boundaryContrast").toDouble() - 3.04) < 0.01);
        QCOMPARE(identity->property("textContrast").toDouble(), contrastRatio(QColor("#f2f4f7"), Qt::black));
        QVERIFY(identity->styleSheet().contains("background-color:#f2f4f7;color:#000000;border:1px solid #858d98;"));
        QVERIFY(identity->styleSheet().contains("border:2px solid #000000;"));
        // The port's own editor takes its look from the spin box, which would otherwise
        // draw the frame and padding twice and clip the digits.
        auto* port = named<QSpinBox>(&window, "serverPort");
        // findChildren() also finds the line edit inside the spin box, so that one is left out by
        // its parent.
        for (QLineEdit* field : window.findChildren<QLineEdit*>()) {
            if (field->parent() != port)
                QCOMPARE(field->styleSheet(), identity->styleSheet());
        }
        QVERIFY(port->styleSheet().startsWith(identity->styleSheet()));
        QVERIFY(port->styleSheet().contains("QSpinBox QLineEdit,QSpinBox QLineEdit:focus {border:0;padding:0;}"));
        QVERIFY(login->property("textContrast").toDouble() >= 4.5);
        QVERIFY(login->property("disabledContrast").toDouble() >= 4.5);

        // Dark: restyled once the event loop has run after the palette changed.
        QApplication::setPalette(darkPalette());
        // Waiting on this value lets the restyle happen before the lines below read the rest. 4.52
        // is the contrast of #88909d with #252932.
        QTRY_VERIFY(std::abs(identity->property("boundaryContrast").toDouble() - 4.52) < 0.01);
        QVERIFY(identity->styleSheet().contains("background-color:#252932;"));
        QVERIFY(identity->property("textContrast").toDouble() >= 4.5);
        QVERIFY(login->property("textContrast").toDouble() >= 4.5);
        QVERIFY(login->property("disabledContrast").toDouble() >= 4.5);
        QVERIFY(login->styleSheet().contains("background:#3d7bd9;"));
        const QColor placeholder = identity->palette().color(QPalette::Inactive, QPalette::PlaceholderText);
        // The theme's own placeholder colour, #8a8d92, reaches only about 4.37 on this field, so
        // it cannot be used unchanged.
        QVERIFY(contrastRatio(placeholder, QColor("#252932")) >= 4.5);
        QVERIFY(saveScreenshot(&window, "account-page-dark.png"));
    }
};

QTEST_MAIN(SignInContrastTest)
#include "tst_signincontrast.moc"
