#include "conversation_view/mediabackend.h"

#include <QCoreApplication>
#include <QLibrary>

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

QString moduleDirectory()
{
    const QString& chosen = loading().directory;
    return chosen.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../modules") : chosen;
}

} // namespace

MediaBackend* mediaBackend()
{
    Loading& state = loading();
    if (state.backend)
        return state.backend;
    // Kept loaded for the rest of the run: its objects live in the windows.
    QLibrary library(moduleDirectory() + QStringLiteral("/velmormedia"));
    const auto create = reinterpret_cast<MediaBackendFactory>(library.resolve("velmorCreateMediaBackend"));
    state.backend = create ? create() : nullptr;
    if (!state.backend) {
        state.error = library.errorString();
        qWarning("Media playback and recording are unavailable: %s", qPrintable(state.error));
    } else {
        state.error.clear();
    }
    return state.backend;
}

QString mediaBackendError()
{
    return loading().error;
}

void setMediaModuleDirectory(const QString& directory)
{
    loading().directory = directory;
}
