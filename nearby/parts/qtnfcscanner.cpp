/*
 * Passes the signals of Qt's NFC manager on as callbacks for tags that are found, read, failed or
 * lost. After startDetection, targetFound hands over a target; the owner gives it to readNdef, and
 * the answer comes back through ndefMessageRead or targetError.
 */
#include "nearby/nfcscanner.h"
#include "nearby/parts/nearbyparts.h"

#include <QNdefMessage>
#include <QNearFieldManager>
#include <QNearFieldTarget>

#include <memory>

namespace {

// Qt Nfc's manager and targets behind the scanner's callbacks.
class QtNfcScanner : public NfcScanner {
public:
    QtNfcScanner() : manager(std::make_unique<QNearFieldManager>())
    {
        QNearFieldManager* events = manager.get();
        // The manager is the context of all these connections and belongs to this object, so
        // handlers that capture this end with it.
        QObject::connect(events, &QNearFieldManager::targetDetected, events, [this, events](QNearFieldTarget* target) {
            // Connected before targetFound runs, so a readNdef called from inside that callback
            // misses no answer.
            QObject::connect(target, &QNearFieldTarget::ndefMessageRead, events, [this, target](const QNdefMessage& message) {
                if (ndefMessageRead)
                    ndefMessageRead(target, message);
            });
            QObject::connect(target, &QNearFieldTarget::error, events, [this, target] {
                if (targetError)
                    targetError(target);
            });
            if (targetFound)
                targetFound(target);
        });
        QObject::connect(events, &QNearFieldManager::targetLost, events, [this](QNearFieldTarget* target) {
            if (targetLost)
                targetLost(target);
        });
    }

    bool supportsNdef() const override
    {
        return manager->isEnabled() && manager->isSupported(QNearFieldTarget::NdefAccess);
    }

    bool startDetection() override { return manager->startTargetDetection(QNearFieldTarget::NdefAccess); }

    // True means only that the request was accepted. A null target, or an object that is no
    // QNearFieldTarget, gives false.
    bool readNdef(QObject* target) override
    {
        auto* nfcTarget = qobject_cast<QNearFieldTarget*>(target);
        return nfcTarget && nfcTarget->readNdefMessages().isValid();
    }

private:
    std::unique_ptr<QNearFieldManager> manager;
};

} // namespace

NfcScanner* createQtNfcScanner()
{
    return new QtNfcScanner;
}
