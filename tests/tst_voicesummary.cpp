/*
 * Builds WAV clips from lists of samples, passes them to analyzeVoiceClip() and checks the JSON
 * that comes back: a length in whole milliseconds and 32 levels from 0 to 255. Data functions hold
 * the clips with their expected results, and the test of the same stem runs once per row. A level
 * is the largest magnitude read in its window as a share of full scale, times 255 and rounded, so
 * half scale gives 127.5 and thus 128. A clip that is refused gives an empty object.
 */
#include "transfers/voicesummary.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// The defaults make 32000 bytes a second, so 3200 bytes are 100 ms. Rows copy a format and change
// single fields.
struct Format
{
    quint16 audioFormat = 1;
    quint16 channels = 1;
    quint32 sampleRate = 16000;
    quint16 bitsPerSample = 16;
};

// T sets the width of the field, so header code names it outright: a plain 16 is an int but fills
// four or two bytes depending on the field.
template <typename T>
void putLittleEndian(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// The canonical 44-byte header the recorder writes. blockAlign and dataSize
// default to what the format and payload imply.
QByteArray wavHeader(const Format &format, quint32 dataSize, int blockAlign = -1)
{
    // Any negative blockAlign means derive it, as in 1 * 16 / 8 = 2. Zero is taken literally,
    // which the refused row with block align 0 relies on.
    const quint16 align = blockAlign >= 0 ? quint16(blockAlign)
                                          : quint16(format.channels * format.bitsPerSample / 8);
    QByteArray header("RIFF");
    // The RIFF size counts what follows its own field: 36 more header bytes and the data.
    putLittleEndian<quint32>(header, 36 + dataSize);
    header += "WAVEfmt ";
    putLittleEndian<quint32>(header, 16);
    putLittleEndian<quint16>(header, format.audioFormat);
    putLittleEndian<quint16>(header, format.channels);
    putLittleEndian<quint32>(header, format.sampleRate);
    // The byte rate follows the alignment, so a forced alignment of 0 gives a byte rate of 0 as
    // well.
    putLittleEndian<quint32>(header, format.sampleRate * align);
    putLittleEndian<quint16>(header, align);
    putLittleEndian<quint16>(header, format.bitsPerSample);
    header += "data";
    putLittleEndian<quint32>(header, dataSize);
    return header;
}

// Header and payload agree here. Rows that need a false data size call wavHeader() themselves.
QByteArray wav(const Format &format, const QByteArray &samples)
{
    return wavHeader(format, quint32(samples.size())) + samples;
}

// Repeats the whole list, not each sample: {16384, -16384} 16000 times is 32000 samples, or 2 s of
// mono. For stereo the list alternates left and right.
QByteArray pcm16(const QList<qint16> &samples, int repeat = 1)
{
    QByteArray out;
    for (int r = 0; r < repeat; ++r)
        for (qint16 sample : samples)
            putLittleEndian<qint16>(out, sample);
    return out;
}

QByteArray pcm32(const QList<qint32> &samples, int repeat = 1)
{
    QByteArray out;
    for (int r = 0; r < repeat; ++r)
        for (qint32 sample : samples)
            putLittleEndian<qint32>(out, sample);
    return out;
}

// The bits are written unchanged, so NaN and infinity reach the file as they are.
QByteArray float32(const QList<float> &samples, int repeat = 1)
{
    QByteArray out;
    for (int r = 0; r < repeat; ++r)
        for (float sample : samples)
            putLittleEndian<quint32>(out, std::bit_cast<quint32>(sample));
    return out;
}

QList<int> constant(int value)
{
    return QList<int>(32, value);
}

// A value that is not an integer becomes -1, which is no level, so it cannot pass as silence. A
// missing array gives an empty list.
QList<int> waveformOf(const QJsonObject &summary)
{
    QList<int> values;
    for (const QJsonValue &value : summary.value("waveform").toArray())
        values.append(value.toInt(-1));
    return values;
}

// The error object is not empty, so a buffer that fails to open cannot pass for a refused clip in
// refused().
QJsonObject analyze(const QByteArray &file)
{
    QBuffer buffer;
    buffer.setData(file);
    if (!buffer.open(QIODevice::ReadOnly))
        return {{"error", "buffer"}};
    // The summary must not depend on where the caller left the device.
    buffer.seek(buffer.size());
    return analyzeVoiceClip(&buffer);
}

} // namespace

class VoiceSummaryTest : public QObject
{
    Q_OBJECT

private slots:
    void summary_data();
    void summary();
    void sineTone();
    void refused_data();
    void refused();
    void durationLimit_data();
    void durationLimit();
    void nullDevice();
};

void VoiceSummaryTest::summary_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<QList<int>>("waveform");

    const Format mono16;
    QTest::newRow("16-bit silence, 2 s") << wav(mono16, QByteArray(64000, '\0')) << qint64(2000) << constant(0);
    QTest::newRow("16-bit square at half scale") << wav(mono16, pcm16({16384, -16384}, 16000)) << qint64(2000)
                                                  << constant(128);
    QTest::newRow("16-bit full scale negative") << wav(mono16, pcm16({-32768}, 1600)) << qint64(100) << constant(255);
    // 32767 / 32768 * 255 is 254.99, which rounds to 255, the same level as the negative extreme.
    QTest::newRow("16-bit positive maximum") << wav(mono16, pcm16({32767}, 1600)) << qint64(100) << constant(255);
    // 16383 gives 127.496, just under the point where 128 begins; together with the half scale row
    // it pins the rounding.
    QTest::newRow("16-bit just below half") << wav(mono16, pcm16({16383}, 1600)) << qint64(100) << constant(127);

    Format mono8 = mono16;
    mono8.bitsPerSample = 8;
    mono8.sampleRate = 8000;
    // 8-bit samples are unsigned with silence at 128, so 0 is the negative extreme and 192 is (192
    // - 128) / 128, half scale.
    QTest::newRow("8-bit silence") << wav(mono8, QByteArray(8000, char(128))) << qint64(1000) << constant(0);
    QTest::newRow("8-bit lowest value") << wav(mono8, QByteArray(8000, char(0))) << qint64(1000) << constant(255);
    QTest::newRow("8-bit half scale") << wav(mono8, QByteArray(8000, char(192))) << qint64(1000) << constant(128);

    Format floats = mono16;
    floats.audioFormat = 3;
    floats.bitsPerSample = 32;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    QTest::newRow("float quarter scale") << wav(floats, float32({0.25f, -0.25f}, 800)) << qint64(100) << constant(64);
    // NaN samples count towards the length but not the level: 3 * 800 samples are 150 ms, and the
    // level comes from the quarter scale sample alone, 63.75 rounded to 64.
    QTest::newRow("float NaN ignored") << wav(floats, float32({nan, -0.25f, nan}, 800)) << qint64(150) << constant(64);
    QTest::newRow("float infinity ignored") << wav(floats, float32({inf, -inf}, 800)) << qint64(100) << constant(0);
    // Values beyond 1.0 are held at 255 instead of running past the scale.
    QTest::newRow("float above full scale") << wav(floats, float32({1.5f}, 1600)) << qint64(100) << constant(255);
    QTest::newRow("float negative full scale") << wav(floats, float32({-1.0f}, 1600)) << qint64(100) << constant(255);

    Format int32 = floats;
    int32.audioFormat = 1;
    // The magnitude of this value, 2147483648, does not fit into a qint32, so negating it in 32
    // bits would fail.
    QTest::newRow("32-bit integer minimum") << wav(int32, pcm32({std::numeric_limits<qint32>::min()}, 1600))
                                             << qint64(100) << constant(255);
    QTest::newRow("32-bit integer half") << wav(int32, pcm32({1 << 30}, 1600)) << qint64(100) << constant(128);

    Format stereo = mono16;
    stereo.channels = 2;
    // The louder channel sets the level. An average of the two would give 64 instead of 128.
    QTest::newRow("stereo, sound only on the right") << wav(stereo, pcm16({0, 16384}, 1600)) << qint64(100)
                                                     << constant(128);
    // 32000 samples are 16000 frames and so one second; counting samples instead would give 2000
    // ms.
    QTest::newRow("stereo frames counted by block align") << wav(stereo, pcm16({0, 0}, 16000)) << qint64(1000)
                                                          << constant(0);

    // Window i of 32 x 1024 frames holds amplitude i * 1024: the bars follow the clip in order.
    QByteArray ramp;
    QList<int> rampLevels;
    for (int i = 0; i < 32; ++i) {
        // Two samples 512 times fill one window of 1024 frames. The largest amplitude, 31 * 1024 =
        // 31744, still fits into a qint16.
        ramp += pcm16({qint16(i * 1024), qint16(-i * 1024)}, 512);
        rampLevels.append(int(i * 1024 / 32768.0 * 255 + 0.5));
    }
    QTest::newRow("ramp keeps window order") << wav(mono16, ramp) << qint64(2048) << rampLevels;

    // On long clips a window reads only its first 1024 frames.
    QByteArray lateSound;
    for (int i = 0; i < 32; ++i)
        lateSound += pcm16({0}, 1024) + pcm16({30000}, 1024);
    // Were the windows read in full, the 30000 in each second half would give 233 instead of 0.
    // The 65536 frames last 4096 ms.
    QTest::newRow("only the start of each window is read") << wav(mono16, lateSound) << qint64(4096) << constant(0);

    // Ten frames of falling loudness: every window starts within them and reads to the end.
    QList<qint16> falling;
    for (int k = 0; k < 10; ++k)
        falling.append(qint16((10 - k) * 3000));
    QList<int> fallingLevels;
    // Window i starts at frame i * 10 / 32 in whole numbers. As loudness falls, that first frame
    // is the loudest one: window 0 gives 30000 and level 233, window 4 starts at frame 1 with
    // 27000 and gives 210.
    for (int i = 0; i < 32; ++i)
        fallingLevels.append(int((10 - i * 10 / 32) * 3000 / 32768.0 * 255 + 0.5));
    // Ten frames last 0.625 ms, which is cut to 0: a length of zero is still a valid summary.
    QTest::newRow("ten frames, overlapping windows") << wav(mono16, pcm16(falling)) << qint64(0) << fallingLevels;

    // A recording cut short: the header promises 2 s, the file holds 0.1 s.
    QTest::newRow("data size beyond the file") << wavHeader(mono16, 64000) + pcm16({8192}, 1600) << qint64(100)
                                               << constant(64);
    // Bytes after the declared data (a trailing chunk) are not audio.
    QTest::newRow("trailing bytes after the data")
        << wavHeader(mono16, 3200) + QByteArray(3200, '\0') + "LIST" + pcm16({32000}, 4000) << qint64(100)
        << constant(0);
    // 3201 bytes hold 1600 whole frames of 2 bytes; the loud byte left over must affect neither
    // length nor level.
    QTest::newRow("half a frame at the end ignored")
        << wavHeader(mono16, 3201) + pcm16({0}, 1600) + QByteArray(1, '\x7f') << qint64(100) << constant(0);
}

void VoiceSummaryTest::summary()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, durationMs);
    QFETCH(QList<int>, waveform);

    const QJsonObject summary = analyze(file);
    // QJsonObject returns its keys sorted, so this also rules out extra ones.
    QCOMPARE(summary.keys(), QStringList({"durationMs", "waveform"}));
    // toInteger() gives 0 for a value that is not a number, which would look right in the
    // ten-frame row without this check.
    QVERIFY(summary.value("durationMs").isDouble());
    QCOMPARE(summary.value("durationMs").toInteger(), durationMs);
    QCOMPARE(waveformOf(summary), waveform);
}

void VoiceSummaryTest::sineTone()
{
    // One second of a 440 Hz tone at 80 % of full scale, written to a real file.
    QList<qint16> tone;
    for (int n = 0; n < 16000; ++n)
        tone.append(qint16(std::lround(0.8 * 32767 * std::sin(2 * std::numbers::pi * 440 * n / 16000.0))));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("tone.wav"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(wav(Format(), pcm16(tone)));
    // Closing writes out what is still buffered, and the file can then be reopened for reading
    // only.
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));

    const QJsonObject summary = analyzeVoiceClip(&file);
    QCOMPARE(summary.value("durationMs").toInteger(), qint64(1000));
    const QList<int> bars = waveformOf(summary);
    QCOMPARE(bars.size(), 32);
    // A peak of 80 % gives 204. The range leaves room for samples that miss the crest, yet
    // excludes an effective value, which would be near 144.
    for (int bar : bars)
        QVERIFY2(bar >= 200 && bar <= 204, qPrintable(QString::number(bar)));
}

void VoiceSummaryTest::refused_data()
{
    QTest::addColumn<QByteArray>("file");

    const Format mono16;
    const QByteArray samples = pcm16({1000}, 1600);
    const QByteArray good = wav(mono16, samples);
    // Replaces bytes by equally many others, so the later fields keep their offsets and just the
    // named one is wrong.
    auto patched = [&good](int offset, const QByteArray &bytes) {
        QByteArray file = good;
        file.replace(offset, bytes.size(), bytes);
        return file;
    };
    auto withFormat = [&samples](quint16 audioFormat, quint16 bits) {
        Format format;
        format.audioFormat = audioFormat;
        format.bitsPerSample = bits;
        return wav(format, samples);
    };

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("43 bytes") << good.left(43);
    // The header still promises 3200 bytes, but none follow.
    QTest::newRow("header only") << good.left(44);
    QTest::newRow("RIFX byte order") << patched(0, "RIFX");
    QTest::newRow("not WAVE") << patched(8, "AVI ");
    QTest::newRow("format chunk id") << patched(12, "fmtx");
    QTest::newRow("ADPCM") << withFormat(2, 16);
    QTest::newRow("extensible format") << withFormat(0xFFFE, 16);
    QTest::newRow("24-bit") << withFormat(1, 24);
    QTest::newRow("12-bit") << withFormat(1, 12);
    QTest::newRow("no bits") << withFormat(1, 0);
    QTest::newRow("sample rate 0") << patched(24, QByteArray(4, '\0'));
    QTest::newRow("block align 0") << wavHeader(mono16, quint32(samples.size()), 0) + samples;
    // The samples are present, so it is the declared size of 0 that must cause the refusal.
    QTest::newRow("data size 0") << wavHeader(mono16, 0) + samples;
    QTest::newRow("less than one frame") << wavHeader(mono16, 1) + samples;
    // The data chunk is expected right at offset 36; other chunks before it are not skipped.
    QTest::newRow("list chunk before data") << patched(36, "LIST");

    // A 18-byte format chunk moves the data chunk id to offset 38.
    QByteArray extended = good.left(16);
    putLittleEndian<quint32>(extended, 18);
    // Keeps the 16 format bytes, adds two zero bytes and moves the rest along, so the clip is
    // refused although its format is a supported one.
    extended += good.mid(20, 16) + QByteArray(2, '\0') + good.mid(36);
    QTest::newRow("longer format chunk") << extended;
}

void VoiceSummaryTest::refused()
{
    QFETCH(QByteArray, file);
    QVERIFY(analyze(file).isEmpty());
}

void VoiceSummaryTest::durationLimit_data()
{
    QTest::addColumn<qint64>("frames");
    QTest::addColumn<qint64>("durationMs");
    QTest::newRow("301 s") << qint64(301 * 16000) << qint64(301000);
    // One more frame is 0.0625 ms, which is cut away before the limit is applied. Sixteen frames
    // are a full millisecond, giving 301001, and that is refused.
    QTest::newRow("301 s and one frame") << qint64(301 * 16000 + 1) << qint64(301000);
    QTest::newRow("301 s and one millisecond") << qint64(301 * 16000 + 16) << qint64(-1);
    QTest::newRow("302 s") << qint64(302 * 16000) << qint64(-1);
}

void VoiceSummaryTest::durationLimit()
{
    QFETCH(qint64, frames);
    QFETCH(qint64, durationMs);

    // A sparse file keeps the long clips cheap to build.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("long.wav"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(wavHeader(Format(), quint32(frames * 2))), qint64(44));
    // Growing the file fills it with zero bytes, which are silence in 16-bit samples, hence the
    // expected levels of 0.
    QVERIFY(file.resize(44 + frames * 2));

    const QJsonObject summary = analyzeVoiceClip(&file);
    // A duration of -1 marks the rows that must be refused.
    if (durationMs < 0) {
        QVERIFY(summary.isEmpty());
    } else {
        QCOMPARE(summary.value("durationMs").toInteger(), durationMs);
        QCOMPARE(waveformOf(summary), constant(0));
    }
}

void VoiceSummaryTest::nullDevice()
{
    QVERIFY(analyzeVoiceClip(nullptr).isEmpty());
    // A buffer that was never opened must be turned away like a null pointer.
    QBuffer closed;
    QVERIFY(analyzeVoiceClip(&closed).isEmpty());
}

QTEST_GUILESS_MAIN(VoiceSummaryTest)
#include "tst_voicesummary.moc"
