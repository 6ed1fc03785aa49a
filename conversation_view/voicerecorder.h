#pragma once

#include <QAudio>
#include <QDialog>
#include <QFile>
#include <QTimer>

#include <memory>

class QLabel;
class QPushButton;
class QTemporaryDir;
class VoiceSource;

// Records a voice message from the microphone into "voice.wav" in a
// temporary directory of its own; Accepted means a complete WAV file is there.
class VoiceRecorder : public QDialog {
    Q_OBJECT

public:
    explicit VoiceRecorder(QWidget* parent);
    ~VoiceRecorder() override;

    void start();
    // Ends a recording; with keep, completes the header and allows sending.
    void finish(bool keep);
    void fail(const QString& message);

    QString recordingPath() const { return file.fileName(); }
    // Whoever shares the directory keeps the recording on disk.
    std::shared_ptr<QTemporaryDir> directory() const { return temporary; }

private:
    void tick();
    void interrupted(QAudio::State state);

    std::shared_ptr<QTemporaryDir> temporary;
    QFile file;
    QTimer statusTimer;
    VoiceSource* source = nullptr;
    QLabel* status = nullptr;
    QPushButton* recordButton = nullptr;
    QPushButton* sendButton = nullptr;
};
