/*
 * Keeps the backend pointer, the error text and the module folder in one state that all three
 * functions share; the factory's result is stored there and reused.
 */
#include "conversation_view/mediabackend.h"

#include "kit/loadablemodule.h"

namespace {

struct Loading {
    MediaBackend* backend = nullptr;
    QString error;
    QString directory;
};

Loading& loading()
{
    static Loading state;
    return state;
}

} // namespace

MediaBackend* mediaBackend()
{
    Loading& state = loading();
    // Only a loaded backend ends the search: after a failure the pointer stays null, so a later
    // call tries again, with the folder set by then.
    if (state.backend)
        return state.backend;
    const QStringList candidates = state.directory.isEmpty()
        ? moduleCandidates(QStringLiteral("velmormedia"))
        : QStringList{state.directory + QStringLiteral("/velmormedia")};
    if (const auto create = reinterpret_cast<MediaBackendFactory>(
            resolveModuleFunction(candidates, "velmorCreateMediaBackend", state.error))) {
        state.backend = create();
        return state.backend;
    }
    qWarning("Media playback and recording are unavailable: %s", qPrintable(state.error));
    return nullptr;
}

QString mediaBackendError()
{
    return loading().error;
}

void setMediaModuleDirectory(const QString& directory)
{
    loading().directory = directory;
}
