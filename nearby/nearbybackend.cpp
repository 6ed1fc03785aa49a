/*
 * Resolves the nearby module's factory function on first use and keeps the one backend it returns.
 * Success and failure are both remembered, until a new path resets the state.
 */
#include "nearby/nearbybackend.h"

#include "kit/loadablemodule.h"

#include <QtDebug>

namespace {

struct Loader {
    QString path;
    bool tried = false;
    NearbyBackend* backend = nullptr;
};

Loader& loader()
{
    static Loader instance;
    return instance;
}

} // namespace

NearbyBackend* nearbyBackend()
{
    Loader& state = loader();
    if (state.tried)
        return state.backend;
    // Set before loading, so that a failed attempt is neither repeated nor logged again on later
    // calls.
    state.tried = true;
    const QStringList candidates = state.path.isEmpty() ? moduleCandidates(QStringLiteral("velmornearbyparts"))
                                                        : QStringList{state.path};
    QString error;
    using Factory = NearbyBackend* (*)();
    const auto factory = reinterpret_cast<Factory>(resolveModuleFunction(candidates, "velmorNearbyBackend", error));
    if (!factory) {
        qWarning().noquote() << "Bluetooth, NFC, the camera and QR codes are unavailable:" << error;
        return nullptr;
    }
    state.backend = factory();
    return state.backend;
}

void setNearbyBackendPath(const QString& path)
{
    Loader& state = loader();
    // The old backend is only forgotten here, not deleted; pointers handed out earlier still refer
    // to it.
    state.path = path;
    state.tried = false;
    state.backend = nullptr;
}
