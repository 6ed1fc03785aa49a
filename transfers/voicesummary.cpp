/*
 * Reduces a recorded WAV clip to its duration and a small waveform of 32 levels from 0 to 255.
 * analyzeVoiceClip checks the header, works out how many frames are really present, and samples
 * the start of 32 evenly spaced windows through peakOf and levelOf. Anything it cannot read or
 * does not support gives an empty summary.
 */
#include "transfers/voicesummary.h"

#include <QByteArray>
#include <QIODevice>
#include <QJsonArray>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr qint64 HeaderBytes = 44;
// Tied to the shift by 5 in analyzeVoiceClip, which divides by 32; change both together.
constexpr int WaveformBars = 32;
constexpr qint64 FramesPerWindow = 1024;
constexpr qint64 MaxDurationMs = 301000;
constexpr quint16 FormatPcm = 1;
constexpr quint16 FormatFloat = 3;

template <typename T>
T littleEndianAt(const QByteArray &bytes, qsizetype offset)
{
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

// Peak magnitude of every complete sample in `bytes`, 0..1 for in-range audio.
double peakOf(const QByteArray &bytes, int bytesPerSample, bool isFloat)
{
    // Samples of all channels are taken together. Input shorter than one sample skips the loop and
    // gives 0.
    double peak = 0.0;
    const qsizetype end = bytes.size() - bytesPerSample;
    for (qsizetype at = 0; at <= end; at += bytesPerSample) {
        double magnitude = 0.0;
        switch (bytesPerSample) {
        case 1:
            // 8-bit samples are unsigned with silence at 128, so byte 0 gives -1.0 and 255 about
            // 0.99.
            magnitude = (double(quint8(bytes.at(at))) - 128.0) / 128.0;
            break;
        case 2:
            magnitude = double(littleEndianAt<qint16>(bytes, at)) / 32768.0;
            break;
        default:
            if (isFloat)
                magnitude = double(std::bit_cast<float>(littleEndianAt<quint32>(bytes, at)));
            else
                magnitude = double(littleEndianAt<qint32>(bytes, at)) / 2147483648.0;
            break;
        }
        magnitude = std::fabs(magnitude);
        // Float data can hold NaN or infinity, which must not become the peak.
        if (std::isfinite(magnitude) && magnitude > peak)
            peak = magnitude;
    }
    return peak;
}

int levelOf(double peak)
{
    // Float peaks can exceed 1.0 and are capped before the conversion to int, which could
    // overflow. A peak of 0.5 gives 128.
    if (peak >= 1.0)
        return 255;
    return std::clamp(int(peak * 255.0 + 0.5), 0, 255);
}

} // namespace

VoiceSummary analyzeVoiceClip(QIODevice *device)
{
    if (!device || !device->isReadable() || !device->seek(0))
        return {};
    const QByteArray header = device->read(HeaderBytes);
    if (header.size() != HeaderBytes)
        return {};

    // The fixed offsets hold only for the plain 44-byte header; the tag checks below reject files
    // with other chunks in between.
    const quint16 format = littleEndianAt<quint16>(header, 20);
    const quint32 sampleRate = littleEndianAt<quint32>(header, 24);
    const quint16 blockAlign = littleEndianAt<quint16>(header, 32);
    const quint16 bitsPerSample = littleEndianAt<quint16>(header, 34);
    const quint32 dataSize = littleEndianAt<quint32>(header, 40);
    if (!header.startsWith("RIFF") || header.mid(8, 8) != "WAVEfmt " || header.mid(36, 4) != "data")
        return {};
    if ((format != FormatPcm && format != FormatFloat) || sampleRate == 0 || blockAlign == 0)
        return {};
    if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 32)
        return {};

    // A recording cut short declares more data than the file holds.
    const qint64 available = device->size() - HeaderBytes;
    // If the header declares 100000 bytes but only 50000 follow it, 50000 are used, which is 25000
    // frames at 2 bytes each.
    const qint64 usable = std::min<qint64>(dataSize, available);
    const qint64 frames = usable / blockAlign;
    if (frames <= 0)
        return {};
    const qint64 durationMs = frames * 1000 / sampleRate;
    if (durationMs > MaxDurationMs)
        return {};

    const int bytesPerSample = bitsPerSample / 8;
    const bool isFloat = format == FormatFloat;
    QJsonArray waveform;
    for (int i = 0; i < WaveformBars; ++i) {
        // With 16000 frames, bar 1 starts at frame 500 and bar 31 at 15500. In clips shorter than
        // 32 frames several bars share a start, and start stays below frames, so there is at least
        // one frame to read.
        const qint64 start = (qint64(i) * frames) >> 5;
        if (!device->seek(HeaderBytes + start * blockAlign))
            return {};
        // Bounded work on the GUI thread: only the start of each window is read.
        const QByteArray bytes = device->read(std::min(frames - start, FramesPerWindow) * blockAlign);
        const double peak = bytes.size() < bytesPerSample ? 0.0 : peakOf(bytes, bytesPerSample, isFloat);
        waveform.append(levelOf(peak));
    }

    return QJsonObject{
        {QStringLiteral("durationMs"), durationMs},
        {QStringLiteral("waveform"), waveform},
    };
}
