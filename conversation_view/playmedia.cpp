/*
 * Builds one modal player dialog for video, voice and other audio; the short functions at the end
 * only choose its flags. The player comes from a backend that may be absent, in which case the
 * dialog still opens but shows the reason and a disabled play button. Control runs both ways: the
 * player's callbacks update the status, slider and button, and the widgets call back into the
 * player. Playback is started from the dialog's event loop, and afterwards the player is stopped
 * and deleted ahead of the dialog.
 */
#include "conversation_view/playmedia.h"

#include "conversation_view/mediabackend.h"
#include "kit/question.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace {

// The slider counts in fixed steps and not in milliseconds, so its range suits any duration. In a
// clip of 60 seconds one step is 6 ms.
constexpr int positionSteps = 10000;

// The button shows what a click will do, not what is happening: pause while playing, play
// otherwise.
void showPlaying(QDialog* dialog, QPushButton* button, bool playing)
{
    button->setIcon(dialog->style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    button->setText(playing ? QObject::tr("暂停") : QObject::tr("播放"));
}

} // namespace

// The voice flag affects nothing but the window title, and there only when video is false.
void playMedia(QWidget* parent, const QString& path, DialogHook hook, bool video, bool voice)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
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
    // Playback starts without a click, so the button begins in its playing state.
    showPlaying(&dialog, playPause, true);

    // A child of the dialog, deleted first, below; none when the media module is missing.
    MediaBackend* backend = mediaBackend();
    MediaPlayback* player = backend ? backend->createPlayer(&dialog) : nullptr;

    if (video) {
        auto* frame = new QLabel(&dialog);
        frame->setObjectName(QStringLiteral("mediaVideoFrame"));
        frame->setAlignment(Qt::AlignCenter);
        frame->setStyleSheet(QStringLiteral("background: black;"));
        frame->setMinimumSize(160, 90);
        // The label's width hint follows its pixmap. Ignoring it, with a small minimum size, keeps
        // the last frame from dictating how narrow the window can be.
        frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
        layout->insertWidget(0, frame, 1);
        dialog.resize(800, 560);
        if (player)
            player->showVideo(frame, [frame](const QImage& image) {
                // Each image is fitted to the label's present size, so a resize shows with the
                // next frame. A 1920 × 1080 image in an 800 × 500 label becomes 800 × 450.
                frame->setPixmap(QPixmap::fromImage(
                    image.scaled(frame->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            });
    }
    layout->addWidget(status);

    auto* position = new QSlider(Qt::Horizontal, &dialog);
    position->setObjectName(QStringLiteral("mediaPosition"));
    position->setRange(0, positionSteps);
    position->setAccessibleName(QObject::tr("播放进度"));
    // Stays off until the player reports that the media can be sought in.
    position->setEnabled(false);
    layout->addWidget(position);
    if (player) {
        player->onSeekableChanged(position, [position](bool seekable) { position->setEnabled(seekable); });
        // Reacts to value changes of any origin, so keys and clicks seek as well as dragging. Step
        // 2500 of a 60000 ms clip seeks to 2500 × 60000 / 10000 = 15000 ms.
        QObject::connect(position, &QSlider::valueChanged, player->object(), [player](int value) {
            if (player->isSeekable())
                player->setPosition(value * player->duration() / positionSteps);
        });
        player->onPositionChanged(position, [player, position, status](qint64 at) {
            const qint64 duration = player->duration();
            // The slider stays where the user holds it.
            if (!position->isSliderDown() && duration > 0) {
                // Without the blocker, setValue would trigger the seek above, and each position
                // report would throw the player back to a rounded position. The duration test
                // before it also prevents a division by zero.
                const QSignalBlocker quiet(position);
                position->setValue(int(at * positionSteps / duration));
            }
            status->setText(QObject::tr("已播放 %1 / %2 秒")
                                .arg(at / 1000.0, 0, 'f', 1)
                                .arg(duration / 1000.0, 0, 'f', 1));
        });
    }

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
    // The player's volume is a fraction while the slider counts to 100. Rounding matters because a
    // value like 0.29 has no exact binary form and could be cut to 28. The value is set before the
    // connection below, so it is not sent back to the player.
    volume->setValue(player ? int(std::lround(player->volume() * 100)) : 100);
    if (player)
        QObject::connect(volume, &QSlider::valueChanged, player->object(),
                         [player](int value) { player->setVolume(value / 100.0f); });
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

    // Serves both player errors and a missing backend. The dialog stays open so that the message
    // can be read.
    const auto cannotPlay = [status, playPause](const QString& text) {
        status->setText(QObject::tr("此设备无法播放该文件。可返回聊天另存原件，再使用其他播放器打开。%1").arg(text));
        playPause->setEnabled(false);
    };
    if (player) {
        player->onEndOfMedia(status, [status] { status->setText(QObject::tr("播放完毕")); });
        player->onError(status, cannotPlay);
        // The button follows the state the player reports, so it also changes when playback stops
        // without a click.
        player->onPlayingChanged(playPause,
                                 [&dialog, playPause](bool playing) { showPlaying(&dialog, playPause, playing); });
        // With the player's object as context, the connection ends when the player is deleted and
        // no click can reach a dead pointer.
        QObject::connect(playPause, &QPushButton::clicked, player->object(), [player] {
            if (player->isPlaying())
                player->pause();
            else
                player->play();
        });
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (!player) {
        // A missing audio output only rules out clips that are nothing but sound; a video is still
        // played for its pictures.
        cannotPlay(mediaBackendError());
    } else if (!video && !backend->hasAudioOutput()) {
        status->setText(QObject::tr("没有可用的音频输出设备。"));
        playPause->setEnabled(false);
    } else {
        // Playback starts once the dialog is on screen.
        QTimer::singleShot(0, &dialog, [player, path] {
            player->setSource(QUrl::fromLocalFile(path));
            player->play();
        });
    }

    held.exec();
    // A dialog gone with its window took the player along.
    if (held && player) {
        // Deleting the player here also removes it from the dialog's children, so it is not
        // deleted twice, and its callbacks end while the widgets they use still exist.
        player->stop();
        delete player;
    }
}

void playVoiceClip(QWidget* parent, const QString& path, DialogHook hook)
{
    playMedia(parent, path, std::move(hook), false, true);
}

// Differs from a voice clip only in the window title.
void playAudio(QWidget* parent, const QString& path, DialogHook hook)
{
    playMedia(parent, path, std::move(hook), false, false);
}

void playVideo(QWidget* parent, const QString& path, DialogHook hook)
{
    playMedia(parent, path, std::move(hook), true, true);
}
