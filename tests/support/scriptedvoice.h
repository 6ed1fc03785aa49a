#pragma once

// A stand-in for the microphone: the recorder captures the frames a test
// hands it, for as long as the test says, and the test can break the capture.

#include "conversation_view/voiceinput.h"

#include <QIODevice>
#include <QPointer>

#include <memory>

struct VoiceScript;

class ScriptedSource : public VoiceSource {
public:
    ScriptedSource(std::shared_ptr<VoiceScript> script, const QAudioFormat& format, QObject* parent);

    void start(QIODevice* sink) override;
    void stop() override { emit stateChanged(QAudio::StoppedState); }
    QAudioFormat format() const override { return chosen; }
    qint64 processedUSecs() const override;
    QAudio::Error error() const override { return broken; }

    // Reports a stop of its own without any error.
    void stopQuietly() { emit stateChanged(QAudio::StoppedState); }
    // The device went away in the middle of a capture.
    void breakOff()
    {
        broken = QAudio::IOError;
        emit stateChanged(QAudio::StoppedState);
    }

private:
    std::shared_ptr<VoiceScript> script;
    QAudioFormat chosen;
    QAudio::Error broken = QAudio::NoError;
};

struct VoiceScript {
    bool present = true;
    bool takes16kMono = true;
    QAudioFormat preferred;
    // Written into the recording as soon as a capture starts.
    QByteArray frames;
    // What the source reports as captured so far; -1 for the length of the frames.
    qint64 processed = -1;
    QPointer<ScriptedSource> running;
    int started = 0;
};

inline ScriptedSource::ScriptedSource(std::shared_ptr<VoiceScript> script, const QAudioFormat& format, QObject* parent)
    : VoiceSource(parent)
    , script(std::move(script))
    , chosen(format)
{
}

inline void ScriptedSource::start(QIODevice* sink)
{
    script->running = this;
    ++script->started;
    sink->write(script->frames);
    emit stateChanged(QAudio::ActiveState);
}

inline qint64 ScriptedSource::processedUSecs() const
{
    return script->processed >= 0 ? script->processed : chosen.durationForBytes(qint32(script->frames.size()));
}

class ScriptedInput : public VoiceInput {
public:
    explicit ScriptedInput(std::shared_ptr<VoiceScript> script)
        : script(std::move(script))
    {
    }
    bool exists() const override { return script->present; }
    bool isFormatSupported(const QAudioFormat& format) const override
    {
        return script->takes16kMono && format.sampleRate() == 16000 && format.channelCount() == 1
            && format.sampleFormat() == QAudioFormat::Int16;
    }
    QAudioFormat preferredFormat() const override { return script->preferred; }
    VoiceSource* createSource(const QAudioFormat& format, QObject* parent) override
    {
        return new ScriptedSource(script, format, parent);
    }

private:
    std::shared_ptr<VoiceScript> script;
};

// Every recording from now on reads this script.
inline std::shared_ptr<VoiceScript> scriptMicrophone()
{
    auto script = std::make_shared<VoiceScript>();
    VoiceInput::setFactory([script] { return std::make_unique<ScriptedInput>(script); });
    return script;
}

inline QAudioFormat audioFormat(int rate, int channels, QAudioFormat::SampleFormat sample)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(sample);
    return format;
}
