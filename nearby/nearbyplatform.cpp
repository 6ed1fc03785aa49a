/*
 * Puts the nearby layer's platform questions behind replaceable hooks. An installed factory or
 * check is asked first; with none installed, the NFC source wraps the nearby module's scanner and
 * the platform check goes by the GUI platform's name. The hooks and limits are process-wide and
 * are read at each call, so a change affects later calls and leaves sources already created alone.
 */
#include "nearby/nearbyplatform.h"

#include "nearby/nearbybackend.h"
#include "nearby/nfcscanner.h"

#include <QGuiApplication>

#include <memory>

namespace NearbyPlatform {

namespace {

// The module's NFC reader behind the source's events; without the module nothing reads.
class QtNfcSource : public NfcSource {
public:
    explicit QtNfcSource(QObject* parent) : NfcSource(parent)
    {
        // Without a module the scanner stays null and the three overrides below answer false, so
        // callers need no separate case for a missing backend.
        if (NearbyBackend* backend = nearbyBackend())
            scanner.reset(backend->createNfcScanner());
        if (!scanner)
            return;
        // The scanner reports through plain callbacks; each is re-emitted as a Qt signal. They
        // capture this, which is sound because the source owns the scanner.
        scanner->targetFound = [this](QObject* target) { emit targetFound(target); };
        scanner->ndefMessageRead = [this](QObject* target, const QNdefMessage& message) {
            emit ndefMessageRead(target, message);
        };
        scanner->targetError = [this](QObject* target) { emit targetError(target); };
        scanner->targetLost = [this](QObject* target) { emit targetLost(target); };
    }

    bool supportsNdef() const override { return scanner && scanner->supportsNdef(); }

    bool startDetection() override { return scanner && scanner->startDetection(); }

    bool readNdef(QObject* target) override { return scanner && scanner->readNdef(target); }

private:
    std::unique_ptr<NfcScanner> scanner;
};

// Held inside a function so that it is constructed on first use, whatever the order of static
// initialisation elsewhere.
std::function<NfcSource*(QObject*)>& nfcFactory()
{
    static std::function<NfcSource*(QObject*)> factory;
    return factory;
}

std::function<bool()>& platformCheck()
{
    static std::function<bool()> check;
    return check;
}

int attemptTimeout = 120000;
int readLimit = 60000;
bool discoveryHeld = false;

} // namespace

NfcSource* createNfcSource(QObject* parent)
{
    if (nfcFactory())
        return nfcFactory()(parent);
    return new QtNfcSource(parent);
}

void setNfcSourceFactory(std::function<NfcSource*(QObject* parent)> factory)
{
    nfcFactory() = std::move(factory);
}

bool interactivePlatform()
{
    if (platformCheck())
        return platformCheck()();
    const QString name = QGuiApplication::platformName();
    // Both names are Qt platform plugins that show no windows on a screen.
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

void setInteractivePlatformCheck(std::function<bool()> check)
{
    platformCheck() = std::move(check);
}

int bluetoothAttemptTimeout()
{
    return attemptTimeout;
}

void setBluetoothAttemptTimeout(int milliseconds)
{
    attemptTimeout = milliseconds;
}

int nfcReadLimit()
{
    return readLimit;
}

void setNfcReadLimit(int milliseconds)
{
    readLimit = milliseconds;
}

bool bluetoothDiscoveryHeld()
{
    return discoveryHeld;
}

void setBluetoothDiscoveryHeld(bool held)
{
    discoveryHeld = held;
}

} // namespace NearbyPlatform
