#include "conversation_view/openedcopies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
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

// Inside each opened directory: held for as long as the directory is in use, stale once
// its owner is gone. The leading dot keeps it apart from every attachment name.
const QString inUseName = QStringLiteral(".in-use");

struct HeldDirectory {
    explicit HeldDirectory(const QString& pattern)
        : directory(pattern)
    {
    }
    QTemporaryDir directory;
    std::unique_ptr<QLockFile> inUse;
};

} // namespace

// A run on a profile of its own keeps its copies there too.
QString openedCopiesLocation()
{
    const QString profile = qEnvironmentVariable("VL_PROFILE_DIR");
    if (!profile.isEmpty())
        return QDir(profile).filePath(QStringLiteral("cache"));
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

std::shared_ptr<QTemporaryDir> newOpenedDirectory()
{
    const QString cache = openedCopiesLocation();
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return {};
    auto held = std::make_shared<HeldDirectory>(cache + QStringLiteral("/opened-XXXXXX"));
    if (!held->directory.isValid())
        return {};
    QFile::setPermissions(held->directory.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    held->inUse = std::make_unique<QLockFile>(held->directory.filePath(inUseName));
    held->inUse->setStaleLockTime(0);
    if (!held->inUse->tryLock(0))
        return {};
    return std::shared_ptr<QTemporaryDir>(held, &held->directory);
}

void removeStaleOpenedDirectories()
{
    const QString cache = openedCopiesLocation();
    if (cache.isEmpty() || !QFileInfo(cache).isDir())
        return;
    const QDir root(cache);
    // A link named like a directory of ours leads elsewhere: never followed.
    const QStringList found =
        root.entryList({QStringLiteral("opened-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : found) {
        const QString path = root.filePath(name);
        // Another running instance still uses it; the lock of one that ended is taken over.
        QLockFile inUse(QDir(path).filePath(inUseName));
        inUse.setStaleLockTime(0);
        if (!inUse.tryLock(0))
            continue;
        QDir(path).removeRecursively();
    }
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
