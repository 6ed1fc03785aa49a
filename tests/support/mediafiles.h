#pragma once

// Files that the media and picture tests make themselves: PNG files written
// byte by byte (so that a header can claim any size), generated WAV tones, a
// short video with sound, and a way to act inside a modal dialog and then close it.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDialog>
#include <QFile>
#include <QIODevice>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <functional>
#include <utility>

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

// A short video as a camera or phone may hand it over: an AVI of JPEG frames
// (width x height, a colour bar moving across) and 16-bit mono sound with a tone,
// interleaved per frame, with its index at the end.
inline QByteArray motionJpegAvi(int width, int height, int frames, int fps = 10, int rate = 16000)
{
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
    const auto chunk = [&](const QByteArray& id, const QByteArray& data) {
        QByteArray bytes = id + le32(quint32(data.size())) + data;
        if (data.size() % 2)
            bytes += '\0';
        return bytes;
    };
    const auto list = [&](const QByteArray& type, const QByteArray& data) { return chunk("LIST", type + data); };

    const int samplesPerFrame = rate / fps;
    QList<QByteArray> pictures;
    QList<QByteArray> sounds;
    for (int n = 0; n < frames; ++n) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(20, 40, 90));
        QPainter(&image).fillRect(n * width / frames, 0, width / 4, height, QColor(240, 200, 40));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 80);
        pictures.append(jpeg);
        QByteArray pcm(samplesPerFrame * 2, '\0');
        for (int i = 0; i < samplesPerFrame; ++i) {
            const int t = n * samplesPerFrame + i;
            qToLittleEndian(qint16(8000 * std::sin(2 * M_PI * 440 * t / rate)), pcm.data() + 2 * i);
        }
        sounds.append(pcm);
    }
    qsizetype largest = 0;
    for (const QByteArray& jpeg : pictures)
        largest = qMax(largest, jpeg.size());

    const quint32 soundBytes = quint32(frames * samplesPerFrame * 2);
    QByteArray avih = le32(quint32(1000000 / fps)) + le32(quint32(largest * fps + rate * 2)) + le32(0)
        + le32(0x10) + le32(quint32(frames)) + le32(0) + le32(2) + le32(quint32(largest)) + le32(quint32(width))
        + le32(quint32(height)) + QByteArray(16, '\0');
    const QByteArray frame = le16(0) + le16(0) + le16(quint16(width)) + le16(quint16(height));
    QByteArray videoHeader = QByteArray("vidsMJPG") + le32(0) + le16(0) + le16(0) + le32(0) + le32(1)
        + le32(quint32(fps)) + le32(0) + le32(quint32(frames)) + le32(quint32(largest)) + le32(0xffffffffu)
        + le32(0) + frame;
    QByteArray videoFormat = le32(40) + le32(quint32(width)) + le32(quint32(height)) + le16(1) + le16(24)
        + QByteArray("MJPG") + le32(quint32(width * height * 3)) + le32(0) + le32(0) + le32(0) + le32(0);
    QByteArray soundHeader = QByteArray("auds") + le32(0) + le32(0) + le16(0) + le16(0) + le32(0) + le32(2)
        + le32(quint32(rate * 2)) + le32(0) + le32(soundBytes / 2) + le32(quint32(samplesPerFrame * 2))
        + le32(0xffffffffu) + le32(2) + QByteArray(8, '\0');
    QByteArray soundFormat = le16(1) + le16(1) + le32(quint32(rate)) + le32(quint32(rate * 2)) + le16(2) + le16(16);
    const QByteArray headers = list("hdrl", chunk("avih", avih)
                                                + list("strl", chunk("strh", videoHeader) + chunk("strf", videoFormat))
                                                + list("strl", chunk("strh", soundHeader) + chunk("strf", soundFormat)));

    QByteArray movi = "movi";
    QByteArray index;
    for (int n = 0; n < frames; ++n) {
        for (const auto& [id, data] : {std::pair<QByteArray, QByteArray>("00dc", pictures.at(n)),
                                       std::pair<QByteArray, QByteArray>("01wb", sounds.at(n))}) {
            index += id + le32(0x10) + le32(quint32(movi.size())) + le32(quint32(data.size()));
            movi += chunk(id, data);
        }
    }
    const QByteArray body = QByteArray("AVI ") + headers + chunk("LIST", movi) + chunk("idx1", index);
    return "RIFF" + le32(quint32(body.size())) + body;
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
