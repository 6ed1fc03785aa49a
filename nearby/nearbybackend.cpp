#include "nearby/nearbybackend.h"

#include <QCoreApplication>
#include <QLibrary>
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
    state.tried = true;
    const QString path = state.path.isEmpty()
                             ? QCoreApplication::applicationDirPath() + QStringLiteral("/../modules/velmornearbyparts")
                             : state.path;
    // Never unloaded: its objects and code stay in use until the program ends.
    QLibrary library(path);
    using Factory = NearbyBackend* (*)();
    const auto factory = reinterpret_cast<Factory>(library.resolve("velmorNearbyBackend"));
    if (!factory) {
        qWarning().noquote() << "Bluetooth, NFC, the camera and QR codes are unavailable:" << library.errorString();
        return nullptr;
    }
    state.backend = factory();
    return state.backend;
}

void setNearbyBackendPath(const QString& path)
{
    Loader& state = loader();
    state.path = path;
    state.tried = false;
    state.backend = nullptr;
}
