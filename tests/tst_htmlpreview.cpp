// The HTML preview and web links: the size limit, nothing loaded from the
// disk or the network, in-page links that scroll, and only plain web links
// handed to the system.

#include "conversation_view/showhtmlpreview.h"
#include "conversation_view/weblinks.h"
#include "support/mediafiles.h"
#include "support/windowtesting.h"

#include <QDesktopServices>
#include <QImage>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

namespace {

using mediafiles::writeFile;

// Stands in for the system's browser.
class UrlStub : public QObject {
    Q_OBJECT

public:
    // Collects the URLs in the order they arrive. Tests compare the complete list, so an extra URL
    // fails them just as a missing one does.
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by its name, "open", through the meta-object system, so it must
    // stay a slot that takes one QUrl.
    void open(const QUrl& url) { opened << url; }
};

// Clicks the middle of the link whose text is linkText.
bool clickLink(QTextBrowser* page, const QString& linkText)
{
    // The search starts at the top of the document and takes the first match. A text that does not
    // occur gives a null cursor and the result false, so the caller's check fails instead of a
    // click landing somewhere else.
    const QTextCursor found = page->document()->find(linkText);
    if (found.isNull())
        return false;
    QTextCursor middle(page->document());
    // Halfway between both ends lies inside the link's text: a match from 10 to 18 gives position
    // 14. A position at either end could put the click beside the link.
    middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    page->ensureCursorVisible();
    page->setTextCursor(middle);
    // Scrolls to the cursor just set; the call before setTextCursor acted on the old one. It must
    // come before cursorRect, whose result is in viewport coordinates and changes with each
    // scroll.
    page->ensureCursorVisible();
    const QPoint at = page->cursorRect(middle).center();
    // The click goes to the viewport, because that child widget receives a scroll area's mouse
    // events and the point is in its coordinates.
    QTest::mouseClick(page->viewport(), Qt::LeftButton, {}, at);
    return true;
}

// Relies on the object name "localHtmlPage", so renaming the widget in the dialog breaks the tests
// that inspect the page.
QTextBrowser* pageOf(QWidget* dialog)
{
    return named<QTextBrowser>(dialog, "localHtmlPage");
}

} // namespace

// Runs the preview and the link opener against files in a temporary folder. Where a dialog is
// expected, the answer is queued on a ModalAnswers before the call that shows it, because that
// call returns only after the dialog has closed. Results are copied into locals and compared
// afterwards.
class HtmlPreviewTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    // Registered as URL handler for the whole run, so it has to outlive the registrations that
    // cleanupTestCase removes.
    UrlStub stub;

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        isolateSettings(folder.filePath("settings"));
        QDesktopServices::setUrlHandler("https", &stub, "open");
        QDesktopServices::setUrlHandler("http", &stub, "open");
        // The file scheme is caught as well, so a file link that was wrongly handed on would show
        // up in stub.opened.
        QDesktopServices::setUrlHandler("file", &stub, "open");
    }
    // Runs before each test function and before each data row, so no row sees URLs opened by an
    // earlier one.
    void init() { stub.opened.clear(); }
    void cleanupTestCase()
    {
        for (const char* scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void sizeLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("shown");
        // The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes is still shown, and 8388609 is
        // refused.
        QTest::newRow("exactly 8 MiB") << qint64(8388608) << true;
        QTest::newRow("one byte more") << qint64(8388609) << false;
    }

    void sizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, shown);
        const QByteArray head = "<p>big</p>";
        const QString path = folder.filePath("big.html");
        // Blanks fill the file to the exact size without adding visible content. The head has 10
        // bytes, so the first row appends 8388598 blanks.
        QVERIFY(writeFile(path, head + QByteArray(size - head.size(), ' ')));
        ModalAnswers answers;
        QString text;
        answers.then([&](QWidget* dialog) {
            // Only the refusal is a message box. For the preview itself the cast gives null and
            // text stays empty; both kinds of dialog are closed by the same reject.
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                text = box->text();
            static_cast<QDialog*>(dialog)->reject();
        });
        QCOMPARE(showHtmlPreview(nullptr, path), shown);
        // One dialog appears in either case, and its title tells which: the file name for the
        // preview, a general title for the refusal.
        QCOMPARE(answers.answered, 1);
        if (shown) {
            QCOMPARE(answers.titles, QStringList{"big.html"});
        } else {
            QCOMPARE(answers.titles, QStringList{"HTML 预览"});
            QCOMPARE(text, QString("此 HTML 文档超过 8 MiB。请另存后打开。"));
        }
    }

    // A file that reports one size and delivers more (it grew, or is a
    // device), and a file that cannot be read: no dialog, no message.
    void unreadableOrGrowing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << QString("/nonexistent/velmor/page.html");
        // The reported size of 0 passes any check made on size alone, while reading never reaches
        // an end. The row passes only if the amount read is bounded too.
        QTest::newRow("size 0, endless content") << QString("/dev/zero");
    }

    void unreadableOrGrowing()
    {
        QFETCH(QString, path);
        ModalAnswers answers;
        QVERIFY(!showHtmlPreview(nullptr, path));
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.titles, QStringList());
    }

    // Local and remote pictures become 1 x 1 transparent placeholders, a
    // linked style sheet is not applied; the files named are never read.
    void nothingIsLoaded()
    {
        QImage local(64, 64, QImage::Format_RGB32);
        // A 64 x 64 green picture differs from the placeholder in both size and colour, so a
        // picture that was really loaded cannot pass for one.
        local.fill(Qt::green);
        const QString picture = folder.filePath("local.png");
        QVERIFY(local.save(picture));
        // The sheet asks for pure red, the colour that the last check of this test rules out for
        // the paragraph.
        QVERIFY(writeFile(folder.filePath("style.css"), "p { color: #ff0000; }"));
        const QString localUrl = QUrl::fromLocalFile(picture).toString();
        // The same local picture is named once relative to the page and once by its full file URL,
        // since the two forms could be resolved in different ways.
        const QString html = QString("<html><head><link rel='stylesheet' href='style.css'></head><body>"
                                     "<p id='text'>Styled?</p><p><img src='local.png'> <img src='%1'> "
                                     "<img src='https://example.org/remote.png'></p></body></html>")
                                 .arg(localUrl);
        const QString path = folder.filePath("page.html");
        QVERIFY(writeFile(path, html.toUtf8()));

        // Filled inside the dialog step and checked after the call, because a failed check in the
        // lambda leaves only the lambda, not the test function.
        QStringList sources;
        QList<QImage> images;
        QColor textColour;
        bool attachmentDocument = false;
        QUrl pageSource;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            // Closed whatever the checks below find.
            const auto close = qScopeGuard([dialog] { static_cast<QDialog*>(dialog)->reject(); });
            QTextBrowser* page = pageOf(dialog);
            QTextDocument* document = page->document();
            attachmentDocument = dynamic_cast<AttachmentDocument*>(document) != nullptr;
            pageSource = page->source();
            // Pictures are fragments of their own with an image format, so walking blocks and
            // fragments meets them in page order, which the comparison of sources relies on.
            for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    const QTextCharFormat format = it.fragment().charFormat();
                    if (format.isImageFormat()) {
                        const QString name = format.toImageFormat().name();
                        sources << name;
                        images << document->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
                    } else if (it.fragment().text().contains("Styled")) {
                        textColour = format.foreground().color();
                    }
                }
            }
            QVERIFY(document->resource(QTextDocument::StyleSheetResource, QUrl("style.css")).toByteArray().isEmpty());
            QVERIFY(document->resource(QTextDocument::HtmlResource, QUrl::fromLocalFile(path)).toByteArray().isEmpty());
        });
        QVERIFY(showHtmlPreview(nullptr, path));
        QVERIFY(attachmentDocument);
        // An empty source shows that the page was set as content and not opened by its file URL.
        QVERIFY(pageSource.isEmpty());
        // Also fixes the number of pictures at three. Both lists grow together, so the loop below
        // cannot pass by running over an empty list.
        QCOMPARE(sources, (QStringList{"local.png", localUrl, "https://example.org/remote.png"}));
        for (const QImage& image : images) {
            QCOMPARE(image.size(), QSize(1, 1));
            QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
            // The value 0 means alpha 0 as well as no colour, hence fully transparent.
            QCOMPARE(image.pixel(0, 0), 0u);
        }
        QVERIFY(textColour != QColor(Qt::red));
    }

    // An in-page link scrolls; an https link reaches the system's browser;
    // a file link and a link to another file do nothing.
    void links()
    {
        QString html = "<p><a href='#end'>to the end</a> <a href='https://example.org/page'>web page</a> "
                       "<a href='file:///etc/hostname'>local file</a> <a href='other.html'>other page</a> "
                       "<a href='https://ann@example.org/'>with user</a></p>";
        // 200 paragraphs make the page far taller than the 540 pixel dialog, so the anchor at the
        // end can only be reached by scrolling.
        for (int i = 0; i < 200; ++i)
            html += QString("<p>line %1</p>").arg(i);
        html += "<p><a name='end'></a>the end</p>";
        const QString path = folder.filePath("links.html");
        QVERIFY(writeFile(path, html.toUtf8()));

        int scrolled = -1;
        bool clicked = false;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            const auto close = qScopeGuard([dialog] { static_cast<QDialog*>(dialog)->reject(); });
            // Clicks are computed from the laid-out page, so the window has to be on screen first.
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QCOMPARE(dialog->size(), QSize(760, 540));
            QTextBrowser* page = pageOf(dialog);
            QVERIFY(saveScreenshot(dialog, "html-preview.png"));
            // The chain stops at the first link text that is not found, which leaves clicked false
            // for the check after the dialog.
            clicked = clickLink(page, "web page") && clickLink(page, "local file") && clickLink(page, "other page")
                && clickLink(page, "with user");
            // Starts from the top, so a value above 0 afterwards comes from the jump to the
            // anchor; the link itself is in the first paragraph.
            page->verticalScrollBar()->setValue(0);
            clicked = clicked && clickLink(page, "to the end");
            scrolled = page->verticalScrollBar()->value();
        });
        QVERIFY(showHtmlPreview(nullptr, path));
        QVERIFY(clicked);
        QVERIFY(scrolled > 0);
        // Of the five links clicked, exactly one may arrive. The file link, the relative link and
        // the address with a user name must all be missing.
        QCOMPARE(stub.opened, QList<QUrl>{QUrl("https://example.org/page")});
    }

    void openWebLinkHandsOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.org/a" << true;
        // Plain http and an explicit port are both accepted.
        QTest::newRow("http with port") << "http://example.org:8080/" << true;
        QTest::newRow("file") << "file:///etc/hostname" << false;
        // A user name in front of the host is enough to refuse an address that is otherwise an
        // https link.
        QTest::newRow("user name") << "https://ann@example.org/" << false;
        QTest::newRow("relative") << "page.html" << false;
    }

    void openWebLinkHandsOnlyWebLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        ModalAnswers answers;  // none expected
        QCOMPARE(openWebLink(nullptr, QUrl(url)), opened);
        // Compares the whole list, so an accepted link must arrive once and unchanged, and a
        // refused one must not arrive at all.
        QCOMPARE(stub.opened, opened ? QList<QUrl>{QUrl(url)} : QList<QUrl>());
        QCOMPARE(answers.titles, QStringList());
    }

    // Without a handler the system here opens nothing: the user is told.
    void refusedBySystem()
    {
        QDesktopServices::unsetUrlHandler("https");
        // PATH stays empty for the rest of the process, so a test that starts other programs has
        // to be declared before this one.
        qputenv("PATH", "");  // nothing that could launch a browser
        ModalAnswers answers;
        QString text;
        answers.then([&](QWidget* dialog) {
            text = static_cast<QMessageBox*>(dialog)->text();
            static_cast<QDialog*>(dialog)->reject();
        });
        const bool result = openWebLink(nullptr, QUrl("https://example.org/refused"));
        // Put back before the checks, because a failing check returns at once and would leave
        // https without the stub.
        QDesktopServices::setUrlHandler("https", &stub, "open");
        QVERIFY(!result);
        QCOMPARE(answers.titles, QStringList{"打开网页"});
        QCOMPARE(text, QString("此设备暂时无法打开这个网页。"));
    }
};

QTEST_MAIN(HtmlPreviewTest)
#include "tst_htmlpreview.moc"
