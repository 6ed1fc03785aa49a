/*
 * Tries library paths in order until one loads and has the wanted symbol, gathering the reasons
 * why the others failed.
 */
#include "kit/loadablemodule.h"

#include <QCoreApplication>
#include <QLibrary>

QStringList moduleCandidates(const QString& name)
{
    const QString folder = QCoreApplication::applicationDirPath();
    return {folder + QStringLiteral("/modules/") + name, folder + QStringLiteral("/../modules/") + name,
            QStringLiteral(VELMOR_MODULE_DIR "/") + name};
}

QFunctionPointer resolveModuleFunction(const QStringList& candidates, const char* symbol, QString& error)
{
    QStringList errors;
    for (const QString& candidate : candidates) {
        // Destroying a QLibrary does not unload its library, so the function returned below stays
        // valid after this object is gone.
        QLibrary library(candidate);
        QString reason;
        if (!library.load()) {
            reason = library.errorString();
        } else if (const QFunctionPointer function = library.resolve(symbol)) {
            error.clear();
            return function;
        } else {
            reason = QStringLiteral("%1 has no %2").arg(library.fileName(), QString::fromLatin1(symbol));
            // Loaded but of no use, so it is let go before the next path.
            library.unload();
        }
        if (!errors.contains(reason))
            errors.append(reason);
    }
    error = errors.join(QStringLiteral("; "));
    return nullptr;
}
