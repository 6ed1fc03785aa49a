#include "nearby/qrcode.h"

#include <QByteArray>

#include <qrcodegen.hpp>

#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8 1
#endif
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int border = 4;
constexpr int scanLimit = 1280;

} // namespace

QImage renderQrImage(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty() || bytes.size() > maxQrPayloadBytes)
        return {};
    // Byte segments carry every byte; the text encoder would stop at a NUL.
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const qrcodegen::QrCode code =
        qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(data)}, qrcodegen::QrCode::Ecc::MEDIUM);
    const int size = code.getSize();
    const int module = std::max(2, 300 / (size + 2 * border));
    const int side = module * (size + 2 * border);
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRgb black = qRgb(0, 0, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!code.getModule(x, y))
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
    if (image.width() > scanLimit || image.height() > scanLimit)
        scaled = image.scaled(scanLimit, scanLimit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return scaled.convertToFormat(QImage::Format_Grayscale8);
}

QString decodeQrImage(const QImage& image)
{
    const QImage grey = qrScanImage(image);
    if (grey.isNull())
        return {};
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                static_cast<int>(grey.bytesPerLine()));
    // Results come in the reader's order; mirrored codes are among them.
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid())
            continue;
        const ZXing::ByteArray& payload = result.bytes();
        if (payload.empty() || payload.size() > static_cast<size_t>(maxQrPayloadBytes))
            continue;
        const QByteArray bytes(reinterpret_cast<const char*>(payload.data()), static_cast<qsizetype>(payload.size()));
        const QString text = QString::fromUtf8(bytes);
        if (text.toUtf8() != bytes || text.contains(QChar(0)))
            continue;
        return text;
    }
    return {};
}
