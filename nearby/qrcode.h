#pragma once

#include <QImage>
#include <QString>

// Largest QR payload drawn or read, in UTF-8 bytes.
inline constexpr qsizetype maxQrPayloadBytes = 2048;

// The QR code of a text (black on white, a 4-module border), or a null image
// for an empty text, one above maxQrPayloadBytes, or without the nearby module.
QImage renderQrImage(const QString& text);

// The picture the reader looks at: scaled down to fit 1280 x 1280, 8-bit grey.
QImage qrScanImage(const QImage& image);

// The first QR code in the picture that holds 1 to 2048 bytes of valid UTF-8
// without a NUL; empty when there is none (or no nearby module to read it).
QString decodeQrImage(const QImage& image);
