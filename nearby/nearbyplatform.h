#pragma once

#include <QObject>

#include <functional>

// Known only by name here: Qt Nfc is loaded with the nearby module when first needed.
class QNdefMessage;

// What the nearby layer needs from the platform beyond Qt's own classes, in one
// place: an NFC source that may be missing, the question whether this GUI is one a
// person can reach with a radio, and the switches tests use to stand in for them.
namespace NearbyPlatform {

// The NFC targets one armed reading sees. Targets are plain objects: the source owns
// them and names them in its events.
class NfcSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Enabled, and able to read NDEF messages.
    virtual bool supportsNdef() const = 0;
    // Starts looking for targets that hold NDEF messages; false when it cannot.
    virtual bool startDetection() = 0;
    // Asks a target for its NDEF messages; false when the request was refused.
    virtual bool readNdef(QObject* target) = 0;

signals:
    void targetFound(QObject* target);
    void ndefMessageRead(QObject* target, const QNdefMessage& message);
    void targetError(QObject* target);
    void targetLost(QObject* target);
};

// A fresh source, child of parent: the platform's, or the one a test installed.
NfcSource* createNfcSource(QObject* parent);
// Replaces the platform's source; an empty factory puts it back.
void setNfcSourceFactory(std::function<NfcSource*(QObject* parent)> factory);

// False where the GUI platform ("offscreen", "minimal") has no person at a radio.
bool interactivePlatform();
// Replaces that check; an empty function puts the platform's name check back.
void setInteractivePlatformCheck(std::function<bool()> check);

// Milliseconds a Bluetooth attempt may run before it times out (120 s unless a test shortens it).
int bluetoothAttemptTimeout();
void setBluetoothAttemptTimeout(int milliseconds);

// Milliseconds the NFC dialog waits for a tag (60 s unless a test shortens it).
int nfcReadLimit();
void setNfcReadLimit(int milliseconds);

// When held, the central role builds its discovery agent but does not start it, so that a
// test can report devices through the agent's own signals on a machine without a radio.
bool bluetoothDiscoveryHeld();
void setBluetoothDiscoveryHeld(bool held);

} // namespace NearbyPlatform
