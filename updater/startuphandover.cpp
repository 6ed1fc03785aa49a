#include "updater/startuphandover.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

// No version is ever staged yet, so this process always goes on.
bool startStagedVersion()
{
    return false;
}

void confirmUpdateChild()
{
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--velmor-update-child"));
    if (at < 0)
        return;
    if (at + 2 >= arguments.size()) {
        QCoreApplication::exit(2);
        return;
    }
    // Only the ready file of a hand-over in the update store is ever written.
    const QFileInfo ready(arguments.at(at + 1));
    const QFileInfo directory(ready.absolutePath());
    const QString store = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/desktop-updates";
    if (ready.fileName() != QLatin1String("ready") || directory.absolutePath() != QDir::cleanPath(store)
        || !directory.fileName().startsWith(QLatin1String(".start-")) || !directory.isDir()) {
        QCoreApplication::exit(2);
        return;
    }
    const QByteArray token = arguments.at(at + 2).toLatin1();
    QSaveFile file(ready.absoluteFilePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(token) != token.size() || !file.commit())
        QCoreApplication::exit(2);
}
