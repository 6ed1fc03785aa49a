// The media backend on Qt Multimedia, built as the module the program loads
// on first use. It links no library of ours.

#include "conversation_view/mediabackend.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QAudioSource>
#include <QFile>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <memory>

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

    ~Player() override
    {
        // Read through a device, the source's decoder stays until the library's player
        // is gone, and its last pads then reach that player as it is destroyed: the
        // source goes first, while the player still exists.
        if (file)
            QMediaPlayer::setSource(QUrl());
    }

    QObject* object() override { return this; }
    // A local file reaches the library through a device of the player's own, read on
    // this thread, so that no byte of it arrives before setSource() has returned. Handed
    // the path, the library's own thread reads at once, and a stream that opens while
    // setSource() still resets the pipeline waits for a lock that setSource() holds
    // while it waits for that thread: the program stops for good.
    void setSource(const QUrl& source) override
    {
        // The device the library read until now goes once it has the new source.
        const std::unique_ptr<QFile> previous(file);
        file = nullptr;
        if (source.isLocalFile()) {
            auto* opened = new QFile(source.toLocalFile(), this);
            if (opened->open(QIODevice::ReadOnly)) {
                file = opened;
                setSourceDevice(file, source);
                return;
            }
            // A file that cannot be opened goes by its name: the library says why.
            delete opened;
        }
        QMediaPlayer::setSource(source);
    }
    void play() override { QMediaPlayer::play(); }
    void pause() override { QMediaPlayer::pause(); }
    void stop() override { QMediaPlayer::stop(); }
    bool isPlaying() const override { return playbackState() == QMediaPlayer::PlayingState; }
    // Read through a device, a file counts as seekable from the start; a seek while the
    // streams still open meets the same lock as above, so the position waits for them.
    bool isSeekable() const override { return QMediaPlayer::isSeekable() && opened(); }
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
        const auto tell = [this, callback = std::move(callback)] { callback(isSeekable()); };
        connect(this, &QMediaPlayer::seekableChanged, context, tell);
        connect(this, &QMediaPlayer::mediaStatusChanged, context, tell);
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

private:
    // The streams of the source are open: no more of them can appear.
    bool opened() const
    {
        const MediaStatus status = mediaStatus();
        return status != NoMedia && status != LoadingMedia && status != InvalidMedia;
    }

    QFile* file = nullptr;  // a child: the device of the current source, when it is a local file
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
