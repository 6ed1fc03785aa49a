/*
 * Reads a local HTML file of bounded size and shows it in a modal dialog as static rich text.
 * showHtmlPreview() installs an AttachmentDocument before it sets the page's text, so requests for
 * pictures and style sheets end in loadResource(). The browser follows no link by itself: a
 * handler takes jumps within the page and the web addresses isSafeWebUrl() accepts.
 */
#include "conversation_view/showhtmlpreview.h"
#include "kit/question.h"
#include "conversation_view/weblinks.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTextBrowser>

namespace {

constexpr qint64 maxHtmlBytes = 8 * 1024 * 1024;

} // namespace

AttachmentDocument::~AttachmentDocument() = default;

QVariant AttachmentDocument::loadResource(int type, const QUrl&)
{
    // The name asked for is not looked at: a picture becomes one transparent pixel, anything else,
    // such as a style sheet, an empty byte array.
    if (type == QTextDocument::ImageResource) {
        QImage blank(1, 1, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QByteArray();
}

bool showHtmlPreview(QWidget* parent, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.size() > maxHtmlBytes) {
        Questions::information(parent, QObject::tr("HTML 预览"), QObject::tr("此 HTML 文档超过 8 MiB。请另存后打开。"));
        return false;
    }
    // One byte more than allowed tells a file that grew since its size was read.
    const QByteArray bytes = file.read(maxHtmlBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maxHtmlBytes)
        return false;

    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QFileInfo(path).fileName());
    auto* layout = new QVBoxLayout(&dialog);
    auto* page = new QTextBrowser(&dialog);
    page->setObjectName(QStringLiteral("localHtmlPage"));
    // No source is ever set: a browser with a source would load resources
    // relative to it on its own.
    page->setDocument(new AttachmentDocument(page));
    page->setOpenLinks(false);
    page->setOpenExternalLinks(false);
    page->setHtml(QString::fromUtf8(bytes));
    layout->addWidget(page);

    QObject::connect(page, &QTextBrowser::anchorClicked, &dialog, [&dialog, page](const QUrl& url) {
        // A link like #part has neither scheme nor path and scrolls within the page. What is
        // neither such a jump nor accepted by isSafeWebUrl() does nothing.
        if (url.isRelative() && url.path(QUrl::FullyDecoded).isEmpty() && url.hasFragment()) {
            page->scrollToAnchor(url.fragment(QUrl::FullyDecoded));
            return;
        }
        if (isSafeWebUrl(url))
            openWebLink(&dialog, url);
    });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(760, 540);
    held.exec();
    return true;
}
