#pragma once

#include <QAudio>
#include <QAudioFormat>
#include <QObject>

#include <functional>
#include <memory>

class QIODevice;

// One running capture: writes raw frames into the device it was started on.
class VoiceSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~VoiceSource() override;

    virtual void start(QIODevice* sink) = 0;
    virtual void stop() = 0;
    virtual QAudioFormat format() const = 0;
    // Microseconds of audio delivered since start.
    virtual qint64 processedUSecs() const = 0;
    virtual QAudio::Error error() const = 0;

signals:
    void stateChanged(QAudio::State state);
};

// The input device the recorder captures from: the default microphone, unless
// another input was put in its place.
class VoiceInput {
public:
    virtual ~VoiceInput();

    // False when there is no device to record from.
    virtual bool exists() const = 0;
    virtual bool isFormatSupported(const QAudioFormat& format) const = 0;
    virtual QAudioFormat preferredFormat() const = 0;
    // A source for this format, owned by parent.
    virtual VoiceSource* createSource(const QAudioFormat& format, QObject* parent) = 0;

    using Factory = std::function<std::unique_ptr<VoiceInput>()>;
    // The input a recording starts from now; null when the media module cannot be loaded.
    static std::unique_ptr<VoiceInput> current();
    // Replaces the default microphone; an empty factory puts it back.
    static void setFactory(Factory factory);
};
