// The media backend on Qt Multimedia, built as the module the program loads
// on first use. It links no library of ours.

#include "conversation_view/mediabackend.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QAudioSource>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

namespace {

// The player object is the QMediaPlayer itself, so that it sits in the object
// tree where the caller put it.
class Player : public QMediaPlayer, public MediaPlayback {
public:
    explicit Player(QObject* parent)
        : QMediaPlayer(parent)
    {
        setAudioOutput(new QAudioOutput(this));
    }

    QObject* object() override { return this; }
    void setSource(const QUrl& source) override { QMediaPlayer::setSource(source); }
    void play() override { QMediaPlayer::play(); }
    void pause() override { QMediaPlayer::pause(); }
    void stop() override { QMediaPlayer::stop(); }
    bool isPlaying() const override { return playbackState() == QMediaPlayer::PlayingState; }
    bool isSeekable() const override { return QMediaPlayer::isSeekable(); }
    qint64 duration() const override { return QMediaPlayer::duration(); }
    void setPosition(qint64 position) override { QMediaPlayer::setPosition(position); }
    float volume() const override { return audioOutput()->volume(); }
    void setVolume(float volume) override { audioOutput()->setVolume(volume); }

    void showVideo(QObject* context, std::function<void(const QImage&)> show) override
    {
        auto* sink = new QVideoSink(this);
        setVideoSink(sink);
        connect(sink, &QVideoSink::videoFrameChanged, context, [show = std::move(show)](const QVideoFrame& frame) {
            if (!frame.isValid())
                return;
            const QImage image = frame.toImage();
            if (!image.isNull())
                show(image);
        });
    }

    void onPlayingChanged(QObject* context, std::function<void(bool)> callback) override
    {
        connect(this, &QMediaPlayer::playbackStateChanged, context,
                [callback = std::move(callback)](QMediaPlayer::PlaybackState state) {
                    callback(state == QMediaPlayer::PlayingState);
                });
    }
    void onPositionChanged(QObject* context, std::function<void(qint64)> callback) override
    {
        connect(this, &QMediaPlayer::positionChanged, context, std::move(callback));
    }
    void onSeekableChanged(QObject* context, std::function<void(bool)> callback) override
    {
        connect(this, &QMediaPlayer::seekableChanged, context, std::move(callback));
    }
    void onEndOfMedia(QObject* context, std::function<void()> callback) override
    {
        connect(this, &QMediaPlayer::mediaStatusChanged, context,
                [callback = std::move(callback)](QMediaPlayer::MediaStatus status) {
                    if (status == QMediaPlayer::EndOfMedia)
                        callback();
                });
    }
    void onError(QObject* context, std::function<void(const QString&)> callback) override
    {
        connect(this, &QMediaPlayer::errorOccurred, context,
                [callback = std::move(callback)](QMediaPlayer::Error, const QString& text) { callback(text); });
    }
};

class Capture : public QAudioSource, public AudioCapture {
public:
    Capture(const QAudioDevice& device, const QAudioFormat& format, QObject* parent)
        : QAudioSource(device, format, parent)
    {
    }

    void start(QIODevice* sink) override { QAudioSource::start(sink); }
    void stop() override { QAudioSource::stop(); }
    QAudioFormat format() const override { return QAudioSource::format(); }
    qint64 processedUSecs() const override { return QAudioSource::processedUSecs(); }
    QAudio::Error error() const override { return QAudioSource::error(); }
    void onStateChanged(QObject* context, std::function<void(QAudio::State)> callback) override
    {
        connect(this, &QAudioSource::stateChanged, context, std::move(callback));
    }
};

class InputDevice : public AudioInputDevice {
public:
    InputDevice()
        : device(QMediaDevices::defaultAudioInput())
    {
    }

    bool exists() const override { return !device.isNull(); }
    bool isFormatSupported(const QAudioFormat& format) const override { return device.isFormatSupported(format); }
    QAudioFormat preferredFormat() const override { return device.preferredFormat(); }
    AudioCapture* createCapture(const QAudioFormat& format, QObject* parent) override
    {
        return new Capture(device, format, parent);
    }

private:
    QAudioDevice device;
};

class QtMediaBackend : public MediaBackend {
public:
    MediaPlayback* createPlayer(QObject* parent) override { return new Player(parent); }
    bool hasAudioOutput() const override { return !QMediaDevices::defaultAudioOutput().isNull(); }
    std::unique_ptr<AudioInputDevice> defaultAudioInput() override { return std::make_unique<InputDevice>(); }
    QStringList recordingContainers() const override
    {
        QStringList names;
        QMediaFormat format;  // unspecified file format: every container the backend can encode
        for (const QMediaFormat::FileFormat container : format.supportedFileFormats(QMediaFormat::Encode))
            names.append(QMediaFormat::fileFormatName(container));
        return names;
    }
};

} // namespace

extern "C" Q_DECL_EXPORT MediaBackend* velmorCreateMediaBackend()
{
    static QtMediaBackend backend;
    return &backend;
}
