#pragma once

#include <QImage>
#include <QString>

// Largest QR payload drawn or read, in UTF-8 bytes.
inline constexpr qsizetype maxQrPayloadBytes = 2048;

// The QR code of a text (black on white, a 4-module border), or a null image
// for an empty text or one above maxQrPayloadBytes.
QImage renderQrImage(const QString& text);

// The picture the reader looks at: scaled down to fit 1280 x 1280, 8-bit grey.
QImage qrScanImage(const QImage& image);

// The first QR code in the picture that holds 1 to 2048 bytes of valid UTF-8
// without a NUL; empty when there is none.
QString decodeQrImage(const QImage& image);
