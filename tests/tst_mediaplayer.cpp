// The media player dialog: what each kind shows, playback that starts from
// the event loop, the status and position slider of a generated WAV, what the
// program sends (a voice clip, a video with sound), the volume, errors, and the
// path of a machine without an audio output device.

#include "conversation_view/playmedia.h"
#include "support/mediafiles.h"
#include "support/windowtesting.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

namespace {

using mediafiles::actThenClose;
using mediafiles::writeFile;

enum class Kind { Video, Voice, Audio };

void play(Kind kind, const QString& path, const DialogHook& hook)
{
    switch (kind) {
    case Kind::Video:
        playVideo(nullptr, path, hook);
        break;
    case Kind::Voice:
        playVoiceClip(nullptr, path, hook);
        break;
    case Kind::Audio:
        playAudio(nullptr, path, hook);
        break;
    }
}

bool hasOutputDevice()
{
    return !QMediaDevices::defaultAudioOutput().isNull();
}

QString statusOf(QWidget* dialog)
{
    return named<QLabel>(dialog, "voicePlayStatus")->text();
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class MediaPlayerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    QString shortTone;
    QString longTone;

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        isolateSettings(folder.filePath("settings"));
        shortTone = folder.filePath("short.wav");
        longTone = folder.filePath("long.wav");
        QVERIFY(writeFile(shortTone, mediafiles::toneWav(1000)));
        QVERIFY(writeFile(longTone, mediafiles::toneWav(12340)));
    }

    void layoutByKind_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("video");
        QTest::newRow("video") << Kind::Video << "播放视频" << true;
        QTest::newRow("voice") << Kind::Voice << "播放语音" << false;
        QTest::newRow("audio") << Kind::Audio << "播放音频" << false;
    }

    // Only video has the black picture area and the full-screen switch; the
    // volume slider drives the output.
    void layoutByKind()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, title);
        QFETCH(bool, video);
        QString shownTitle;
        QSize size;
        bool hasFrame = false;
        bool hasFullScreen = false;
        QStringList fullScreenTexts;
        int startVolume = -1;
        float volume = -1;
        QPointer<QMediaPlayer> player;
        int hooks = 0;
        play(kind, shortTone, actThenClose([&](QDialog* dialog) {
            shownTitle = dialog->windowTitle();
            player = dialog->findChild<QMediaPlayer*>();
            auto* frame = named<QLabel>(dialog, "mediaVideoFrame");
            auto* fullScreen = named<QPushButton>(dialog, "videoFullscreen");
            hasFrame = frame != nullptr;
            hasFullScreen = fullScreen != nullptr;
            size = dialog->size();
            auto* slider = named<QSlider>(dialog, "mediaVolume");
            QCOMPARE(slider->accessibleName(), QString("音量"));
            QCOMPARE(named<QSlider>(dialog, "mediaPosition")->accessibleName(), QString("播放进度"));
            startVolume = slider->value();
            slider->setValue(35);
            volume = dialog->findChild<QAudioOutput*>()->volume();
            if (frame) {
                QCOMPARE(frame->styleSheet(), QString("background: black;"));
                QCOMPARE(frame->minimumSize(), QSize(160, 90));
                QVERIFY(QTest::qWaitForWindowExposed(dialog));
                QVERIFY(saveScreenshot(dialog, "media-player.png"));
                QCOMPARE(frame->grab().toImage().pixelColor(frame->rect().center()), QColor(Qt::black));
            }
            if (fullScreen) {
                fullScreenTexts << fullScreen->text();
                fullScreen->click();
                fullScreenTexts << fullScreen->text() << QString::number(dialog->isFullScreen());
                fullScreen->click();
                fullScreenTexts << fullScreen->text() << QString::number(dialog->isFullScreen());
            }
        }, &hooks));
        QCOMPARE(hooks, 1);
        QCOMPARE(shownTitle, title);
        QCOMPARE(hasFrame, video);
        QCOMPARE(hasFullScreen, video);
        if (video) {
            QCOMPARE(size, QSize(800, 560));
            QCOMPARE(fullScreenTexts, (QStringList{"全屏", "退出全屏", "1", "全屏", "0"}));
        }
        QCOMPARE(startVolume, 100);
        QCOMPARE(volume, 0.35f);
        // Closed in any state, the player is stopped and gone with the dialog.
        QVERIFY(player.isNull());
    }

    // Voice and audio on a machine without an audio output: the dialog says
    // so and plays nothing.
    void noOutputDevice_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("voice") << Kind::Voice;
        QTest::newRow("audio") << Kind::Audio;
    }

    void noOutputDevice()
    {
        QFETCH(Kind, kind);
        if (hasOutputDevice())
            QSKIP("this machine has an audio output device");
        QString status;
        bool buttonEnabled = true;
        QUrl source;
        play(kind, shortTone, actThenClose([&](QDialog* dialog) {
            QCoreApplication::processEvents();  // anything queued to start playback
            status = statusOf(dialog);
            buttonEnabled = named<QPushButton>(dialog, "voicePlayPause")->isEnabled();
            source = dialog->findChild<QMediaPlayer*>()->source();
        }));
        QCOMPARE(status, QString("没有可用的音频输出设备。"));
        QVERIFY(!buttonEnabled);
        QVERIFY(source.isEmpty());
    }

    // Playback starts from the event loop once the dialog is up; the status
    // counts seconds with one decimal, and the slider neither fights a user
    // holding it nor fails to seek where it is left.
    void playback_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("video") << Kind::Video;
        QTest::newRow("voice") << Kind::Voice;
    }

    void playback()
    {
        QFETCH(Kind, kind);
        if (kind != Kind::Video && !hasOutputDevice())
            QSKIP("no audio output device here: voice playback is covered by noOutputDevice");
        QString loading;
        QUrl sourceAtStart;
        QString pauseText;
        bool heldStill = false;
        qint64 seekedTo = -1;
        qint64 duration = 0;
        QString playText;
        play(kind, longTone, actThenClose([&](QDialog* dialog) {
            auto* player = dialog->findChild<QMediaPlayer*>();
            auto* position = named<QSlider>(dialog, "mediaPosition");
            auto* button = named<QPushButton>(dialog, "voicePlayPause");
            loading = statusOf(dialog);
            sourceAtStart = player->source();
            QTRY_VERIFY_WITH_TIMEOUT(player->playbackState() == QMediaPlayer::PlayingState, 10000);
            pauseText = button->text();
            QTRY_VERIFY_WITH_TIMEOUT(position->isEnabled(), 10000);
            const QRegularExpression counting("^已播放 \\d+\\.\\d / 12\\.3 秒$");
            QTRY_VERIFY_WITH_TIMEOUT(counting.match(statusOf(dialog)).hasMatch(), 10000);
            duration = player->duration();

            // Held by the user, the slider stays put while playback goes on.
            position->setSliderDown(true);
            const int held = position->value();
            const QString before = statusOf(dialog);
            QTRY_VERIFY_WITH_TIMEOUT(statusOf(dialog) != before, 10000);
            heldStill = position->value() == held;
            position->setValue(5000);
            position->setSliderDown(false);
            QTRY_VERIFY_WITH_TIMEOUT(player->position() >= duration / 2, 10000);
            seekedTo = player->position();

            button->click();
            QTRY_VERIFY_WITH_TIMEOUT(player->playbackState() == QMediaPlayer::PausedState, 10000);
            playText = button->text();
        }));
        QCOMPARE(loading, kind == Kind::Video ? QString("正在读取视频…") : QString("正在读取语音…"));
        QVERIFY(sourceAtStart.isEmpty());
        QCOMPARE(pauseText, QString("暂停"));
        QVERIFY(heldStill);
        QVERIFY(duration > 12000);
        QVERIFY2(seekedTo < duration / 2 + 2000, qPrintable(QString::number(seekedTo)));
        QCOMPARE(playText, QString("播放"));
    }

    // What the program itself sends plays to its end: a voice clip as the recorder
    // writes it, and a short video with sound, whose pictures reach the frame. Without an
    // audio output only the video dialog plays, so the clip goes there.
    void playsWhatIsSent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("video");
        QTest::newRow("voice clip") << "voice.wav" << mediafiles::toneWav(2500) << false;
        QTest::newRow("video with sound") << "clip.avi" << mediafiles::motionJpegAvi(320, 240, 20) << true;
    }

    void playsWhatIsSent()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, video);
        const QString path = folder.filePath(name);
        QVERIFY(writeFile(path, bytes));
        const Kind kind = video || !hasOutputDevice() ? Kind::Video : Kind::Voice;
        QString counted;
        QString status;
        bool pictured = false;
        play(kind, path, actThenClose([&](QDialog* dialog) {
            const QRegularExpression counting("^已播放 \\d+\\.\\d / [12]\\.\\d 秒$");
            QTRY_VERIFY_WITH_TIMEOUT(counting.match(statusOf(dialog)).hasMatch(), 10000);
            counted = statusOf(dialog);
            auto* frame = named<QLabel>(dialog, "mediaVideoFrame");
            if (video) {
                QTRY_VERIFY_WITH_TIMEOUT(!frame->pixmap().isNull(), 10000);
                pictured = true;
            }
            QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), QString("播放完毕"), 10000);
            status = statusOf(dialog);
        }));
        QVERIFY2(counted.endsWith(video ? "/ 2.0 秒" : "/ 2.5 秒"), qPrintable(counted));
        QCOMPARE(pictured, video);
        QCOMPARE(status, QString("播放完毕"));
    }

    // The position cannot be moved while the media still opens: a seek then can meet
    // the streams as they appear and stop the program for good.
    void positionWaitsForTheMedia()
    {
        bool enabledWhileOpening = true;
        bool sawOpening = false;
        bool enabledOnceOpen = false;
        play(Kind::Video, longTone, actThenClose([&](QDialog* dialog) {
            auto* player = dialog->findChild<QMediaPlayer*>();
            auto* position = named<QSlider>(dialog, "mediaPosition");
            QObject::connect(player, &QMediaPlayer::mediaStatusChanged, dialog,
                             [&, position](QMediaPlayer::MediaStatus status) {
                                 if (status != QMediaPlayer::LoadingMedia || sawOpening)
                                     return;
                                 sawOpening = true;
                                 enabledWhileOpening = position->isEnabled();
                             });
            QTRY_VERIFY_WITH_TIMEOUT(sawOpening && position->isEnabled(), 10000);
            enabledOnceOpen = true;
        }));
        QVERIFY(sawOpening);
        QVERIFY(!enabledWhileOpening);
        QVERIFY(enabledOnceOpen);
    }

    void endOfMedia()
    {
        QString status;
        play(Kind::Video, shortTone, actThenClose([&](QDialog* dialog) {
            QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), QString("播放完毕"), 10000);
            status = statusOf(dialog);
        }));
        QCOMPARE(status, QString("播放完毕"));
    }

    void undecodableFile()
    {
        const QString path = folder.filePath("broken.mp4");
        QVERIFY(writeFile(path, "these bytes are no media at all"));
        const QString prefix = "此设备无法播放该文件。可返回聊天另存原件，再使用其他播放器打开。";
        QString status;
        bool buttonEnabled = true;
        play(Kind::Video, path, actThenClose([&](QDialog* dialog) {
            QTRY_VERIFY_WITH_TIMEOUT(statusOf(dialog).startsWith(prefix), 10000);
            status = statusOf(dialog);
            buttonEnabled = named<QPushButton>(dialog, "voicePlayPause")->isEnabled();
        }));
        QVERIFY(status.size() > prefix.size());  // the platform's own reason follows
        QVERIFY(!buttonEnabled);
    }
};

QTEST_MAIN(MediaPlayerTest)
#include "tst_mediaplayer.moc"
