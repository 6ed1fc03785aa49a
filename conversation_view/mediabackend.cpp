#include "conversation_view/mediabackend.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QStringList>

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

QStringList moduleDirectories()
{
    const QString& chosen = loading().directory;
    if (!chosen.isEmpty())
        return {chosen};
    // Beside the program's own folder, then where this build keeps its modules:
    // a staged copy of the program runs from a folder of its own.
    return {QCoreApplication::applicationDirPath() + QStringLiteral("/../modules"), QStringLiteral(VELMOR_MODULE_DIR)};
}

} // namespace

MediaBackend* mediaBackend()
{
    Loading& state = loading();
    if (state.backend)
        return state.backend;
    QStringList errors;
    for (const QString& directory : moduleDirectories()) {
        // Kept loaded for the rest of the run: its objects live in the windows.
        QLibrary library(directory + QStringLiteral("/velmormedia"));
        QString error;
        if (!library.load()) {
            error = library.errorString();
        } else if (const auto create = reinterpret_cast<MediaBackendFactory>(library.resolve("velmorCreateMediaBackend"))) {
            state.backend = create();
            state.error.clear();
            return state.backend;
        } else {
            error = QStringLiteral("%1 is no media module").arg(library.fileName());
            library.unload();
        }
        if (!errors.contains(error))
            errors.append(error);
    }
    state.error = errors.join(QStringLiteral("; "));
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
