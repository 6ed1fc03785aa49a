#pragma once

// Sound and video playback, microphone capture and the list of recording
// containers come from a module loaded on first use, so that starting the
// program does not load the media libraries. Only value types cross the
// boundary: the module's objects are QObjects of the media library itself,
// whose metaobjects exist once.

#include <QAudio>
#include <QAudioFormat>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QImage;
class QIODevice;
class QObject;
class QUrl;

// One player with an audio output of its own. It is a QObject child of the
// parent it was made for and goes with it; deleting it stops playback.
class MediaPlayback {
public:
    virtual ~MediaPlayback() = default;

    // The player as an object, for object names and as a connection context.
    virtual QObject* object() = 0;
    virtual void setSource(const QUrl& source) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    virtual bool isSeekable() const = 0;
    virtual qint64 duration() const = 0;
    virtual void setPosition(qint64 position) = 0;
    virtual float volume() const = 0;
    virtual void setVolume(float volume) = 0;
    // Decodes pictures too, handing each valid frame to show.
    virtual void showVideo(QObject* context, std::function<void(const QImage&)> show) = 0;

    // Each callback is a connection to context: it ends when context goes.
    virtual void onPlayingChanged(QObject* context, std::function<void(bool playing)> callback) = 0;
    virtual void onPositionChanged(QObject* context, std::function<void(qint64 position)> callback) = 0;
    virtual void onSeekableChanged(QObject* context, std::function<void(bool seekable)> callback) = 0;
    virtual void onEndOfMedia(QObject* context, std::function<void()> callback) = 0;
    virtual void onError(QObject* context, std::function<void(const QString& text)> callback) = 0;
};

// One running microphone capture, a QObject child of the parent it was made for.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    virtual void start(QIODevice* sink) = 0;
    virtual void stop() = 0;
    virtual QAudioFormat format() const = 0;
    virtual qint64 processedUSecs() const = 0;
    virtual QAudio::Error error() const = 0;
    virtual void onStateChanged(QObject* context, std::function<void(QAudio::State state)> callback) = 0;
};

// The input device that was the default one when it was asked for.
class AudioInputDevice {
public:
    virtual ~AudioInputDevice() = default;

    virtual bool exists() const = 0;
    virtual bool isFormatSupported(const QAudioFormat& format) const = 0;
    virtual QAudioFormat preferredFormat() const = 0;
    virtual AudioCapture* createCapture(const QAudioFormat& format, QObject* parent) = 0;
};

class MediaBackend {
public:
    virtual ~MediaBackend() = default;

    virtual MediaPlayback* createPlayer(QObject* parent) = 0;
    virtual bool hasAudioOutput() const = 0;
    virtual std::unique_ptr<AudioInputDevice> defaultAudioInput() = 0;
    // Names of the containers the media library can record into.
    virtual QStringList recordingContainers() const = 0;
};

// The backend, loaded from the module on first use and kept loaded; null when
// the module cannot be loaded, with the reason in mediaBackendError().
MediaBackend* mediaBackend();
QString mediaBackendError();
// The folder the module is loaded from instead of the usual ones ("modules"
// beside the program's own folder, then this build's own); empty for those.
// Only a backend not loaded yet is looked for there.
void setMediaModuleDirectory(const QString& directory);

// The module's one exported function, extern "C": velmorCreateMediaBackend.
using MediaBackendFactory = MediaBackend* (*)();
