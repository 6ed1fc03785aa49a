/*
 * Turns a text into a QR picture and a picture back into a text, leaving the coding itself to the
 * nearby backend. Both directions keep the same payload limit and give an empty result when they
 * cannot deliver. Pictures to be read are first shrunk and turned grey by qrScanImage.
 */
#include "nearby/qrcode.h"

#include "nearby/nearbybackend.h"

#include <QByteArray>

#include <algorithm>

namespace {

constexpr int border = 4;
constexpr int scanLimit = 1280;

} // namespace

QImage renderQrImage(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty() || bytes.size() > maxQrPayloadBytes)
        return {};
    NearbyBackend* backend = nearbyBackend();
    if (!backend)
        return {};
    int size = 0;
    const QBitArray modules = backend->encodeQr(bytes, &size);
    // Whole pixels per module keep the edges sharp. Size 25 gives 300 / 33 = 9 and a side of 297;
    // size 177 would give 1, so the minimum of 2 applies and the side grows to 370.
    const int module = std::max(2, 300 / (size + 2 * border));
    const int side = module * (size + 2 * border);
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRgb black = qRgb(0, 0, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!modules.testBit(y * size + x))
                continue;
            for (int row = 0; row < module; ++row) {
                QRgb* line = reinterpret_cast<QRgb*>(image.scanLine((y + border) * module + row));
                std::fill_n(line + (x + border) * module, module, black);
            }
        }
    }
    return image;
}

QImage qrScanImage(const QImage& image)
{
    if (image.isNull())
        return {};
    QImage scaled = image;
    // The proportions stay, so 4000 x 3000 becomes 1280 x 960. Smaller pictures are not enlarged.
    if (image.width() > scanLimit || image.height() > scanLimit)
        scaled = image.scaled(scanLimit, scanLimit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return scaled.convertToFormat(QImage::Format_Grayscale8);
}

QString decodeQrImage(const QImage& image)
{
    const QImage grey = qrScanImage(image);
    if (grey.isNull())
        return {};
    NearbyBackend* backend = nearbyBackend();
    if (!backend)
        return {};
    const QList<QByteArray> payloads = backend->readQr(grey);
    for (const QByteArray& bytes : payloads) {
        if (bytes.isEmpty() || bytes.size() > maxQrPayloadBytes)
            continue;
        const QString text = QString::fromUtf8(bytes);
        // fromUtf8 replaces invalid bytes instead of failing, so only a comparison after encoding
        // back shows them. A rejected code does not end the search; the next one is tried.
        if (text.toUtf8() != bytes || text.contains(QChar(0)))
            continue;
        return text;
    }
    return {};
}
