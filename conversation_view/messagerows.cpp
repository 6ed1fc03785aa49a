/*
 * Turns chat rows into the HTML and images a QTextEdit shows, and paints the coloured bubbles
 * behind them. messageRowHtml() lays a row out as a three-column table, and paintBubbles() later
 * finds the body by its cell and takes the bubble's width from the column, so the two must change
 * together. The image functions store their pictures in the text document under names built from
 * their inputs, so that a repeated call finds the stored one. linkifyText() makes escaped HTML out
 * of plain text.
 */
#include "conversation_view/messagerows.h"

#include "conversation_view/avatarimage.h"
#include "conversation_view/weblinks.h"
#include "kit/chatcolors.h"
#include "transfers/attachmentmanifest.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <cmath>

// Only name and time are escaped here. The avatar, index, body and status go into the markup as
// they are, so the caller must pass them ready for HTML.
QString messageRowHtml(QTextEdit* browser, bool mine, const QString& index, const QString& avatar,
                       const QString& name, const QString& time, const QString& body, const QString& status,
                       QHash<QString, int>& widthCache, qsizetype cacheLimit)
{
    const QString key = browser->font().toString() + QChar(0) + body;
    auto cached = widthCache.constFind(key);
    int measured = 0;
    if (cached != widthCache.constEnd()) {
        measured = cached.value();
    } else {
        QTextDocument scratch;
        scratch.setDefaultFont(browser->font());
        scratch.setDocumentMargin(0);
        scratch.setHtml(body);
        scratch.setTextWidth(-1);
        // With no text width set, idealWidth() is the width of the longest unwrapped line. The 22
        // covers the body cell's padding of 10 on either side and 2 more.
        measured = int(std::ceil(scratch.idealWidth())) + 22;
        if (widthCache.size() >= cacheLimit)
            widthCache.clear();
        widthCache.insert(key, measured);
    }

    // The 56 leaves room for the avatar column of 42 and 14 more. With a viewport of 600 and a
    // margin of 4, 536 is available and a body may take 460 of it (0.86 * 536, cut to a whole
    // number). A body measured at 120 keeps 120 and the spacer gets 416; one measured at 900 is
    // held to 460 and wraps, with a spacer of 76.
    int available = browser->viewport()->width() - 2 * int(browser->document()->documentMargin()) - 56;
    if (available < 50)
        available = 50;
    const int largest = qMin(500, int(0.86 * available));
    const int bodyWidth = measured <= largest ? qMax(32, measured) : largest;
    const int spacer = qMax(1, available - bodyWidth);

    const ChatColors::Scheme scheme;
    const QString meta = scheme.dark ? QStringLiteral("#b3c1cf") : QStringLiteral("#566779");
    const QString textColour = scheme.dark ? QStringLiteral("#f2f6fb") : QStringLiteral("#203345");
    const QString align = mine ? QStringLiteral("right") : QStringLiteral("left");

    const QString avatarCell
        = QStringLiteral("<td width='42' valign='top' rowspan='3' align='%1'><img src='%2' width='32' height='32'></td>")
              .arg(align, avatar);
    const QString header = QStringLiteral("<td colspan='2' align='%1'><small style='color:%2'>%3\u3000%4</small></td>")
                               .arg(align, meta, name.toHtmlEscaped(), time.toHtmlEscaped());
    // All values go in through one arg() call, which replaces the markers in a single pass. With
    // chained calls, a message containing "%1" would have that text taken for a marker.
    const QString bodyCell
        = QStringLiteral("<td width='%1' valign='top' style='padding:8px 10px;color:%4'><a name='m%2'></a>%3</td>")
              .arg(QString::number(bodyWidth), index, body, textColour);
    const QString spacerCell = QStringLiteral("<td width='%1'></td>").arg(spacer);
    const QString footer
        = QStringLiteral("<td colspan='2' align='%1'><small style='color:%2'>%3</small></td>").arg(align, meta, status);

    // Own rows run spacer, body, avatar and other rows avatar, body, spacer, so the body is the
    // middle column either way. The avatar cell spans all three table rows and therefore appears
    // in the first one only.
    const QString first = mine ? header + avatarCell : avatarCell + header;
    const QString second = mine ? spacerCell + bodyCell : bodyCell + spacerCell;
    return QStringLiteral("<table width='100%' cellpadding='0' cellspacing='2'><tr>%1</tr><tr>%2</tr><tr>%3</tr></table>")
        .arg(first, second, footer);
}

// Must run inside the viewport's paint event and before the text is drawn, since it fills the
// whole viewport with the background first.
void paintBubbles(QTextEdit* browser, const QJsonArray& shownRows, const QString& selfUid)
{
    QWidget* viewport = browser->viewport();
    QPainter painter(viewport);
    painter.setRenderHint(QPainter::Antialiasing);
    const ChatColors::Scheme scheme;
    painter.fillRect(viewport->rect(), scheme.background);
    const bool dark = scheme.dark;
    painter.setPen(Qt::NoPen);

    // The tables lie one below the other: only those near the view are looked at,
    // however many rows are shown.
    const QList<QTextFrame*> frames = browser->document()->rootFrame()->childFrames();
    QAbstractTextDocumentLayout* layout = browser->document()->documentLayout();
    const int viewTop = browser->verticalScrollBar()->value();
    const int viewBottom = viewTop + viewport->height();
    constexpr int reach = 64;
    // A binary search for the first table that ends no more than 64 pixels above the view. It
    // needs the frames' bottoms to ascend, which holds while the tables are stacked. Frame
    // rectangles and the scroll value are both in document coordinates; cursorRect() below already
    // answers in viewport coordinates.
    const auto firstNear = std::partition_point(frames.cbegin(), frames.cend(), [&](QTextFrame* frame) {
        return layout->frameBoundingRect(frame).bottom() < viewTop - reach;
    });
    for (auto it = firstNear; it != frames.cend(); ++it) {
        QTextFrame* frame = *it;
        // The position among the root's child frames is the index into shownRows, so the document
        // must hold exactly one top-level frame per row, in the same order. A frame skipped below
        // still counts.
        const qsizetype row = it - frames.cbegin();
        if (row >= shownRows.size() || layout->frameBoundingRect(frame).top() > viewBottom + reach)
            break;
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table || table->columns() != 3 || table->rows() <= 1)
            continue;
        const QTextTableCell cell = table->cellAt(1, 1);
        QTextCursor first = cell.firstCursorPosition();
        QTextCursor last = cell.lastCursorPosition();
        const QPoint topLeft = browser->cursorRect(first).topLeft();
        const int bottom = browser->cursorRect(last).bottom();
        const QList<QTextLength> widths = table->format().columnWidthConstraints();
        if (widths.size() != 3)
            continue;
        // Grows the text's rectangle by the cell's padding, 10 to the left and 8 above and below;
        // the column width already includes the padding. The 17 is 8 + 8 + 1, as QRect's bottom()
        // is the last pixel inside. Text from 100 to 119 gives a bubble that starts at 92 and is
        // 36 high.
        const QRectF bubble(topLeft.x() - 10, topLeft.y() - 8, widths.at(1).rawValue(), bottom - topLeft.y() + 17);
        if (!bubble.intersects(viewport->rect()))
            continue;
        const bool mine = shownRows.at(row).toObject().value("from").toString() == selfUid;
        const QColor colour = mine ? QColor(dark ? "#234a64" : "#dbedfc") : QColor(dark ? "#303b49" : "#edf1f6");
        painter.setBrush(colour);
        painter.drawRoundedRect(bubble, 11, 11, Qt::AbsoluteSize);
    }
}

QString avatarResource(QTextDocument* document, const QString& uid, const QString& name, const QByteArray& png)
{
    // A new name or picture changes the digest and with it the image name, so an outdated avatar
    // is not reused. The digest's first byte, 0 to 255, goes to renderAvatar() and stays the same
    // for the same inputs.
    const QByteArray digest
        = QCryptographicHash::hash(uid.toUtf8() + '/' + name.toUtf8() + '/' + png, QCryptographicHash::Sha256);
    const QString imageName = QStringLiteral("vl-avatar:/") + QString::fromLatin1(digest.toHex());
    if (!document->resource(QTextDocument::ImageResource, QUrl(imageName)).isValid())
        document->addResource(QTextDocument::ImageResource, QUrl(imageName),
                              renderAvatar(name, png, uchar(digest.at(0))));
    return imageName;
}

QString insertThumbnail(QTextEdit* browser, const QJsonObject& attachment)
{
    static const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]+$"));
    const QString blob = attachment.value("blob").toString();
    if (blob.size() != 32 || !lowerHex.match(blob).hasMatch())
        return {};
    const QString name = QStringLiteral("vl-thumb:/") + blob;
    const QByteArray encoded = attachment.value("thumbnail").toString().toLatin1();
    // Bounds the work before decoding: 10924 base64 characters are 2731 groups of four, at most
    // 8193 bytes.
    if (encoded.size() < 1 || encoded.size() > 10924)
        return {};
    QTextDocument* document = browser->document();
    // The name depends on the blob id alone, so the first thumbnail stored for a blob stays in use
    // and later ones are not decoded.
    if (!document->resource(QTextDocument::ImageResource, QUrl(name)).isValid()) {
        const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return {};
        QBuffer buffer;
        buffer.setData(*decoded);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        const QByteArray format = reader.format();
        // Size and format are checked before read(), so a picture with too large a side is turned
        // down without decoding its pixels.
        if (!size.isValid() || size.width() > 256 || size.height() > 256
            || (format != "png" && format != "jpeg"))
            return {};
        const QImage image = reader.read();
        if (image.isNull())
            return {};
        document->addResource(QTextDocument::ImageResource, QUrl(name), image);
    }
    return QStringLiteral("<img src='%1'/>").arg(name);
}

QString waveformImage(QTextEdit* browser, const QJsonObject& attachment)
{
    const QJsonArray levels = attachment.value("waveform").toArray();
    const QString blob = attachment.value("blob").toString();
    // The blob id goes into the markup: only a well-formed one may.
    if (levels.size() != 32 || !isBlobId(blob))
        return {};
    const QColor colour = browser->palette().color(QPalette::Link);
    // The link colour is part of the name, so a changed palette gets a newly drawn image. mid(1)
    // drops the "#", which would start a fragment in the URL.
    const QString name = QStringLiteral("vl-wave:/%1/%2")
                             .arg(blob, colour.name().mid(1));
    QTextDocument* document = browser->document();
    if (!document->resource(QTextDocument::ImageResource, QUrl(name)).isValid()) {
        QImage image(128, 24, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (int k = 0; k < 32; ++k) {
            const int level = qBound(0, levels.at(k).toInt(0), 255);
            // Maps 0..255 to bars 2 to 22 high: 0 gives 2, 128 gives 12 and 255 gives 22, so
            // silence still shows. The 32 bars stand 4 apart and fill the width of 128.
            const int height = level * 20 / 255 + 2;
            painter.drawRoundedRect(QRectF(4 * k, (24 - height) / 2, 2.5, height), 1.25, 1.25, Qt::AbsoluteSize);
        }
        painter.end();
        document->addResource(QTextDocument::ImageResource, QUrl(name), image);
    }
    return QStringLiteral("<img src='%1' width='128' height='24'/>").arg(name);
}

QString linkifyText(const QString& text)
{
    static const QRegularExpression candidates(QStringLiteral("https?://[^\\s<>\"'，。！？、【】]+"),
                                               QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype copied = 0;
    auto matches = candidates.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QString candidate = match.captured();
        // Punctuation at the end belongs to the sentence, not the address. A closing bracket goes
        // only while it has no partner: "/x_(y)" stays whole, but "/x)" becomes "/x".
        while (!candidate.isEmpty()) {
            if (QStringLiteral(".,;:!?").contains(candidate.back()))
                candidate.chop(1);
            else if (candidate.endsWith(')') && candidate.count(')') > candidate.count('('))
                candidate.chop(1);
            else
                break;
        }
        const QUrl url(candidate, QUrl::StrictMode);
        // A refused address leaves copied where it was, so its text comes out escaped with the
        // next plain stretch.
        if (!isSafeWebUrl(url))
            continue;
        out += text.mid(copied, match.capturedStart() - copied).toHtmlEscaped();
        out += QStringLiteral("<a href=\"%1\">%2</a>")
                   .arg(QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded)).toHtmlEscaped(), candidate.toHtmlEscaped());
        // Counts the shortened candidate, not the whole match, so the characters chopped off its
        // end still appear as plain text.
        copied = match.capturedStart() + candidate.size();
    }
    out += text.mid(copied).toHtmlEscaped();
    // Comes after the escaping, which would otherwise turn the inserted break tags into visible
    // text.
    out.replace('\n', QStringLiteral("<br>"));
    return out;
}
