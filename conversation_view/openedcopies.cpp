#include "conversation_view/openedcopies.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const QStringList& runnableTypes()
{
    static const QStringList types{
        QStringLiteral("application/x-executable"),     QStringLiteral("application/x-sharedlib"),
        QStringLiteral("application/x-ms-dos-executable"), QStringLiteral("application/x-msdownload"),
        QStringLiteral("application/x-msi"),            QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-desktop"),        QStringLiteral("application/java-archive"),
    };
    return types;
}

// Suffixes of the runnable types, also those the MIME database may not know.
const QStringList& runnableSuffixes()
{
    static const QStringList suffixes = [] {
        QStringList all{QStringLiteral("exe"), QStringLiteral("dll"), QStringLiteral("com"), QStringLiteral("bat"),
                        QStringLiteral("cmd"), QStringLiteral("msi"), QStringLiteral("sh"), QStringLiteral("so"),
                        QStringLiteral("desktop"), QStringLiteral("jar"), QStringLiteral("bin"),
                        QStringLiteral("run"), QStringLiteral("appimage")};
        const QMimeDatabase database;
        for (const QString& name : runnableTypes()) {
            for (const QString& suffix : database.mimeTypeForName(name).suffixes())
                all.append(suffix.toLower());
        }
        all.removeDuplicates();
        return all;
    }();
    return suffixes;
}

bool isRunnableType(const QMimeType& type)
{
    for (const QString& name : runnableTypes()) {
        if (type.inherits(name))
            return true;
    }
    return false;
}

QString cacheDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

} // namespace

std::shared_ptr<QTemporaryDir> newOpenedDirectory()
{
    const QString cache = cacheDirectory();
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return {};
    auto directory = std::make_shared<QTemporaryDir>(cache + QStringLiteral("/opened-XXXXXX"));
    if (!directory->isValid())
        return {};
    QFile::setPermissions(directory->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return directory;
}

void removeStaleOpenedDirectories()
{
    const QString cache = cacheDirectory();
    if (cache.isEmpty())
        return;
    const QDir root(cache);
    const QStringList stale =
        root.entryList({QStringLiteral("opened-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : stale)
        QDir(root.filePath(name)).removeRecursively();
}

bool isRunnableFile(const QString& path, const QString& name)
{
    const QMimeDatabase database;
    if (isRunnableType(database.mimeTypeForFile(path, QMimeDatabase::MatchContent)))
        return true;
    for (const QMimeType& type : database.mimeTypesForFileName(name)) {
        if (isRunnableType(type))
            return true;
    }
    const QString lower = name.toLower();
    for (const QString& suffix : runnableSuffixes()) {
        if (lower.endsWith('.' + suffix))
            return true;
    }
    return false;
}
