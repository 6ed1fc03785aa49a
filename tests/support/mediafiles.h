#pragma once

// Files that the media and picture tests make themselves: PNG files written
// byte by byte (so that a header can claim any size), generated WAV tones,
// and a way to act inside a modal dialog and then close it.

#include <QByteArray>
#include <QDialog>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <functional>

namespace mediafiles {

inline quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data)
{
    const QByteArray body = QByteArray(type) + data;
    return bigEndian(quint32(data.size())) + body + bigEndian(crc32(body));
}

// An 8-bit grey PNG of width x height. Without pixels it holds the header
// and the first row only: its size can be read, but it cannot be decoded.
inline QByteArray greyPng(int width, int height, bool withPixels)
{
    QByteArray header = bigEndian(quint32(width)) + bigEndian(quint32(height));
    header += QByteArray("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, filter 0, no interlace
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += pngChunk("IHDR", header);
    // Rows of a zero filter byte and black pixels; qCompress adds a
    // four-byte length before the zlib stream.
    const QByteArray rows(qsizetype(width + 1) * (withPixels ? height : 1), '\0');
    png += pngChunk("IDAT", qCompress(rows, 9).mid(4));
    png += pngChunk("IEND", {});
    return png;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A 16-bit mono WAV with a 440 Hz tone of the given length.
inline QByteArray toneWav(int milliseconds, int rate = 16000)
{
    const qint32 samples = qint32(qint64(rate) * milliseconds / 1000);
    QByteArray pcm(samples * 2, '\0');
    for (qint32 i = 0; i < samples; ++i) {
        const qint16 value = qint16(8000 * std::sin(2 * M_PI * 440 * i / rate));
        qToLittleEndian(value, pcm.data() + 2 * i);
    }
    const auto le32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    const auto le16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    QByteArray wav = "RIFF" + le32(quint32(36 + pcm.size())) + "WAVE";
    wav += "fmt " + le32(16) + le16(1) + le16(1) + le32(quint32(rate)) + le32(quint32(rate * 2)) + le16(2) + le16(16);
    wav += "data" + le32(quint32(pcm.size())) + pcm;
    return wav;
}

// A hook for the preview routines: once the dialog's own event loop runs,
// `inside` acts on it, and then the dialog is closed whatever happened, so
// that a failed check never leaves a test hanging.
inline std::function<void(QDialog*)> actThenClose(std::function<void(QDialog*)> inside, int* calls = nullptr)
{
    return [inside = std::move(inside), calls](QDialog* dialog) {
        if (calls)
            ++*calls;
        QTimer::singleShot(0, dialog, [dialog, inside] {
            inside(dialog);
            if (dialog->isVisible())
                dialog->done(QDialog::Rejected);
        });
    };
}

} // namespace mediafiles
