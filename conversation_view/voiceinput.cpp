#include "conversation_view/voiceinput.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QMediaDevices>

namespace {

class MicrophoneSource : public VoiceSource {
public:
    MicrophoneSource(const QAudioDevice& device, const QAudioFormat& format, QObject* parent)
        : VoiceSource(parent)
        , audio(new QAudioSource(device, format, this))
    {
        connect(audio, &QAudioSource::stateChanged, this, &VoiceSource::stateChanged);
    }

    void start(QIODevice* sink) override { audio->start(sink); }
    void stop() override { audio->stop(); }
    QAudioFormat format() const override { return audio->format(); }
    qint64 processedUSecs() const override { return audio->processedUSecs(); }
    QAudio::Error error() const override { return audio->error(); }

private:
    QAudioSource* audio;
};

class Microphone : public VoiceInput {
public:
    Microphone()
        : device(QMediaDevices::defaultAudioInput())
    {
    }

    bool exists() const override { return !device.isNull(); }
    bool isFormatSupported(const QAudioFormat& format) const override { return device.isFormatSupported(format); }
    QAudioFormat preferredFormat() const override { return device.preferredFormat(); }
    VoiceSource* createSource(const QAudioFormat& format, QObject* parent) override
    {
        return new MicrophoneSource(device, format, parent);
    }

private:
    QAudioDevice device;
};

VoiceInput::Factory& factory()
{
    static VoiceInput::Factory installed;
    return installed;
}

} // namespace

VoiceSource::~VoiceSource() = default;

VoiceInput::~VoiceInput() = default;

std::unique_ptr<VoiceInput> VoiceInput::current()
{
    if (factory())
        return factory()();
    return std::make_unique<Microphone>();
}

void VoiceInput::setFactory(Factory replacement)
{
    factory() = std::move(replacement);
}
