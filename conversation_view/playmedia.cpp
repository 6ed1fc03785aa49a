#include "conversation_view/playmedia.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <cmath>

namespace {

constexpr int positionSteps = 10000;

void showPlaying(QDialog* dialog, QPushButton* button, bool playing)
{
    button->setIcon(dialog->style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    button->setText(playing ? QObject::tr("暂停") : QObject::tr("播放"));
}

} // namespace

void playMedia(QWidget* parent, const QString& path, DialogHook hook, bool video, bool voice)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(video ? QObject::tr("播放视频") : voice ? QObject::tr("播放语音") : QObject::tr("播放音频"));
    if (hook)
        hook(&dialog);
    auto* layout = new QVBoxLayout(&dialog);

    auto* status = new QLabel(video ? QObject::tr("正在读取视频…") : QObject::tr("正在读取语音…"), &dialog);
    status->setObjectName(QStringLiteral("voicePlayStatus"));
    status->setTextFormat(Qt::PlainText);
    auto* playPause = new QPushButton(&dialog);
    playPause->setObjectName(QStringLiteral("voicePlayPause"));
    playPause->setFlat(true);
    playPause->setMinimumHeight(40);
    showPlaying(&dialog, playPause, true);

    // Children of the dialog; the player is deleted first, below.
    auto* output = new QAudioOutput(&dialog);
    auto* sink = new QVideoSink(&dialog);
    auto* player = new QMediaPlayer(&dialog);
    player->setAudioOutput(output);

    if (video) {
        auto* frame = new QLabel(&dialog);
        frame->setObjectName(QStringLiteral("mediaVideoFrame"));
        frame->setAlignment(Qt::AlignCenter);
        frame->setStyleSheet(QStringLiteral("background: black;"));
        frame->setMinimumSize(160, 90);
        frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
        layout->insertWidget(0, frame, 1);
        dialog.resize(800, 560);
        player->setVideoSink(sink);
        QObject::connect(sink, &QVideoSink::videoFrameChanged, frame, [frame](const QVideoFrame& videoFrame) {
            if (!videoFrame.isValid())
                return;
            const QImage image = videoFrame.toImage();
            if (!image.isNull())
                frame->setPixmap(QPixmap::fromImage(
                    image.scaled(frame->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        });
    }
    layout->addWidget(status);

    auto* position = new QSlider(Qt::Horizontal, &dialog);
    position->setObjectName(QStringLiteral("mediaPosition"));
    position->setRange(0, positionSteps);
    position->setAccessibleName(QObject::tr("播放进度"));
    position->setEnabled(false);
    layout->addWidget(position);
    QObject::connect(player, &QMediaPlayer::seekableChanged, position, &QSlider::setEnabled);
    QObject::connect(position, &QSlider::valueChanged, player, [player](int value) {
        if (player->isSeekable())
            player->setPosition(value * player->duration() / positionSteps);
    });
    QObject::connect(player, &QMediaPlayer::positionChanged, position, [player, position, status](qint64 at) {
        const qint64 duration = player->duration();
        // The slider stays where the user holds it.
        if (!position->isSliderDown() && duration > 0) {
            const QSignalBlocker quiet(position);
            position->setValue(int(at * positionSteps / duration));
        }
        status->setText(QObject::tr("已播放 %1 / %2 秒")
                            .arg(at / 1000.0, 0, 'f', 1)
                            .arg(duration / 1000.0, 0, 'f', 1));
    });

    auto* controls = new QHBoxLayout;
    controls->addWidget(playPause);
    controls->addStretch();
    auto* volumeLabel = new QLabel(QObject::tr("音量"), &dialog);
    controls->addWidget(volumeLabel);
    auto* volume = new QSlider(Qt::Horizontal, &dialog);
    volume->setObjectName(QStringLiteral("mediaVolume"));
    volume->setRange(0, 100);
    volume->setMaximumWidth(120);
    volume->setAccessibleName(volumeLabel->text());
    volume->setValue(int(std::lround(output->volume() * 100)));
    QObject::connect(volume, &QSlider::valueChanged, output, [output](int value) { output->setVolume(value / 100.0f); });
    controls->addWidget(volume);
    if (video) {
        auto* fullScreen = new QPushButton(QObject::tr("全屏"), &dialog);
        fullScreen->setObjectName(QStringLiteral("videoFullscreen"));
        QObject::connect(fullScreen, &QPushButton::clicked, &dialog, [&dialog, fullScreen] {
            if (dialog.isFullScreen()) {
                dialog.showNormal();
                fullScreen->setText(QObject::tr("全屏"));
            } else {
                dialog.showFullScreen();
                fullScreen->setText(QObject::tr("退出全屏"));
            }
        });
        controls->addWidget(fullScreen);
    }
    layout->addLayout(controls);

    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, status, [status](QMediaPlayer::MediaStatus state) {
        if (state == QMediaPlayer::EndOfMedia)
            status->setText(QObject::tr("播放完毕"));
    });
    QObject::connect(player, &QMediaPlayer::errorOccurred, status,
                     [status, playPause](QMediaPlayer::Error, const QString& text) {
                         status->setText(QObject::tr("此设备无法播放该文件。可返回聊天另存原件，再使用其他播放器打开。%1")
                                             .arg(text));
                         playPause->setEnabled(false);
                     });
    QObject::connect(player, &QMediaPlayer::playbackStateChanged, playPause,
                     [&dialog, playPause](QMediaPlayer::PlaybackState state) {
                         showPlaying(&dialog, playPause, state == QMediaPlayer::PlayingState);
                     });
    QObject::connect(playPause, &QPushButton::clicked, player, [player] {
        if (player->playbackState() == QMediaPlayer::PlayingState)
            player->pause();
        else
            player->play();
    });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (!video && QMediaDevices::defaultAudioOutput().isNull()) {
        status->setText(QObject::tr("没有可用的音频输出设备。"));
        playPause->setEnabled(false);
    } else {
        // Playback starts once the dialog is on screen.
        QTimer::singleShot(0, &dialog, [player, path] {
            player->setSource(QUrl::fromLocalFile(path));
            player->play();
        });
    }

    dialog.exec();
    player->stop();
    delete player;
}

void playVoiceClip(QWidget* parent, const QString& path, DialogHook hook)
{
    playMedia(parent, path, std::move(hook), false, true);
}

void playAudio(QWidget* parent, const QString& path, DialogHook hook)
{
    playMedia(parent, path, std::move(hook), false, false);
}

void playVideo(QWidget* parent, const QString& path, DialogHook hook)
{
    playMedia(parent, path, std::move(hook), true, true);
}
