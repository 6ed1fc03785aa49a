#include "nearby/nearbyplatform.h"

#include <QGuiApplication>
#include <QNearFieldManager>
#include <QNearFieldTarget>
#include <QPointer>

namespace NearbyPlatform {

namespace {

// Qt Nfc's manager and targets behind the source's events.
class QtNfcSource : public NfcSource {
public:
    explicit QtNfcSource(QObject* parent)
        : NfcSource(parent), manager(new QNearFieldManager(this))
    {
        connect(manager, &QNearFieldManager::targetDetected, this, [this](QNearFieldTarget* target) {
            connect(target, &QNearFieldTarget::ndefMessageRead, this,
                    [this, target](const QNdefMessage& message) { emit ndefMessageRead(target, message); });
            connect(target, &QNearFieldTarget::error, this, [this, target] { emit targetError(target); });
            emit targetFound(target);
        });
        connect(manager, &QNearFieldManager::targetLost, this,
                [this](QNearFieldTarget* target) { emit targetLost(target); });
    }

    bool supportsNdef() const override
    {
        return manager->isEnabled() && manager->isSupported(QNearFieldTarget::NdefAccess);
    }

    bool startDetection() override { return manager->startTargetDetection(QNearFieldTarget::NdefAccess); }

    bool readNdef(QObject* target) override
    {
        auto* nfcTarget = qobject_cast<QNearFieldTarget*>(target);
        return nfcTarget && nfcTarget->readNdefMessages().isValid();
    }

private:
    QNearFieldManager* manager;
};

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
