// The voice recorder dialog: the WAV header it writes for the format the
// device takes, the running and stopped status, the 300-second stop, a broken
// capture, cancelling, and this machine's own missing microphone.

#include "conversation_view/voicerecorder.h"
#include "kit/interfacelanguage.h"
#include "support/scriptedvoice.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

// What the dialog shows at one moment. The fields are copies, so a value taken before a click
// still tells the earlier state after it.
struct Shown {
    QString status;
    QString record;
    bool send = false;
};

// The widgets are looked up by the strings recordingStatus, recordVoice and sendRecording, so the
// dialog must keep these object names.
Shown shownBy(VoiceRecorder& recorder)
{
    return {named<QLabel>(&recorder, "recordingStatus")->text(), named<QPushButton>(&recorder, "recordVoice")->text(),
            named<QPushButton>(&recorder, "sendRecording")->isEnabled()};
}

// One button does both jobs: the first click starts a recording, the next one ends it, and a click
// after that starts over.
void clickRecord(VoiceRecorder& recorder)
{
    QTest::mouseClick(named<QPushButton>(&recorder, "recordVoice"), Qt::LeftButton);
}

// A file that cannot be opened gives an empty array, which does not match the 44 zero bytes or the
// sizes the tests expect.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads four bytes without a bounds check, so the array must reach offset + 4. In header() the
// size comparison that comes first ensures this.
quint32 le32(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

quint16 le16(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

// Byte i is (i * 7 + 3) mod 256, so the array starts 3, 10, 17. As 7 is odd, 256 bytes pass before
// the pattern repeats, and a lost or shifted byte shows when the file is compared with the frames.
QByteArray countingFrames(int size)
{
    QByteArray frames(size, '\0');
    for (int i = 0; i < size; ++i)
        frames[i] = char(i * 7 + 3);
    return frames;
}

} // namespace

// The tests set up the script, click through the dialog and then compare the visible texts, the
// bytes on disk and script->running.
class VoiceRecorderTest : public QObject {
    Q_OBJECT

    QTemporaryDir settings;
    // Null until init() has run. Tests may change it during a recording, as they do with
    // processed. Its running member is null when no capture is active and otherwise gives access
    // to the source.
    std::shared_ptr<VoiceScript> script;

private slots:
    void initTestCase()
    {
        // The directory is a member and not a local, so it still exists when later tests open
        // dialogs that use the settings path.
        QVERIFY(settings.isValid());
        isolateSettings(settings.path());
    }

    // Qt Test calls init() and cleanup() around each data row as well as each plain test, so
    // frames or formats set for one row do not leak into the next.
    void init() { script = scriptMicrophone(); }
    void cleanup() { VoiceInput::setFactory({}); }

    void startsIdle()
    {
        VoiceRecorder recorder(nullptr);
        QCOMPARE(recorder.windowTitle(), QString("语音消息"));
        const Shown idle = shownBy(recorder);
        QCOMPARE(idle.status, QString("麦克风未启用"));
        QCOMPARE(idle.record, QString("开始录音"));
        QVERIFY(!idle.send);
        QCOMPARE(named<QPushButton>(&recorder, "sendRecording")->text(), QString("发送录音"));
    }

    void header_data()
    {
        QTest::addColumn<bool>("takes16kMono");
        QTest::addColumn<QAudioFormat>("preferred");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("audioFormat");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("byteRate");
        QTest::addColumn<int>("blockAlign");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("seconds");
        // The first row prefers this format but also takes 16 kHz mono, and its expected header is
        // the 16 kHz one. The preferred format decides only when 16 kHz mono is refused.
        const QAudioFormat stereoFloat = audioFormat(48000, 2, QAudioFormat::Float);
        // At 16000 * 2 = 32000 bytes a second, 48000 bytes last 1.5 s.
        QTest::newRow("16 kHz mono 16-bit") << true << stereoFloat << 48000 << 1 << 1 << 16000 << 32000 << 2 << 16
                                            << "1.5";
        // A frame is 2 channels * 4 bytes = 8 bytes, which makes 384000 bytes a second and 0.5 s
        // for 192000 bytes. WAV marks float samples with format code 3 and integer samples with 1.
        QTest::newRow("48 kHz stereo float") << false << stereoFloat << 192000 << 3 << 2 << 48000 << 384000 << 8
                                             << 32 << "0.5";
        QTest::newRow("22.05 kHz mono 8-bit") << false << audioFormat(22050, 1, QAudioFormat::UInt8) << 2205 << 1
                                              << 1 << 22050 << 22050 << 1 << 8 << "0.1";
        // A frame is 6 * 4 = 24 bytes, so 44100 * 24 * 2 bytes are two seconds. The length is kept
        // as text because "2.0" must show its zero.
        QTest::newRow("44.1 kHz 6 channels 32-bit") << false << audioFormat(44100, 6, QAudioFormat::Int32)
                                                    << 44100 * 24 * 2 << 1 << 6 << 44100 << 44100 * 24 << 24 << 32
                                                    << "2.0";
    }
    void header()
    {
        QFETCH(bool, takes16kMono);
        QFETCH(QAudioFormat, preferred);
        QFETCH(int, bytes);
        script->takes16kMono = takes16kMono;
        script->preferred = preferred;
        script->frames = countingFrames(bytes);

        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        const Shown recording = shownBy(recorder);
        QCOMPARE(recording.status, QString("● 麦克风正在录音 · 0 秒"));
        QCOMPARE(recording.record, QString("停止录音"));
        QVERIFY(!recording.send);
        QVERIFY(script->running);
        QCOMPARE(QFileInfo(recorder.recordingPath()).fileName(), QString("voice.wav"));
        // Until the recording is complete the header is all zero.
        QCOMPARE(fileBytes(recorder.recordingPath()).left(44), QByteArray(44, '\0'));

        clickRecord(recorder);
        QVERIFY(!script->running);
        // The header is filled in when the recording stops, so the file has to be read again after
        // the second click.
        const QByteArray wav = fileBytes(recorder.recordingPath());
        QCOMPARE(wav.size(), 44 + bytes);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 plus the data, so
        // 48000 bytes of sound give 48036.
        QCOMPARE(le32(wav, 4), quint32(bytes + 36));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(le32(wav, 16), quint32(16));
        // QTEST compares with the column of that name and needs exactly its type, hence the casts
        // to int here and below.
        QTEST(int(le16(wav, 20)), "audioFormat");
        QTEST(int(le16(wav, 22)), "channels");
        QTEST(int(le32(wav, 24)), "rate");
        QTEST(int(le32(wav, 28)), "byteRate");
        QTEST(int(le16(wav, 32)), "blockAlign");
        QTEST(int(le16(wav, 34)), "bits");
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(le32(wav, 40), quint32(bytes));
        QCOMPARE(wav.mid(44), script->frames);

        QFETCH(QString, seconds);
        const Shown stopped = shownBy(recorder);
        // The script's processed time is not set here, so the length must come from the bytes
        // recorded and their byte rate.
        QCOMPARE(stopped.status, "麦克风已关闭 · " + seconds + " 秒");
        QCOMPARE(stopped.record, QString("重新录音"));
        QVERIFY(stopped.send);
    }

    void refused_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QAudioFormat>("preferred");
        QTest::addColumn<QString>("status");
        QTest::newRow("no device") << false << QAudioFormat() << "未找到麦克风。请连接输入设备后重试。";
        QTest::newRow("unknown sample format") << true << audioFormat(16000, 1, QAudioFormat::Unknown)
                                               << "此麦克风的采样格式暂不支持。";
        // One hertz above the limit, so a check that is off by one would let this row through.
        QTest::newRow("rate above 192 kHz") << true << audioFormat(192001, 1, QAudioFormat::Int16)
                                            << "此麦克风的采样格式暂不支持。";
        QTest::newRow("nine channels") << true << audioFormat(48000, 9, QAudioFormat::Int16)
                                       << "此麦克风的采样格式暂不支持。";
    }
    void refused()
    {
        QFETCH(bool, present);
        QFETCH(QAudioFormat, preferred);
        script->present = present;
        // With 16 kHz mono refused, the dialog has only the preferred format left, and that is
        // what the rows vary.
        script->takes16kMono = false;
        script->preferred = preferred;
        script->frames = countingFrames(100);
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        // The refusal must come before the source is started, not after a capture has already
        // begun.
        QCOMPARE(script->started, 0);
        const Shown shown = shownBy(recorder);
        QTEST(shown.status, "status");
        QCOMPARE(shown.record, QString("开始录音"));
        QVERIFY(!shown.send);
    }

    // This machine has no microphone: the real input says so.
    void noMicrophoneHere()
    {
        // Takes out the script that init() has just installed, so the click below reaches the real
        // input.
        VoiceInput::setFactory({});
        VoiceRecorder recorder(nullptr);
        recorder.resize(360, 120);
        recorder.show();
        // The window must be on screen before the picture is taken at the end.
        QVERIFY(QTest::qWaitForWindowExposed(&recorder));
        clickRecord(recorder);
        const Shown shown = shownBy(recorder);
        QCOMPARE(shown.status, QString("未找到麦克风。请连接输入设备后重试。"));
        QVERIFY(!shown.send);
        QVERIFY(saveScreenshot(&recorder, "voice-recorder.png"));
    }

    void stoppedWithoutFrames()
    {
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        // No frames were set, so this click ends a recording that holds no samples.
        clickRecord(recorder);
        const Shown shown = shownBy(recorder);
        QCOMPARE(shown.status, QString("未保存有效录音。"));
        QCOMPARE(shown.record, QString("重新录音"));
        QVERIFY(!shown.send);
        // The whole file is compared, not just its start: exactly 44 zero bytes, with no header
        // completed and no data behind them.
        QCOMPARE(fileBytes(recorder.recordingPath()), QByteArray(44, '\0'));
    }

    void runningSeconds()
    {
        script->frames = countingFrames(3200);
        // The time is in microseconds and is cut to whole seconds, so 2999999 shows as 2 and not
        // 3. The 3200 bytes are only 0.1 s of sound, which proves that the running display does
        // not count bytes.
        script->processed = 2999999;
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        // The label is refreshed while the event loop runs, so the comparison is repeated until it
        // holds or times out.
        QTRY_COMPARE(shownBy(recorder).status, QString("● 麦克风正在录音 · 2 秒"));
        QVERIFY(!shownBy(recorder).send);
        QVERIFY(script->running);
    }

    void stopsAtFiveMinutes()
    {
        script->frames = countingFrames(32000);
        // One microsecond short of 300 seconds: the display says 299 and the recording must still
        // be running.
        script->processed = 299999999;
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        QTRY_COMPARE(shownBy(recorder).status, QString("● 麦克风正在录音 · 299 秒"));
        QVERIFY(script->running);
        script->processed = 300000000;
        QTRY_VERIFY(!script->running);
        const Shown shown = shownBy(recorder);
        // The final length comes from the 32000 bytes captured, which are 1.0 s, although the
        // source reported 300 seconds.
        QCOMPARE(shown.status, QString("麦克风已关闭 · 1.0 秒"));
        QCOMPARE(shown.record, QString("重新录音"));
        QVERIFY(shown.send);
        // A filled data size shows that the automatic stop completes the header just as a click
        // does.
        QCOMPARE(le32(fileBytes(recorder.recordingPath()), 40), quint32(32000));
    }

    void interrupted()
    {
        script->frames = countingFrames(32000);
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        QVERIFY(script->running);
        // The pointer is valid only while the capture runs, hence the check before it is used.
        script->running->breakOff();
        QTRY_COMPARE(shownBy(recorder).status, QString("录音中断。请检查麦克风与磁盘空间后重试。"));
        QVERIFY(!script->running);
        QVERIFY(!shownBy(recorder).send);
        // Nothing broken is ever completed.
        QCOMPARE(fileBytes(recorder.recordingPath()).left(44), QByteArray(44, '\0'));
    }

    // A stop the source reports without an error is no interruption.
    void quietStopIsNoInterruption()
    {
        script->frames = countingFrames(32000);
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        QVERIFY(script->running);
        script->running->stopQuietly();
        // The time moves on after the quiet stop, so a status of 1 second can only come from an
        // update made since then.
        script->processed = 1500000;
        QTRY_COMPARE(shownBy(recorder).status, QString("● 麦克风正在录音 · 1 秒"));
        QVERIFY(script->running);
    }

    // A second recording starts the same file over.
    void recordAgain()
    {
        script->frames = countingFrames(64000);
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        clickRecord(recorder);
        QCOMPARE(shownBy(recorder).status, QString("麦克风已关闭 · 2.0 秒"));
        // The second take is shorter on purpose: if the old file were not emptied, it would keep
        // its 64044 bytes instead of shrinking to 16044.
        script->frames = countingFrames(16000);
        clickRecord(recorder);
        // The complete first take must not be offered for sending while the second one is
        // overwriting it.
        QVERIFY(!shownBy(recorder).send);
        clickRecord(recorder);
        QCOMPARE(shownBy(recorder).status, QString("麦克风已关闭 · 0.5 秒"));
        QCOMPARE(fileBytes(recorder.recordingPath()).size(), 44 + 16000);
    }

    void cancelRemovesTheFile_data()
    {
        QTest::addColumn<bool>("stopFirst");
        QTest::newRow("after a complete recording") << true;
        QTest::newRow("while recording") << false;
    }
    void cancelRemovesTheFile()
    {
        QFETCH(bool, stopFirst);
        script->frames = countingFrames(32000);
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        if (stopFirst)
            clickRecord(recorder);
        // The path is kept and the file is seen to exist before cancelling; otherwise its absence
        // afterwards would prove nothing.
        const QString path = recorder.recordingPath();
        QVERIFY(QFileInfo::exists(path));
        auto* buttons = recorder.findChild<QDialogButtonBox*>();
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QCOMPARE(recorder.result(), int(QDialog::Rejected));
        // In the second row the capture is still running at the click, so cancelling has to end it
        // as well as remove the file.
        QVERIFY(!script->running);
        QVERIFY(!QFileInfo::exists(path));
    }

    void translated_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::newRow("English") << "en" << "Voice message" << "Microphone off · 1.0 s";
        QTest::newRow("Traditional Chinese") << "zh-Hant" << "語音訊息" << "麥克風已關閉 · 1.0 秒";
    }
    void translated()
    {
        QFETCH(QString, language);
        QVERIFY(setInterfaceLanguage(language));
        script->frames = countingFrames(32000);
        VoiceRecorder recorder(nullptr);
        clickRecord(recorder);
        clickRecord(recorder);
        const QString title = recorder.windowTitle();
        const QString status = shownBy(recorder).status;
        // The language is shared by the whole program. It is set back before the comparisons
        // because a failing one returns at once and would leave later tests in the wrong language.
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTEST(title, "title");
        QTEST(status, "status");
    }

    // The directory goes with its last owner.
    void directoryShared()
    {
        script->frames = countingFrames(32000);
        std::shared_ptr<QTemporaryDir> kept;
        QString path;
        {
            VoiceRecorder recorder(nullptr);
            clickRecord(recorder);
            clickRecord(recorder);
            path = recorder.recordingPath();
            // A second owner of the directory, taken before the dialog goes out of scope and gives
            // up its own share.
            kept = recorder.directory();
        }
        QVERIFY(QFileInfo::exists(path));
        // QTemporaryDir deletes its directory when destroyed, so dropping the last pointer removes
        // the recording too.
        kept.reset();
        QVERIFY(!QFileInfo::exists(path));
    }
};

// Runs with a QApplication, which the widgets need.
QTEST_MAIN(VoiceRecorderTest)
#include "tst_voicerecorder.moc"
