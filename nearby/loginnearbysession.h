#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace Bluetooth {
class Panel;
}

namespace LoginNearby {

// Carries one login offer from the approving device to the new one without a QR code:
// an NFC tap where the new device reads NFC, and Bluetooth in any case, both at once.
class Session : public QObject {
    Q_OBJECT
public:
    // reader: this is the new device. link: the login offer to share (empty when reading).
    Session(QWidget* parent, bool reader, QString peerPlatform, QString link);
    ~Session() override;

    // The session's widget for the caller to place; null once it is gone.
    QWidget* widget() const;

public slots:
    void start();
    void stop();

signals:
    void statusChanged(QString status);
    // Reading side: a live login offer arrived.
    void received(QString proof);
    // Sharing side: the offer was delivered.
    void sent();

private:
    void setStatus(const QString& text);
    bool advertiseRole() const;
    void startBluetooth();
    void startTap();
    void stopTap();
    void pollTap();
    void deliver(const QString& value);

    bool reader;
    QString peerPlatform;
    QString link;
    QPointer<QWidget> sessionWidget;
    Bluetooth::Panel* panel;
    QLabel* status;
    QPushButton* tapButton;
    QPushButton* bluetoothButton;
    QTimer pollTimer;
    QTimer tapTimeout;
    bool started = false;
    bool tapActive = false;
    bool bluetoothStarted = false;
};

} // namespace LoginNearby
