#include "updater/updatestore.h"

#include "updater/releasemanifest.h"
#include "updater/updatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLockFile>
#include <QObject>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

constexpr qsizetype maxStateSize = 65536;

QString stateFilePath()
{
    return updateStoreDir() + QStringLiteral("/state.json");
}

QString versionsPath()
{
    return updateStoreDir() + QStringLiteral("/versions");
}

// Reads "state.json". False when the file is there but cannot be used (unreadable,
// too long, not a JSON object); state is then empty. A missing file is an empty state.
bool loadState(QJsonObject& state)
{
    state = {};
    const QString path = stateFilePath();
    if (!QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(maxStateSize + 1);
    if (bytes.size() > maxStateSize)
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    state = document.object();
    return true;
}

bool isCandidateIn(const QJsonObject& manifest, const QJsonObject& state)
{
    const int version = manifestVersion(manifest);
    if (version <= buildNumber)
        return false;
    if (version <= manifestVersion(state.value(QLatin1String("active")).toObject()))
        return false;
    if (version <= manifestVersion(state.value(QLatin1String("pending")).toObject()))
        return false;
    const qint64 highest = state.value(QLatin1String("highest")).toInteger();
    if (version > highest)
        return true;
    // The highest build only comes back unchanged, and only when the user did not go back from it.
    return version == highest && !state.value(QLatin1String("held")).toBool()
           && manifest.value(QLatin1String("sha256")).toString()
                  == state.value(QLatin1String("highestDigest")).toString();
}

// Removes a directory entry without ever following a link out of the store.
bool removeEntry(const QFileInfo& entry)
{
    if (entry.isSymLink() || !entry.isDir())
        return QFile::remove(entry.absoluteFilePath());
    return QDir(entry.absoluteFilePath()).removeRecursively();
}

// Extraction folders of an interrupted process.
void removeLeftoverExtractions()
{
    const QFileInfoList leftovers =
        QDir(versionsPath())
            .entryInfoList({QStringLiteral(".incoming-*")},
                           QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& leftover : leftovers)
        removeEntry(leftover);
}

} // namespace

QString updateStoreDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
           + QStringLiteral("/desktop-updates");
}

QString versionDir(const QJsonObject& manifest)
{
    return versionsPath() + QLatin1Char('/') + QString::number(manifestVersion(manifest)) + QLatin1Char('-')
           + manifest.value(QLatin1String("sha256")).toString();
}

QJsonObject readUpdateState()
{
    QJsonObject state;
    loadState(state);
    return state;
}

bool writeUpdateState(const QJsonObject& state)
{
    QSaveFile file(stateFilePath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = QJsonDocument(state).toJson(QJsonDocument::Compact);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool isUpdateCandidate(const QJsonObject& manifest)
{
    return isCandidateIn(manifest, readUpdateState());
}

QString updateStatusJson()
{
    const QJsonObject state = readUpdateState();
    QJsonObject status{
        {QStringLiteral("build"), buildNumber},
        {QStringLiteral("active"), manifestVersion(state.value(QLatin1String("active")).toObject())},
        {QStringLiteral("pending"), manifestVersion(state.value(QLatin1String("pending")).toObject())},
        {QStringLiteral("previous"), manifestVersion(state.value(QLatin1String("previous")).toObject())},
    };
    const QString lastFailure = state.value(QLatin1String("lastFailure")).toString();
    if (!lastFailure.isEmpty())
        status.insert(QStringLiteral("lastFailure"), lastFailure);
    // QJsonObject keeps its keys sorted, so the compact form comes out in key order.
    return QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
}

QString stageUpdatePackage(const QByteArray& signedManifest, const QString& packagePath)
{
    QJsonObject manifest;
    if (const QString refusal = verifyReleaseManifest(signedManifest, manifest); !refusal.isEmpty())
        return refusal;

    if (!QDir().mkpath(versionsPath()))
        return QObject::tr("无法创建更新目录");

    QLockFile lock(updateStoreDir() + QStringLiteral("/install.lock"));
    // A large package may take longer than any age limit; only a dead holder frees the lock.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        return QObject::tr("另一项更新正在进行");

    removeLeftoverExtractions();

    // A state that cannot be read would be written back without "highest",
    // "held" and "active"; refuse rather than forget them.
    QJsonObject state;
    if (!loadState(state))
        return QObject::tr("无法保存待安装版本");
    if (!isCandidateIn(manifest, state))
        return QObject::tr("当前或待安装版本已是最新");

    QFile package(packagePath);
    const qint64 expectedSize = manifest.value(QLatin1String("bytes")).toInteger();
    if (!package.open(QIODevice::ReadOnly) || package.size() != expectedSize)
        return QObject::tr("更新包下载不完整");

    QTemporaryDir incoming(versionsPath() + QStringLiteral("/.incoming-XXXXXX"));
    if (!incoming.isValid())
        return QObject::tr("更新包完整性或文件写入校验失败");
    if (!extractUpdatePackage(package, incoming.path(), manifest.value(QLatin1String("sha256")).toString()))
        return QObject::tr("更新包完整性或文件写入校验失败");
    package.close();

    const QString target = versionDir(manifest);
    const QFileInfo existing(target);
    if ((existing.exists() || existing.isSymLink()) && !removeEntry(existing))
        return QObject::tr("暂存目录被占用");
    if (!QDir().rename(incoming.path(), target))
        return QObject::tr("无法提交更新包");
    incoming.setAutoRemove(false);

    if (!loadState(state))
        return QObject::tr("无法保存待安装版本");
    QJsonObject record = manifest;
    record.insert(QStringLiteral("attestation"), QString::fromLatin1(signedManifest.toBase64()));
    state.insert(QStringLiteral("pending"), record);
    if (!writeUpdateState(state))
        return QObject::tr("无法保存待安装版本");
    return {};
}

QString installLocalUpdate(const QString& manifestPath)
{
    QFile file(manifestPath);
    if (manifestPath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QObject::tr("无法读取发行清单");
    const QByteArray signedManifest = file.read(maxSignedManifestSize + 1);
    file.close();

    QJsonObject manifest;
    if (const QString refusal = verifyReleaseManifest(signedManifest, manifest); !refusal.isEmpty())
        return refusal;
    const QString packagePath =
        QFileInfo(manifestPath).absoluteDir().filePath(manifest.value(QLatin1String("file")).toString());
    return stageUpdatePackage(signedManifest, packagePath);
}

QString verifiedLaunchPath(QJsonObject record)
{
    const QByteArray attestation =
        QByteArray::fromBase64(record.take(QLatin1String("attestation")).toString().toLatin1());
    QJsonObject manifest;
    if (!verifyReleaseManifest(attestation, manifest).isEmpty())
        return {};
    if (manifest != record || manifestVersion(manifest) <= buildNumber)
        return {};
    return versionDir(manifest) + QLatin1Char('/') + mainExecutableName();
}

void pruneVersions(const QJsonObject& state)
{
    QSet<QString> kept;
    for (const char* member : {"active", "previous", "pending"}) {
        const QJsonObject record = state.value(QLatin1String(member)).toObject();
        if (!verifiedLaunchPath(record).isEmpty())
            kept.insert(QFileInfo(versionDir(record)).fileName());
    }
    // Plain files and links are left alone.
    const QFileInfoList directories =
        QDir(versionsPath()).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& directory : directories) {
        if (!kept.contains(directory.fileName()))
            removeEntry(directory);
    }
}
