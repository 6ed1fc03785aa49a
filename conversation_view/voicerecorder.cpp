/*
 * Records straight into a WAV file and decides whether it may be sent. start reserves room for the
 * header and lets the source write raw frames behind it; finish stops the source, measures the
 * file and writes the real header over the reserve. A non-null source means a recording is
 * running, and the record button, tick and interrupted go by that. Stopping, failing, cancelling
 * and destruction all pass through finish, which also deletes the source.
 */
#include "conversation_view/voicerecorder.h"

#include "conversation_view/mediabackend.h"
#include "conversation_view/voiceinput.h"

#include <QBoxLayout>
#include <QDataStream>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

constexpr int headerBytes = 44;
// Even with the 36 that writeHeader adds, the sum of 2147483682 fits the unsigned 32-bit size
// field.
constexpr qint64 maxDataBytes = 2147483646;
// Five minutes, in microseconds.
constexpr qint64 limitUSecs = 300000000;

bool supportedSampleFormat(QAudioFormat::SampleFormat format)
{
    return format == QAudioFormat::UInt8 || format == QAudioFormat::Int16 || format == QAudioFormat::Int32
        || format == QAudioFormat::Float;
}

// Whole frames only, as the audio library counts them.
qint64 durationUSecs(const QAudioFormat& format, qint64 bytes)
{
    const int frameBytes = format.bytesPerFrame();
    if (frameBytes <= 0 || format.sampleRate() <= 0)
        return 0;
    // Multiplying first keeps fractions of a second. At 16000 Hz, mono, 16 bit, 48001 bytes are
    // 24000 whole frames, which gives 1500000; the odd byte is dropped.
    return 1000000LL * (bytes / frameBytes) / format.sampleRate();
}

bool writeHeader(QFile& file, const QAudioFormat& format, qint64 dataBytes)
{
    const int bytesPerSample = format.bytesPerSample();
    const int channels = format.channelCount();
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // This size counts everything after the first 8 bytes: 36 of the 44 header bytes plus the
    // data, so 32000 data bytes give 32036.
    out << quint32(dataBytes + 36);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16);
    // In WAV, 3 marks floating-point samples and 1 marks integer PCM.
    out << quint16(format.sampleFormat() == QAudioFormat::Float ? 3 : 1);
    out << quint16(channels);
    out << quint32(format.sampleRate());
    out << quint32(bytesPerSample * channels * format.sampleRate());
    out << quint16(bytesPerSample * channels);
    out << quint16(bytesPerSample * 8);
    out.writeRawData("data", 4);
    out << quint32(dataBytes);
    return out.status() == QDataStream::Ok;
}

} // namespace

VoiceRecorder::VoiceRecorder(QWidget* parent)
    : QDialog(parent)
    , temporary(std::make_shared<QTemporaryDir>())
{
    setWindowTitle(tr("语音消息"));
    auto* layout = new QVBoxLayout(this);
    status = new QLabel(tr("麦克风未启用"), this);
    status->setObjectName(QStringLiteral("recordingStatus"));
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    recordButton = buttons->addButton(tr("开始录音"), QDialogButtonBox::ActionRole);
    recordButton->setObjectName(QStringLiteral("recordVoice"));
    sendButton = buttons->addButton(tr("发送录音"), QDialogButtonBox::ActionRole);
    sendButton->setObjectName(QStringLiteral("sendRecording"));
    sendButton->setEnabled(false);
    layout->addWidget(status);
    layout->addWidget(buttons);

    statusTimer.setInterval(150);
    connect(&statusTimer, &QTimer::timeout, this, &VoiceRecorder::tick);
    connect(recordButton, &QPushButton::clicked, this, [this] {
        if (source)
            finish(true);
        else
            start();
    });
    connect(sendButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // finish closes the file before it is removed. The name is empty when no recording ever got as
    // far as opening one.
    connect(this, &QDialog::rejected, this, [this] {
        finish(false);
        if (!file.fileName().isEmpty())
            file.remove();
    });
}

VoiceRecorder::~VoiceRecorder()
{
    finish(false);
    delete source;
}

void VoiceRecorder::start()
{
    sendButton->setEnabled(false);
    const std::unique_ptr<VoiceInput> input = VoiceInput::current();
    if (!input) {
        fail(tr("无法启用录音：%1").arg(mediaBackendError()));
        return;
    }
    if (!input->exists()) {
        fail(tr("未找到麦克风。请连接输入设备后重试。"));
        return;
    }
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    // The device's preferred format is only a fallback, and it has to pass the limits below
    // because the header can describe only these sample types.
    if (!input->isFormatSupported(format))
        format = input->preferredFormat();
    if (format.sampleRate() < 1 || format.sampleRate() > 192000 || format.channelCount() < 1
        || format.channelCount() > 8 || !supportedSampleFormat(format.sampleFormat())) {
        fail(tr("此麦克风的采样格式暂不支持。"));
        return;
    }
    if (!temporary->isValid()) {
        fail(tr("无法创建临时录音目录。"));
        return;
    }
    // A stopped earlier recording is closed already; this starts the same file over.
    file.close();
    file.setFileName(temporary->filePath(QStringLiteral("voice.wav")));
    // Unbuffered, so that a full disk shows at the write that hits it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)
        || file.write(QByteArray(headerBytes, '\0')) != headerBytes) {
        fail(tr("无法写入录音文件。"));
        return;
    }

    delete source;
    source = input->createSource(format, this);
    // Connected before the start, so that an error during start is noticed too.
    connect(source, &VoiceSource::stateChanged, this, &VoiceRecorder::interrupted);
    source->start(&file);

    status->setText(tr("● 麦克风正在录音 · %1 秒").arg(0));
    recordButton->setText(tr("停止录音"));
    statusTimer.start();
}

void VoiceRecorder::tick()
{
    if (!source)
        return;
    const qint64 elapsed = source->processedUSecs();
    status->setText(tr("● 麦克风正在录音 · %1 秒").arg(elapsed / 1000000));
    if (elapsed >= limitUSecs)
        finish(true);
}

void VoiceRecorder::interrupted(QAudio::State state)
{
    // A stop without an error is no interruption.
    if (state != QAudio::StoppedState || !source || source->error() == QAudio::NoError)
        return;
    // fail deletes the source through finish, which must not happen while the source is still
    // emitting this signal. By the time the timer fires the recording may have ended, so source is
    // tested again.
    QTimer::singleShot(0, this, [this] {
        if (source)
            fail(tr("录音中断。请检查麦克风与磁盘空间后重试。"));
    });
}

void VoiceRecorder::finish(bool keep)
{
    statusTimer.stop();
    if (!source) {
        file.close();
        return;
    }
    // The format is read while the source still exists. Disconnecting before stop keeps its state
    // change from reaching interrupted.
    const QAudioFormat format = source->format();
    disconnect(source, nullptr, this, nullptr);
    source->stop();
    delete source;
    source = nullptr;

    // Zero or negative when no audio was written; a file of size 0 gives -44. Such a recording is
    // never valid.
    const qint64 dataBytes = file.size() - headerBytes;
    bool valid = false;
    if (keep && dataBytes >= 1 && dataBytes <= maxDataBytes && file.seek(0)) {
        const bool written = writeHeader(file, format, dataBytes);
        valid = written && file.flush() && file.error() == QFileDevice::NoError;
    }
    file.close();

    recordButton->setText(tr("重新录音"));
    sendButton->setEnabled(valid);
    if (valid) {
        const double seconds = double(durationUSecs(format, dataBytes)) / 1000000.0;
        status->setText(tr("麦克风已关闭 · %1 秒").arg(QString::number(seconds, 'f', 1)));
    } else {
        status->setText(tr("未保存有效录音。"));
    }
}

void VoiceRecorder::fail(const QString& message)
{
    // finish sets a status text of its own, so the message has to be set after it.
    finish(false);
    sendButton->setEnabled(false);
    status->setText(message);
}
