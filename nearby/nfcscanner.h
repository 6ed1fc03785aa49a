#pragma once

#include <functional>

class QNdefMessage;
class QObject;

// The platform's NFC reader, as the module drives it. Targets are the platform's objects;
// events come back through the callbacks, set before detection starts.
class NfcScanner {
public:
    virtual ~NfcScanner() = default;

    // Enabled, and able to read NDEF messages.
    virtual bool supportsNdef() const = 0;
    // Starts looking for targets that hold NDEF messages; false when it cannot.
    virtual bool startDetection() = 0;
    // Asks a target for its NDEF messages; false when the request was refused.
    virtual bool readNdef(QObject* target) = 0;

    std::function<void(QObject* target)> targetFound;
    std::function<void(QObject* target, const QNdefMessage& message)> ndefMessageRead;
    std::function<void(QObject* target)> targetError;
    std::function<void(QObject* target)> targetLost;
};
