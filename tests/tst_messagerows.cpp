// The pieces of a transcript row: the row table and its widths, the images of
// the document, web links in texts and the avatar reader.

#include "conversation_view/avatarimage.h"
#include "conversation_view/messagerows.h"
#include "conversation_view/weblinks.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

namespace {

// Thirty-two lower-case hex digits, which is the shape the refusal rows below spoil one way at a
// time, by cutting, lengthening or capitalising this value.
const QString blob = QStringLiteral("0123456789abcdef0123456789abcdef");

// Encodes in memory, so the tests need no image files. The buffer writes straight into the array
// it points to, and save() needs it open for writing first.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// RGB32 has no transparency and the fill is one flat colour, so a single pixel of a PNG round trip
// is enough to recognise the picture again.
QImage filled(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// The body and spacer widths written into a row.
std::pair<int, int> widths(const QString& html)
{
    // The body cell is told from the avatar cell by its valign and style attributes, and the
    // spacer by being empty. Each pattern takes the first match in the row; a cell that is not
    // found yields 0, because an empty capture converts to 0.
    static const QRegularExpression body(QStringLiteral("<td width='(\\d+)' valign='top' style="));
    static const QRegularExpression spacer(QStringLiteral("<td width='(\\d+)'></td>"));
    return {body.match(html).captured(1).toInt(), spacer.match(html).captured(1).toInt()};
}

} // namespace

// Qt Test runs each private slot as a test and feeds it from the slot of the same name ending in
// _data, once per row. Every test builds its own browser or document, so images registered by one
// row cannot satisfy the next.
class MessageRowsTest : public QObject {
    Q_OBJECT

private slots:
    // The rows compare the whole markup, which pins down both where an address ends and how the
    // text around it is escaped.
    void linkify_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        QTest::newRow("full stop stays text")
            << "see https://example.org/a." << "see <a href=\"https://example.org/a\">https://example.org/a</a>.";
        QTest::newRow("inside parentheses")
            << "(https://example.org/x)" << "(<a href=\"https://example.org/x\">https://example.org/x</a>)";
        // The last parenthesis belongs to the address because its partner is inside the address
        // too. In the row above, the partner stands before the address, so the closing one is left
        // as text.
        QTest::newRow("balanced parentheses kept")
            << "https://en.example.org/wiki/A_(b)"
            << "<a href=\"https://en.example.org/wiki/A_(b)\">https://en.example.org/wiki/A_(b)</a>";
        // An address that carries a user name or password gets no link at all, rather than a link
        // with that part removed.
        QTest::newRow("user information stays plain")
            << "http://user:pw@example.org/" << "http://user:pw@example.org/";
        // The link starts right after a Chinese character, without a space, and stops at the
        // full-width comma, which a check for ASCII punctuation alone would miss.
        QTest::newRow("full-width comma ends it")
            << "看https://example.org/p，好" << "看<a href=\"https://example.org/p\">https://example.org/p</a>，好";
        QTest::newRow("markup shown literally") << "<b>bold</b> & co" << "&lt;b&gt;bold&lt;/b&gt; &amp; co";
        QTest::newRow("line feed") << "one\ntwo" << "one<br>two";
        // Only the link target is normalised to lower case; the reader still sees the text as it
        // was typed.
        QTest::newRow("upper-case scheme")
            << "HTTP://EXAMPLE.ORG" << "<a href=\"http://example.org\">HTTP://EXAMPLE.ORG</a>";
        QTest::newRow("encoded and escaped")
            << "https://example.org/a b" << "<a href=\"https://example.org/a\">https://example.org/a</a> b";
        // The ampersand has to be escaped exactly once, in the attribute and in the visible text
        // alike. Escaping the text before and again after the link is built would give &amp;amp;.
        QTest::newRow("ampersand in query")
            << "https://example.org/?a=1&b=2"
            << "<a href=\"https://example.org/?a=1&amp;b=2\">https://example.org/?a=1&amp;b=2</a>";
        QTest::newRow("other schemes plain") << "ftp://example.org javascript:alert(1)"
                                             << "ftp://example.org javascript:alert(1)";
        // The href is delimited by double quotes, so a quote taken into the address would close
        // the attribute early.
        QTest::newRow("quote ends it")
            << "\"https://example.org/q\"" << "&quot;<a href=\"https://example.org/q\">https://example.org/q</a>&quot;";
    }
    void linkify()
    {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(linkifyText(text), html);
    }

    // To pass, an address needs the scheme http or https, a host and no user part. The refused
    // rows each break one of these conditions or more.
    void safeWebUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("safe");
        QTest::newRow("https") << "https://example.org/x" << true;
        QTest::newRow("http with port") << "http://example.org:8080/" << true;
        // What stands before the @ is not the host, though a reader can take it for one, so even a
        // bare user name is refused.
        QTest::newRow("user name") << "https://ann@example.org/" << false;
        QTest::newRow("user and password") << "https://ann:pw@example.org/" << false;
        QTest::newRow("mailto") << "mailto:ann@example.org" << false;
        QTest::newRow("relative") << "/local/path" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("own links") << "velmor://device-pair" << false;
        // The scheme is right, but three slashes leave the host empty, so checking the scheme
        // alone would let this through.
        QTest::newRow("no host") << "https:///path" << false;
    }
    void safeWebUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, safe);
        QCOMPARE(isSafeWebUrl(QUrl(url)), safe);
    }

    // Each row is either a complete success or a complete refusal. The rows on the blob id keep a
    // good PNG, so only the id can be the reason there.
    void thumbnailRefusals_data()
    {
        QTest::addColumn<QJsonObject>("attachment");
        QTest::addColumn<bool>("shown");
        const QString png = encoded(filled(40, 30), "png").toBase64();
        QTest::newRow("png") << QJsonObject{{"blob", blob}, {"thumbnail", png}} << true;
        QTest::newRow("jpeg") << QJsonObject{{"blob", blob}, {"thumbnail", QString(encoded(filled(40, 30), "jpeg").toBase64())}}
                              << true;
        QTest::newRow("31 characters") << QJsonObject{{"blob", blob.left(31)}, {"thumbnail", png}} << false;
        QTest::newRow("33 characters") << QJsonObject{{"blob", blob + "0"}, {"thumbnail", png}} << false;
        // Still 32 characters and still hexadecimal, so it is the capital letter that decides.
        QTest::newRow("upper-case digit") << QJsonObject{{"blob", blob.left(31) + "A"}, {"thumbnail", png}} << false;
        QTest::newRow("no thumbnail") << QJsonObject{{"blob", blob}} << false;
        QTest::newRow("too long") << QJsonObject{{"blob", blob}, {"thumbnail", QString(10925, 'A')}} << false;
        QTest::newRow("bad base64") << QJsonObject{{"blob", blob}, {"thumbnail", "!!!!"}} << false;
        QTest::newRow("gif") << QJsonObject{{"blob", blob}, {"thumbnail", QString(encoded(filled(8, 8), "gif").toBase64())}}
                             << false;
        // 257 by 10 has far fewer pixels than the accepted 256 by 256 below, so the limit is on
        // the side and not on the area.
        QTest::newRow("257 wide") << QJsonObject{{"blob", blob}, {"thumbnail", QString(encoded(filled(257, 10), "png").toBase64())}}
                                  << false;
        QTest::newRow("256 square") << QJsonObject{{"blob", blob}, {"thumbnail", QString(encoded(filled(256, 256), "png").toBase64())}}
                                    << true;
    }
    void thumbnailRefusals()
    {
        QFETCH(QJsonObject, attachment);
        QFETCH(bool, shown);
        QTextBrowser browser;
        const QString html = insertThumbnail(&browser, attachment);
        QCOMPARE(!html.isEmpty(), shown);
        // The outcome shows in two places that must agree: the returned markup and the image
        // registered in the document under the name the markup uses. Markup without the image
        // would show a broken picture.
        const QVariant image = browser.document()->resource(QTextDocument::ImageResource, QUrl("vl-thumb:/" + blob));
        QCOMPARE(image.isValid(), shown);
        if (shown)
            QCOMPARE(html, QString("<img src='vl-thumb:/%1'/>").arg(blob));
    }

    // The first call registers a good image under the blob's name. Later calls with the same blob
    // must still be judged by the thumbnail they bring, not answered from what the document
    // already holds.
    void thumbnailLengthCheckedEvenWhenCached()
    {
        QTextBrowser browser;
        const QString png = encoded(filled(10, 10), "png").toBase64();
        QVERIFY(!insertThumbnail(&browser, {{"blob", blob}, {"thumbnail", png}}).isEmpty());
        QVERIFY(insertThumbnail(&browser, {{"blob", blob}, {"thumbnail", QString(10925, 'A')}}).isEmpty());
        QVERIFY(insertThumbnail(&browser, {{"blob", blob}}).isEmpty());
    }

    void widthFormula_data()
    {
        QTest::addColumn<int>("viewportWidth");
        QTest::addColumn<int>("margin");
        QTest::addColumn<bool>("longBody");
        QTest::newRow("one word, 700 wide") << 700 << 4 << false;
        // 700 less two margins of 4 and less 56 leaves 636. 86 % of that is about 547, above the
        // cap, so the body gets 500 and the spacer the remaining 136.
        QTest::newRow("long body capped at 500") << 700 << 4 << true;
        // 90 less 56 leaves 34, which is raised to the minimum of 50. 86 % of 50 is 43, and the
        // spacer gets the other 7.
        QTest::newRow("narrow: 86 % of 50") << 90 << 0 << true;
    }
    void widthFormula()
    {
        QFETCH(int, viewportWidth);
        QFETCH(int, margin);
        QFETCH(bool, longBody);
        QTextBrowser browser;
        browser.document()->setDocumentMargin(margin);
        // The frame and the scroll bar would both take space from the viewport. Without them its
        // width equals the width the browser is resized to, which the expected numbers rest on.
        browser.setFrameShape(QFrame::NoFrame);
        browser.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        browser.resize(viewportWidth, 300);
        browser.show();
        // A widget's final geometry is only settled once it is shown, so the viewport is not
        // measured before that.
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        QCOMPARE(browser.viewport()->width(), viewportWidth);
        const QString body = longBody ? QString("word ").repeated(200) : QString("hi");
        QHash<QString, int> cache;
        const QString html = messageRowHtml(&browser, false, "0", "vl-avatar:/x", "Ann", "10:00", body, "", cache);
        QCOMPARE(cache.size(), 1);
        // The natural width of the text depends on the fonts of the machine. It is therefore read
        // back from the cache the call has just filled, instead of being written here as a number.
        const int measured = cache.begin().value();
        const int available = qMax(50, viewportWidth - 2 * margin - 56);
        const auto [bodyWidth, spacer] = widths(html);
        if (longBody)
            QCOMPARE(bodyWidth, viewportWidth == 700 ? 500 : 43);
        else
            QCOMPARE(bodyWidth, qMax(32, measured));
        // The two cells together fill the available width, but the spacer never drops below 1.
        QCOMPARE(spacer, qMax(1, available - bodyWidth));
    }

    // Someone else's row runs avatar, body, spacer; an own row runs spacer, body, avatar and is
    // aligned to the right. One cache serves both calls, which shows that the side does not enter
    // its key.
    void rowLayoutMirrorsOwnRows()
    {
        QTextBrowser browser;
        QHash<QString, int> cache;
        const QString theirs = messageRowHtml(&browser, false, "3", "vl-avatar:/a", "A<b>", "", "body", "", cache);
        const QString mine = messageRowHtml(&browser, true, "3", "vl-avatar:/a", "", "09:00", "body", "ok", cache);
        QVERIFY(theirs.startsWith("<table width='100%' cellpadding='0' cellspacing='2'><tr><td width='42'"));
        // The name is escaped like any other text. The ideographic space between name and time
        // stays even when one of them is empty, as here the time and in the own row the name.
        QVERIFY(theirs.contains("A&lt;b&gt;\u3000</small>"));
        // The row id becomes the anchor m3, placed directly before the body, and the spacer cell
        // follows the body.
        QVERIFY(theirs.contains("<a name='m3'></a>body</td><td width="));
        QVERIFY(mine.contains("<small style='color:#566779'>\u300009:00</small></td><td width='42'"));
        QVERIFY(mine.contains("></td><td width="));
        QVERIFY(mine.contains("align='right'"));
        QVERIFY(mine.endsWith("<small style='color:#566779'>ok</small></td></tr></table>"));
        QCOMPARE(cache.size(), 1);  // the same body in the same font is measured once
    }

    // A full cache is emptied as a whole, not trimmed by one: after b0 to b999 the next unknown
    // body leaves itself as the single entry.
    void widthCacheHoldsAThousand()
    {
        QTextBrowser browser;
        QHash<QString, int> cache;
        for (int i = 0; i < 1000; ++i)
            messageRowHtml(&browser, false, "0", "a", "", "", QString("b%1").arg(i), "", cache);
        QCOMPARE(cache.size(), 1000);
        messageRowHtml(&browser, false, "0", "a", "", "", "b999", "", cache);
        QCOMPARE(cache.size(), 1000);  // a known body is no new entry
        messageRowHtml(&browser, false, "0", "a", "", "", "fresh", "", cache);
        QCOMPARE(cache.size(), 1);
    }

    // The resource name depends on the person and on the picture. Two people called Ann must not
    // share an image, and a new picture must not be hidden behind the old name.
    void avatarsPerPersonAndPicture()
    {
        QTextDocument document;
        const QString first = avatarResource(&document, "u-1", "Ann", {});
        const QString twin = avatarResource(&document, "u-2", "Ann", {});
        QVERIFY(first.startsWith("vl-avatar:/"));
        // The prefix vl-avatar:/ has 11 characters, and 64 more follow it.
        QCOMPARE(first.size(), 11 + 64);
        QVERIFY(first != twin);
        QCOMPARE(avatarResource(&document, "u-1", "Ann", {}), first);
        const QByteArray picture = encoded(filled(100, 60), "png");
        const QString pictured = avatarResource(&document, "u-1", "Ann", picture);
        QVERIFY(pictured != first);
        const QImage image = document.resource(QTextDocument::ImageResource, QUrl(pictured)).value<QImage>();
        QCOMPARE(image.size(), QSize(64, 64));
        // The centre shows the picture's own colour, so the picture was painted and not a letter
        // disc.
        QCOMPARE(image.pixelColor(32, 32), QColor(Qt::darkCyan));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);  // round: the corners stay clear
    }

    // An invalid QSize, which is what QSize() creates, stands for a refusal; the test turns it
    // into the expectation of a null pixmap.
    void avatarReaderLimits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size");
        // Small pictures are scaled up with their proportions kept: 20 by 10 grows by 4.4 to 88 by
        // 44.
        QTest::newRow("small enlarged") << encoded(filled(20, 10), "png") << QSize(88, 44);
        QTest::newRow("512 square") << encoded(filled(512, 512), "png") << QSize(88, 88);
        QTest::newRow("513 wide") << encoded(filled(513, 4), "png") << QSize();
        // Thumbnails may be JPEG, avatars may not, so the two readers cannot be exchanged for each
        // other.
        QTest::newRow("jpeg refused") << encoded(filled(20, 20), "jpeg") << QSize();
        QTest::newRow("empty") << QByteArray() << QSize();
        QTest::newRow("too large") << QByteArray(12289, 'x') << QSize();
    }
    void avatarReaderLimits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        const QPixmap pixmap = decodeAvatar(bytes);
        QCOMPARE(pixmap.isNull(), !size.isValid());
        if (size.isValid())
            QCOMPARE(pixmap.size(), size);
    }

    // The seed picks one of four colours by its remainder modulo 4: 6 gives colour 2 and 255 gives
    // colour 3. The u suffix matters, since Qt Test aborts when a cell's type differs from its
    // column's.
    void letterDiscColours_data()
    {
        QTest::addColumn<uint>("seed");
        QTest::addColumn<QString>("colour");
        QTest::newRow("0") << 0u << "#365e75";
        QTest::newRow("1") << 1u << "#674c77";
        QTest::newRow("2") << 6u << "#3c6b60";
        QTest::newRow("3") << 255u << "#77532f";
    }
    void letterDiscColours()
    {
        QFETCH(uint, seed);
        QFETCH(QString, colour);
        // With a blank name and no picture the centre pixel shows the disc itself; a letter could
        // cover it.
        const QImage image = renderAvatar("  ", {}, seed);
        QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(image.pixelColor(32, 32).name(), colour);
    }

    // Silence still leaves a bar of 2 pixels, and the loudest level takes 22 of the image's 24.
    // Levels above 255 are drawn as 255.
    void waveformBars_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("height");
        QTest::newRow("silence") << 0 << 2;
        QTest::newRow("full") << 255 << 22;
        QTest::newRow("above range clamps") << 900 << 22;
    }
    void waveformBars()
    {
        QFETCH(int, level);
        QFETCH(int, height);
        QTextBrowser browser;
        QJsonArray levels;
        // 32 levels at 4 pixels each, bar and gap together, make up the image width of 128.
        for (int k = 0; k < 32; ++k)
            levels.append(level);
        const QString html = waveformImage(&browser, {{"blob", blob}, {"waveform", levels}});
        // The link colour is part of the name, without its leading #, so a changed palette leads
        // to a new image instead of one painted in the old colour.
        const QString name = "vl-wave:/" + blob + "/" + browser.palette().color(QPalette::Link).name().mid(1);
        QCOMPARE(html, QString("<img src='%1' width='128' height='24'/>").arg(name));
        const QImage image = browser.document()->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
        QCOMPARE(image.size(), QSize(128, 24));
        // Counts the pixel rows that carry any paint in the first four columns. This gives the
        // bar's height whatever its exact width or horizontal position within them.
        int painted = 0;
        for (int y = 0; y < 24; ++y) {
            bool inBar = false;
            for (int x = 0; x < 4; ++x)  // the first bar and the gap after it
                inBar = inBar || image.pixelColor(x, y).alpha() > 0;
            painted += inBar ? 1 : 0;
        }
        QCOMPARE(painted, height);
        // Three levels instead of 32 are refused and not stretched to fit.
        QVERIFY(waveformImage(&browser, {{"blob", blob}, {"waveform", QJsonArray{1, 2, 3}}}).isEmpty());
    }

    // The blob id is written into the markup, so nothing but a well-formed one gets there.
    void waveformRefusesMalformedBlobs_data()
    {
        QTest::addColumn<QString>("badBlob");
        // Exactly 32 characters, so a check of the length alone would accept it and let the quote
        // end the src attribute.
        QTest::newRow("quote") << blob.left(31) + "'";
        QTest::newRow("markup") << "x'/><a href='evil'>";
        QTest::newRow("upper case") << blob.toUpper();
        QTest::newRow("31 characters") << blob.left(31);
        // In a regular expression, $ also matches just before a final line feed, so a pattern
        // anchored that way would accept this id.
        QTest::newRow("line feed") << blob + "\n";
        QTest::newRow("empty") << QString();
    }
    void waveformRefusesMalformedBlobs()
    {
        QFETCH(QString, badBlob);
        QTextBrowser browser;
        // The levels are well-formed in every row, which leaves the blob id as the only reason to
        // refuse.
        QJsonArray levels;
        for (int k = 0; k < 32; ++k)
            levels.append(100);
        QCOMPARE(waveformImage(&browser, {{"blob", badBlob}, {"waveform", levels}}), QString());
    }
};

// QTextBrowser and QPixmap need a full GUI application object, which this macro creates; the
// guiless variant would not do.
QTEST_MAIN(MessageRowsTest)
#include "tst_messagerows.moc"
