/*
 * Lends the single NFC reader to one owner at a time and holds the outcome until that owner polls
 * for it. startNfc() creates a source and connects its events to handlers that fill one shared
 * result; nfcResult() reads it, and stopNfc() or the owner's destruction releases everything. The
 * first target found is held, and events that name another target do not change the result. There
 * is no locking around the shared state.
 */
#include "nearby/nfcreader.h"

#include "nearby/nearbybackend.h"
#include "nearby/nearbyplatform.h"

#include <QPointer>
#include <QUrl>

#include <utility>

namespace {

const QString unavailable = QStringLiteral("unavailable");
const QString invalid = QStringLiteral("invalid");

struct Reader {
    QObject* owner = nullptr;
    QMetaObject::Connection ownerWatch;
    NearbyPlatform::NfcSource* manager = nullptr;
    // A QPointer, so a target deleted by its source reads as null instead of dangling.
    QPointer<QObject> heldTarget;
    QString result;
};

Reader& reader()
{
    static Reader instance;
    return instance;
}

// A forgotten target's later events name a target the reader no longer holds, and are dropped.
void forgetTarget()
{
    reader().heldTarget = nullptr;
}

// Deleting the source also drops the connections to the handlers. The pointer is cleared before
// the deletion, so code run by it finds no manager.
void disarm()
{
    Reader& state = reader();
    forgetTarget();
    delete std::exchange(state.manager, nullptr);
    state.result.clear();
}

void release()
{
    Reader& state = reader();
    // Without this, the watch on an owner that gave the reader back would stay connected for the
    // rest of its life.
    QObject::disconnect(state.ownerWatch);
    state.owner = nullptr;
    disarm();
}

// The first URI record that names a product host, fully encoded; "invalid" when none does.
// Reading the records takes the nearby module; without it the message cannot be read.
QString productLinkOf(const QNdefMessage& message)
{
    NearbyBackend* backend = nearbyBackend();
    if (!backend)
        return unavailable;
    const QList<QUrl> uris = backend->uriRecords(message);
    for (const QUrl& uri : uris) {
        if (uri.scheme() == QLatin1String("velmor") && !uri.host(QUrl::FullyDecoded).isEmpty()
            && uri.userInfo().isEmpty())
            return uri.toString(QUrl::FullyEncoded);
    }
    return invalid;
}

void onTargetFound(QObject* target)
{
    Reader& state = reader();
    // One target at a time, and none once a result is set; the owner must start again for another
    // read.
    if (state.heldTarget || !state.result.isEmpty())
        return;
    state.heldTarget = target;
    if (!state.manager->readNdef(target))
        state.result = unavailable;
}

void onMessage(QObject* target, const QNdefMessage& message)
{
    Reader& state = reader();
    if (target != state.heldTarget || !state.result.isEmpty())
        return;
    state.result = productLinkOf(message);
}

void onError(QObject* target)
{
    Reader& state = reader();
    if (target == state.heldTarget)
        state.result = unavailable;
}

void onTargetLost(QObject* target)
{
    Reader& state = reader();
    if (target == state.heldTarget)
        state.heldTarget = nullptr;
    // Deferred, because the target may still be delivering the event that led here.
    if (target)
        target->deleteLater();
}

} // namespace

bool startNfc(QObject* owner, int mode, [[maybe_unused]] const QString& link)
{
    Reader& state = reader();
    if (!owner)
        return false;
    if (state.owner) {
        // A second start by the same owner restarts the read and discards the earlier result.
        if (state.owner != owner)
            return false;
        release();
    }
    state.owner = owner;
    state.ownerWatch = QObject::connect(owner, &QObject::destroyed, [owner] {
        if (reader().owner == owner)
            release();
    });
    disarm();
    if (mode == 0) {
        // Created without a parent, since disarm() deletes it.
        state.manager = NearbyPlatform::createNfcSource(nullptr);
        QObject::connect(state.manager, &NearbyPlatform::NfcSource::targetFound, state.manager, &onTargetFound);
        QObject::connect(state.manager, &NearbyPlatform::NfcSource::ndefMessageRead, state.manager, &onMessage);
        QObject::connect(state.manager, &NearbyPlatform::NfcSource::targetError, state.manager, &onError);
        QObject::connect(state.manager, &NearbyPlatform::NfcSource::targetLost, state.manager, &onTargetLost);
        if (state.manager->startDetection())
            return true;
    }
    // Another mode or a failed detection still counts as a start: the owner holds the reader,
    // finds "unavailable" on its first poll and has to call stopNfc().
    state.result = unavailable;
    return true;
}

QString nfcResult(const QObject* owner)
{
    const Reader& state = reader();
    if (!owner || state.owner != owner)
        return {};
    return state.result;
}

void stopNfc(const QObject* owner)
{
    if (owner && reader().owner == owner)
        release();
}

int nfcSupport()
{
    // A throwaway source answers the question, so the armed reader and its result are left
    // untouched.
    NearbyPlatform::NfcSource* probe = NearbyPlatform::createNfcSource(nullptr);
    const int support = probe->supportsNdef() ? 1 : 0;
    delete probe;
    return support;
}
