/*
 * Turns untrusted-size avatar bytes into a small picture, and paints the round avatar from it.
 * decodeAvatarText reduces to decodeAvatar, which renderAvatar also uses; a null pixmap from there
 * is what selects the coloured disc with a letter.
 */
#include "conversation_view/avatarimage.h"

#include <QBuffer>
#include <QColor>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

QPixmap decodeAvatar(const QByteArray& png)
{
    if (png.isEmpty() || png.size() > 12288)
        return {};
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The size is asked for before read(), so an oversized picture is turned away before its
    // pixels are decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > 512 || size.height() > 512)
        return {};
    // The shape is kept: 512×256 becomes 88×44, and a 44×44 picture grows to 88×88.
    reader.setScaledSize(size.scaled(88, 88, Qt::KeepAspectRatio));
    return QPixmap::fromImage(reader.read());
}

QPixmap decodeAvatarText(const QString& base64)
{
    return decodeAvatar(QByteArray::fromBase64(base64.toLatin1()));
}

QImage renderAvatar(const QString& name, const QByteArray& png, uint colourSeed)
{
    static const QColor discs[] = {QColor("#365e75"), QColor("#674c77"), QColor("#3c6b60"), QColor("#77532f")};
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(image.rect()));
    painter.setClipPath(circle);
    const QPixmap pixmap = decodeAvatar(png);
    if (!pixmap.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const int side = qMin(pixmap.width(), pixmap.height());
        // Takes the centred square, so nothing is stretched: from 88×44 it cuts 44×44 starting at
        // x 22.
        painter.drawPixmap(image.rect(), pixmap,
                           QRect((pixmap.width() - side) / 2, (pixmap.height() - side) / 2, side, side));
    } else {
        // The two low bits pick the disc, so any seed is a valid index: 6 gives 2.
        painter.fillRect(image.rect(), discs[colourSeed & 3]);
        QFont font = painter.font();
        font.setPixelSize(32);
        painter.setFont(font);
        painter.setPen(Qt::white);
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            painter.drawText(image.rect(), Qt::AlignCenter, trimmed.left(1));
    }
    painter.end();
    return image;
}
