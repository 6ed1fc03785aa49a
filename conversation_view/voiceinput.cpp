/*
 * Supplies the input a recording is made from. VoiceInput::current asks the installed factory
 * first and, without one, wraps the media backend's default device in a Microphone. That creates
 * MicrophoneSource objects, which forward their calls to an AudioCapture and pass its state
 * changes on as a signal. The factory is shared by the whole program, so replacing it affects
 * later calls of current but not inputs already handed out.
 */
#include "conversation_view/voiceinput.h"

#include "conversation_view/mediabackend.h"

namespace {

class MicrophoneSource : public VoiceSource {
public:
    MicrophoneSource(AudioInputDevice& device, const QAudioFormat& format, QObject* parent)
        : VoiceSource(parent)
        , audio(device.createCapture(format, this))
    {
        audio->onStateChanged(this, [this](QAudio::State state) { emit stateChanged(state); });
    }

    void start(QIODevice* sink) override { audio->start(sink); }
    void stop() override { audio->stop(); }
    QAudioFormat format() const override { return audio->format(); }
    qint64 processedUSecs() const override { return audio->processedUSecs(); }
    QAudio::Error error() const override { return audio->error(); }

private:
    AudioCapture* audio;
};

class Microphone : public VoiceInput {
public:
    explicit Microphone(std::unique_ptr<AudioInputDevice> device)
        : device(std::move(device))
    {
    }

    bool exists() const override { return device->exists(); }
    bool isFormatSupported(const QAudioFormat& format) const override { return device->isFormatSupported(format); }
    QAudioFormat preferredFormat() const override { return device->preferredFormat(); }
    VoiceSource* createSource(const QAudioFormat& format, QObject* parent) override
    {
        return new MicrophoneSource(*device, format, parent);
    }

private:
    std::unique_ptr<AudioInputDevice> device;
};

VoiceInput::Factory& factory()
{
    // A static inside the function is built on first use, so it is ready even if setFactory is
    // called while other globals are being initialised.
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
    MediaBackend* backend = mediaBackend();
    if (!backend)
        return nullptr;
    return std::make_unique<Microphone>(backend->defaultAudioInput());
}

void VoiceInput::setFactory(Factory replacement)
{
    factory() = std::move(replacement);
}
