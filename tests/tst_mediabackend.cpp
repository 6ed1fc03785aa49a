// The media module loaded on first use: where it cannot be loaded, playback,
// recording, inline voice and the runtime check say so instead of crashing; where it can,
// its players are real media players in the caller's object tree.

#include "app/runtimecheck.h"
#include "conversation_view/mediabackend.h"
#include "conversation_view/playmedia.h"
#include "conversation_view/transcript.h"
#include "conversation_view/voicerecorder.h"
#include "core/chatclient.h"
#include "support/mediafiles.h"
#include "support/windowtesting.h"

#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

// Qt Test runs these slots in declaration order, and the class depends on it: once
// loadsFromTheModulesFolder has a backend, mediaBackend() returns that same one whatever directory
// is set, so the failing rows of unavailable could no longer fail.
class MediaBackendTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    QString tone;

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        isolateSettings(folder.filePath("settings"));
        tone = folder.filePath("tone.wav");
        QVERIFY(mediafiles::writeFile(tone, mediafiles::toneWav(1000)));
        QVERIFY(QDir().mkpath(folder.filePath("garbage")));
        // The bad file carries the name the loader looks for, so the lookup succeeds and it is the
        // load that fails.
        QVERIFY(mediafiles::writeFile(folder.filePath("garbage/libvelmormedia.so"), "not a shared library"));
        // A real module, but not ours: it has no backend to give.
        QVERIFY(QDir().mkpath(folder.filePath("foreign")));
        QVERIFY(QFile::copy(PROBE_PLUGINS "/generic/libvelmorshowprobe.so", folder.filePath("foreign/libvelmormedia.so")));
    }

    // Runs before the module is ever loaded in this process.
    void unavailable_data()
    {
        QTest::addColumn<QString>("directory");
        // initTestCase creates no "missing" folder, unlike the two named below.
        QTest::newRow("no such folder") << "missing";
        QTest::newRow("not a library") << "garbage";
        QTest::newRow("no backend in it") << "foreign";
    }

    void unavailable()
    {
        QFETCH(QString, directory);
        setMediaModuleDirectory(folder.filePath(directory));
        QVERIFY(!mediaBackend());
        const QString error = mediaBackendError();
        QVERIFY(!error.isEmpty());
        // The error must name the full path that was tried, which differs for each row, so a
        // message left over from an earlier row would not pass.
        QVERIFY2(error.contains(folder.filePath(directory) + "/libvelmormedia.so"), qPrintable(error));

        QString status;
        // Starts as true so that the check below fails if the callback never reaches the dialog.
        bool playEnabled = true;
        playVoiceClip(nullptr, tone, mediafiles::actThenClose([&](QDialog* dialog) {
            status = named<QLabel>(dialog, "voicePlayStatus")->text();
            playEnabled = named<QPushButton>(dialog, "voicePlayPause")->isEnabled();
        }));
        // The dialog's text must end in the very error fetched above; the recorder and the message
        // box are held to the same string.
        QCOMPARE(status, "此设备无法播放该文件。可返回聊天另存原件，再使用其他播放器打开。" + error);
        QVERIFY(!playEnabled);

        VoiceRecorder recorder(nullptr);
        QTest::mouseClick(named<QPushButton>(&recorder, "recordVoice"), Qt::LeftButton);
        QCOMPARE(named<QLabel>(&recorder, "recordingStatus")->text(), "无法启用录音：" + error);
        QVERIFY(!named<QPushButton>(&recorder, "sendRecording")->isEnabled());

        // Inline voice asks for its player before it fetches anything.
        ChatClient client;
        QTextBrowser browser;
        QLabel quoteBar;
        auto* transcript = new Transcript(&browser, &quoteBar, {});
        transcript->client = &client;
        const QJsonObject voice{{"id", "m1"}, {"from", "peer"}, {"to", "self"}, {"seq", 1},
                                {"attachment", QJsonObject{{"blob", "b1"}, {"kind", "voice"}, {"name", "voice.wav"}}}};
        transcript->render("peer", "self", QJsonArray{voice}, {});
        QString told;
        ModalAnswers answers;
        // Queued before the link is activated, because the message box has to be answered while
        // activateLink is still running. The text is copied out first, then the box is rejected.
        answers.then([&](QWidget* box) {
            told = qobject_cast<QMessageBox*>(box)->text();
            qobject_cast<QDialog*>(box)->reject();
        });
        transcript->activateLink(QUrl("#media0"));
        QCOMPARE(answers.titles, QStringList{"播放语音"});
        QCOMPARE(told, "无法播放：" + error);
        // A refused playback must leave no player object behind in the transcript.
        QVERIFY(!transcript->findChild<QObject*>("inlineVoicePlayer"));

        const QJsonObject report = runtimeReport();
        QVERIFY(report.value("recordingContainers").toArray().isEmpty());
        QVERIFY(!report.value("ok").toBool());
    }

    // A failed load is not remembered: from the right folder it loads and stays.
    void loadsFromTheModulesFolder()
    {
        // Replaces the "foreign" folder that the last row of unavailable left set.
        setMediaModuleDirectory({});
        MediaBackend* backend = mediaBackend();
        QVERIFY2(backend, qPrintable(mediaBackendError()));
        QVERIFY(mediaBackendError().isEmpty());
        // After a successful load, even a folder without a module must not change the answer: the
        // same pointer comes back.
        setMediaModuleDirectory(folder.filePath("missing"));
        QCOMPARE(mediaBackend(), backend);

        // Owns the player created next, which is destroyed with it at the end of the slot, so
        // nothing deletes the player by hand.
        QObject parent;
        MediaPlayback* player = backend->createPlayer(&parent);
        QCOMPARE(player->object()->parent(), &parent);
        // Compared by class name, so the test needs no multimedia header.
        QCOMPARE(player->object()->metaObject()->className(), "QMediaPlayer");
        QCOMPARE(player->volume(), 1.0f);
        QVERIFY(!player->isPlaying());
        QVERIFY(!backend->recordingContainers().isEmpty());
        QVERIFY(!runtimeReport().value("recordingContainers").toArray().isEmpty());
    }
};

// The slots create widgets, so they need the full application object that this macro sets up.
QTEST_MAIN(MediaBackendTest)
#include "tst_mediabackend.moc"
