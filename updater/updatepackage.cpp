/*
 * Unpacks a release package into a directory and, separately, checks an installed directory
 * against an expected digest. Extraction is one forward pass: each header is validated, then its
 * path, then its content, and the bytes go into a running SHA-256 that is compared once the
 * terminator arrives. Files therefore reach the disk before the package is known to be genuine,
 * and only a true result makes them usable. Verification reads nothing from the package; it
 * rebuilds a digest from the files on disk. The two share helpers but no state.
 */
#include "updater/updatepackage.h"

#include "updater/releasemanifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QtEndian>

#include <optional>

namespace {

// Device names that Windows reserves in any folder, also with an extension.
const QRegularExpression& reservedNamePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

// The text of UTF-8 bytes, or nothing when decoding and encoding again changes them.
std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    // Invalid sequences decode to U+FFFD, which encodes back to different bytes, so the comparison
    // exposes them.
    QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

// Every rule that keeps a path relative, inside the version directory, and
// portable to the file systems releases are installed on.
bool validEntryPath(const QString& path)
{
    // Keeping empty parts lets the loop refuse "/a", "a//b" and "a/", each of which yields an
    // empty component.
    const QStringList components = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString& component : components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
        // Windows drops trailing dots and spaces, so "a." and "a" would name the same file there.
        if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
            return false;
        // On Windows a backslash separates folders and a colon marks a drive or an alternate
        // stream.
        if (component.contains(QLatin1Char('\\')) || component.contains(QLatin1Char(':'))
            || component.contains(QChar(0)))
            return false;
        if (reservedNamePattern().match(component).hasMatch())
            return false;
    }
    return true;
}

// Whether a link target, resolved against the link's own folder and cleaned,
// names the version directory or something inside it.
bool linkTargetStaysInside(const QString& entryPath, const QString& target)
{
    if (target.startsWith(QLatin1Char('/')) || target.contains(QChar(0)))
        return false;
    // Resolution is purely textual and starts from the link's folder. For "a/b/link", the target
    // "../../c" empties the list and ends at "c", while "../../../c" needs one more step up and is
    // refused.
    QStringList resolved = entryPath.split(QLatin1Char('/'));
    resolved.removeLast();
    for (const QString& component : target.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String("."))
            continue;
        if (component == QLatin1String("..")) {
            if (resolved.isEmpty())
                return false;
            resolved.removeLast();
        } else {
            resolved.append(component);
        }
    }
    return true;
}

// Junctions are not symbolic links to Qt, so Windows needs both tests.
bool isLink(const QFileInfo& info)
{
#ifdef Q_OS_WIN
    return info.isSymbolicLink() || info.isJunction();
#else
    return info.isSymLink();
#endif
}

// Reads exactly count bytes from the package into the digest; false when fewer arrive.
bool readHashed(QFile& package, QCryptographicHash& digest, qint64 count, QByteArray& bytes)
{
    bytes = package.read(count);
    // A short read is hashed too, which is harmless because callers give up on false.
    digest.addData(bytes);
    return bytes.size() == count;
}

} // namespace

bool extractUpdatePackage(QFile& package, const QString& targetDirectory, const QString& expectedSha256)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    const qint64 packageSize = package.size();
    const QDir root(QDir(targetDirectory).absolutePath());

    QByteArray bytes;
    if (!readHashed(package, digest, updatePackageMagicSize, bytes) || bytes != updatePackageMagic)
        return false;

    QSet<QString> recorded;
    QByteArray buffer(updateCopyChunkSize, Qt::Uninitialized);

    for (;;) {
        QByteArray header;
        if (!readHashed(package, digest, updateEntryHeaderSize, header))
            return false;
        // Type 0 is not a valid entry type, so no real entry can be mistaken for the terminator.
        if (header.count('\0') == updateEntryHeaderSize) {
            if (!package.atEnd())
                return false;
            // The digest covers everything from the magic through the terminator. toHex gives
            // lowercase, so the expected value must be lowercase too.
            if (QString::fromLatin1(digest.result().toHex()) != expectedSha256)
                return false;
            // isFile follows links, hence the separate link test.
            const QFileInfo main(root.filePath(mainExecutableName()));
            return !isLink(main) && main.isFile() && main.isExecutable();
        }

        // Byte 0 is the type, bytes 1-2 the path length and bytes 3-10 the content size, both
        // big-endian. A header of 01 00 05 followed by seven zeros and 0A means a plain file with
        // a 5-byte path and 10 bytes of content.
        const auto* raw = reinterpret_cast<const uchar*>(header.constData());
        const int type = raw[0];
        const int pathSize = qFromBigEndian<quint16>(raw + 1);
        const quint64 contentSize = qFromBigEndian<quint64>(raw + 3);
        // Checked before anything is read or created for the entry. Bounding the content by the
        // package size also keeps the later casts to qint64 in range.
        if (pathSize < 1 || pathSize > maxUpdatePathSize || type < 1 || type > 4
            || recorded.size() >= maxUpdateEntries || contentSize > static_cast<quint64>(packageSize))
            return false;

        QByteArray pathBytes;
        if (!readHashed(package, digest, pathSize, pathBytes))
            return false;
        const std::optional<QString> decoded = strictUtf8(pathBytes);
        if (!decoded || !validEntryPath(*decoded) || recorded.contains(*decoded))
            return false;
        const QString path = *decoded;

        // Parents are created on demand and not recorded, so a directory entry may still follow
        // the files inside it.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !root.mkpath(path.left(slash)))
            return false;
        // Recorded before the type is considered, so a path used by a link or directory cannot
        // come back as a file.
        recorded.insert(path);

        const auto entryType = static_cast<UpdateEntryType>(type);
        if (entryType == UpdateEntryType::Directory) {
            if (contentSize != 0 || !root.mkpath(path))
                return false;
            continue;
        }
        if (entryType == UpdateEntryType::SymbolicLink) {
            // A link's content is its target text, so it must be non-empty and obeys the path
            // limit.
            if (buildPlatform() == QLatin1String("windows") || contentSize < 1 || contentSize > maxUpdatePathSize)
                return false;
            QByteArray targetBytes;
            if (!readHashed(package, digest, static_cast<qint64>(contentSize), targetBytes))
                return false;
            // The link itself is never created, so the installed tree holds no links.
            const std::optional<QString> target = strictUtf8(targetBytes);
            if (!target || !linkTargetStaysInside(path, *target))
                return false;
            continue;
        }

        QFile file(root.filePath(path));
        // NewOnly also refuses a file whose name differs only in case from an existing one on a
        // case-insensitive file system, which the set of recorded paths would miss.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return false;
        quint64 remaining = contentSize;
        while (remaining > 0) {
            // A file of 600000 bytes asks for 262144, 262144 and then 75712 bytes; shorter reads
            // just add rounds.
            const qint64 wanted = static_cast<qint64>(std::min<quint64>(remaining, updateCopyChunkSize));
            const qint64 got = package.read(buffer.data(), wanted);
            // Zero here means the package ended inside the content.
            if (got <= 0)
                return false;
            digest.addData(QByteArrayView(buffer.constData(), got));
            if (file.write(buffer.constData(), got) != got)
                return false;
            remaining -= static_cast<quint64>(got);
        }
        // Buffered write errors may only surface now, and close returns no result.
        if (!file.flush())
            return false;
        if (entryType == UpdateEntryType::Executable) {
            const QFileDevice::Permissions executable =
                QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
            if (!file.setPermissions(file.permissions() | executable))
                return false;
        }
        file.close();
    }
}

bool verifyInstallTree(const QString& versionDirectory, const QString& expectedTree)
{
    const QFileInfo rootInfo(versionDirectory);
    if (!rootInfo.isDir() || isLink(rootInfo))
        return false;
    // With no trailing slash on the root, skipping its length plus one leaves the relative path:
    // "/opt/v7/bin/app" under "/opt/v7" becomes "bin/app".
    const QString rootPath = QDir::cleanPath(rootInfo.absoluteFilePath());

    const QByteArray emptyDigest = QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256);
    // Sorted by path bytes, which makes the digest independent of the order in which the file
    // system lists entries.
    QMap<QByteArray, QByteArray> entries;
    QByteArray buffer(updateCopyChunkSize, Qt::Uninitialized);

    // Hidden and system entries are included so that unexpected ones change the digest. Links are
    // not followed.
    QDirIterator walk(rootPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString name = info.fileName();
        // File managers create these on their own, so their presence must not alter the result.
        if (name == QLatin1String(".DS_Store") || name == QLatin1String("desktop.ini"))
            continue;
        const QByteArray key = path.mid(rootPath.size() + 1).toUtf8();
        if (entries.size() >= maxUpdateEntries || entries.contains(key) || isLink(info))
            return false;

        if (info.isDir()) {
            // Directories count as well, even empty ones; the fixed digest gives their values the
            // same 33 bytes as a file's.
            entries.insert(key, QByteArray(1, '\x04') + emptyDigest);
            continue;
        }
        // Refuses things such as sockets and devices.
        if (!info.isFile())
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QCryptographicHash content(QCryptographicHash::Sha256);
        for (;;) {
            const qint64 got = file.read(buffer.data(), buffer.size());
            if (got < 0)
                return false;
            if (got == 0)
                break;
            content.addData(QByteArrayView(buffer.constData(), got));
        }
        // Executables get the plain file code too, so the tree digest does not depend on
        // permission bits.
        entries.insert(key, QByteArray(1, '\x01') + content.result());
    }

    QCryptographicHash tree(QCryptographicHash::Sha256);
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        tree.addData(entry.key());
        // Paths cannot contain a zero byte and values have a fixed length, so different trees
        // cannot produce the same input.
        tree.addData(QByteArrayView("\0", 1));
        tree.addData(entry.value());
    }
    return QString::fromLatin1(tree.result().toHex()) == expectedTree;
}
