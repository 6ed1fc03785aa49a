/*
 * A release takes one path through this code: writeRelease feeds entries to a PackageWriter, whose
 * bytes pass through write() into the file, the package digest and the size, while add and
 * addPattern also record what belongs in the tree digest. finish() has to come before manifestFor,
 * because it fixes the package digest and final size that the manifest quotes. The manifest is
 * then serialised, signed with a key pair derived afresh from the seed file, and written beside
 * the package. An unreadable seed or a failed write in writeRelease ends the process through
 * qFatal.
 */
#include "support/releasetool.h"

#include <QDir>
#include <QJsonDocument>
#include <QSysInfo>
#include <QtEndian>

#include <sodium.h>

namespace ReleaseTool {

namespace {

// One MiB, which is both the most pattern content held in memory at once and the length after
// which the pattern repeats.
constexpr qint64 patternChunk = 1 << 20;

// Folders have no content, so their tree entries carry the hash of zero bytes.
QByteArray emptyDigest()
{
    return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256);
}

// Names the tree digest leaves out wherever they are.
bool leftOut(const QByteArray& key)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole key; "a/b/.DS_Store" gives
    // ".DS_Store". Only the last part of the path counts.
    const QByteArray name = key.mid(key.lastIndexOf('/') + 1);
    return name == ".DS_Store" || name == "desktop.ini";
}

} // namespace

QByteArray testSeed()
{
    QFile file(QStringLiteral(VELMOR_TEST_RELEASE_SEED));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The test release seed %s cannot be read", VELMOR_TEST_RELEASE_SEED);
    // The trim drops a trailing newline. fromHex skips characters that are not hex digits instead
    // of failing, so the length check below is what catches a damaged seed.
    const QByteArray seed = QByteArray::fromHex(file.readAll().trimmed());
    if (seed.size() != crypto_sign_SEEDBYTES)
        qFatal("The test release seed must be 64 hex characters");
    return seed;
}

namespace {

// The test key pair; the caller zero-fills the secret key.
void testKeyPair(QByteArray& publicKey, QByteArray& secretKey)
{
    // sodium_init returns 1 when the library is already set up, so calling this for every
    // signature is fine; only a negative result is a failure.
    if (sodium_init() < 0)
        qFatal("libsodium cannot be initialised");
    QByteArray seed = testSeed();
    publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                             reinterpret_cast<unsigned char*>(secretKey.data()),
                             reinterpret_cast<const unsigned char*>(seed.constData()));
    sodium_memzero(seed.data(), static_cast<size_t>(seed.size()));
}

} // namespace

QByteArray testPublicKey()
{
    QByteArray publicKey;
    QByteArray secretKey;
    testKeyPair(publicKey, secretKey);
    sodium_memzero(secretKey.data(), static_cast<size_t>(secretKey.size()));
    return publicKey;
}

QByteArray sign(const QByteArray& message)
{
    QByteArray publicKey;
    QByteArray secretKey;
    testKeyPair(publicKey, secretKey);
    QByteArray signature(crypto_sign_BYTES, '\0');
    // The length pointer may be null because a detached signature always has crypto_sign_BYTES
    // bytes.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    sodium_memzero(secretKey.data(), static_cast<size_t>(secretKey.size()));
    return signature;
}

// Base64 carries the exact bytes that were signed, so checking the signature does not depend on
// serialising the JSON again in the same way.
QByteArray envelope(const QByteArray& manifestBytes)
{
    const QJsonObject object{{"manifest", QString::fromLatin1(manifestBytes.toBase64())},
                             {"signature", QString::fromLatin1(sign(manifestBytes).toBase64())}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray envelope(const QJsonObject& manifest)
{
    return envelope(QJsonDocument(manifest).toJson(QJsonDocument::Compact));
}

PackageWriter::PackageWriter(const QString& path) : m_file(path)
{
    m_ok = m_file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The magic goes through write() so that the digest and size include it. A failed open is not
    // reported here but by finish().
    write("VLUPDATE1\n");
}

void PackageWriter::write(QByteArrayView bytes)
{
    // Digest and size follow the bytes requested, even when the file takes fewer; m_ok then stays
    // false through to finish().
    m_digest.addData(bytes);
    m_size += bytes.size();
    if (m_file.write(bytes.data(), bytes.size()) != bytes.size())
        m_ok = false;
}

void PackageWriter::writeHeader(quint8 type, const QByteArray& path, quint64 contentSize)
{
    // One byte of type, two of path length and eight of content size, both big-endian, then the
    // path. A File "a/b" with 5 content bytes starts 01, 00 03, then seven zero bytes and 05. The
    // path length must fit in 16 bits.
    char header[11];
    header[0] = static_cast<char>(type);
    qToBigEndian<quint16>(static_cast<quint16>(path.size()), header + 1);
    qToBigEndian<quint64>(contentSize, header + 3);
    write(QByteArrayView(header, sizeof header));
    write(path);
}

void PackageWriter::recordTree(quint8 type, const QByteArray& path, const QByteArray& contentDigest)
{
    // Extraction creates every parent folder of an entry.
    for (qsizetype slash = path.indexOf('/'); slash > 0; slash = path.indexOf('/', slash + 1)) {
        // For "a/b/c" this records "a" and then "a/b"; a parent shared by several entries is
        // simply inserted again with the same value.
        const QByteArray parent = path.left(slash);
        if (!leftOut(parent))
            m_tree.insert(parent, QByteArray(1, '\x04') + emptyDigest());
    }
    // The parents are already recorded by now, so "a/.DS_Store" still puts "a" in the tree.
    if (leftOut(path))
        return;
    // Files and executables get the same mark, so the tree digest does not tell them apart. A
    // later entry with the same path replaces the earlier one.
    if (type == File || type == Executable)
        m_tree.insert(path, QByteArray(1, '\x01') + contentDigest);
    else if (type == Directory)
        m_tree.insert(path, QByteArray(1, '\x04') + emptyDigest());
    // Links are never created, so they have no place in the tree.
}

void PackageWriter::add(const Entry& entry)
{
    writeHeader(entry.type, entry.path, static_cast<quint64>(entry.content.size()));
    write(entry.content);
    recordTree(entry.type, entry.path, QCryptographicHash::hash(entry.content, QCryptographicHash::Sha256));
}

void PackageWriter::addPattern(quint8 type, const QByteArray& path, qint64 size, int start)
{
    writeHeader(type, path, static_cast<quint64>(size));
    QCryptographicHash content(QCryptographicHash::Sha256);
    // A size of 0 gives an empty chunk, and the loop below then never runs.
    QByteArray chunk(std::min(patternChunk, size), '\0');
    // With start 0, byte 1 is 7 and byte 37 is 259 & 0xff = 3. The i / 251 term shifts the
    // sequence by one every 251 bytes, so byte 251 is (1757 + 1) & 0xff = 222.
    for (qint64 i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((start + i * 7 + i / 251) & 0xff);
    for (qint64 written = 0; written < size;) {
        const qint64 count = std::min<qint64>(chunk.size(), size - written);
        const QByteArrayView part(chunk.constData(), count);
        content.addData(part);
        write(part);
        written += count;
    }
    recordTree(type, path, content.result());
}

// These bytes count in the package digest and size but leave no trace in the tree digest.
void PackageWriter::addRaw(const QByteArray& bytes)
{
    write(bytes);
}

bool PackageWriter::finish(bool terminator)
{
    // Eleven zero bytes are as long as an entry header, with a type of 0 that no entry type uses.
    if (terminator)
        write(QByteArray(11, '\0'));
    m_sha256 = QString::fromLatin1(m_digest.result().toHex());
    // The flush comes first so that it runs even after an earlier failure, and so that errors in
    // buffered data still reach the result.
    m_ok = m_file.flush() && m_ok;
    m_file.close();
    return m_ok;
}

QString PackageWriter::tree() const
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // QMap iterates in key order, so the digest does not depend on the order in which entries were
    // added. The zero byte marks where the path ends and its value begins.
    for (auto entry = m_tree.cbegin(); entry != m_tree.cend(); ++entry) {
        digest.addData(entry.key());
        digest.addData(QByteArrayView("\0", 1));
        digest.addData(entry.value());
    }
    return QString::fromLatin1(digest.result().toHex());
}

Entry mainExecutable(int version)
{
    return {Executable, "Velmor", "#!/bin/sh\necho " + QByteArray::number(version) + "\n"};
}

QJsonObject manifestFor(int version, const PackageWriter& package, const QString& fileName)
{
    return QJsonObject{{"format", 1},
                       {"product", "Velmor"},
                       {"version", version},
                       {"bytes", package.size()},
                       {"file", fileName},
                       {"sha256", package.sha256()},
                       {"tree", package.tree()},
                       {"minOS", "1"},
                       {"platform", "linux"},
                       {"arch", QSysInfo::buildCpuArchitecture()},
                       {"minBootstrap", 1}};
}

Release writeRelease(const QString& directory, int version, const QList<Entry>& extra,
                     const std::function<void(QJsonObject&)>& edit)
{
    Release release;
    release.directory = directory;
    QDir().mkpath(directory);
    const QString fileName = QStringLiteral("velmor-%1.vlu").arg(version);
    release.packagePath = directory + QLatin1Char('/') + fileName;
    PackageWriter package(release.packagePath);
    package.add(mainExecutable(version));
    for (const Entry& entry : extra)
        package.add(entry);
    if (!package.finish())
        qFatal("The test package %s cannot be written", qPrintable(release.packagePath));

    release.manifest = manifestFor(version, package, fileName);
    // The digests and size are already filled in and the signature is still to come, so an edited
    // manifest is validly signed even where it no longer matches the package.
    if (edit)
        edit(release.manifest);
    release.signedManifest = envelope(release.manifest);
    release.manifestPath = directory + QStringLiteral("/manifest.json");
    QFile file(release.manifestPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(release.signedManifest) != release.signedManifest.size())
        qFatal("The test manifest %s cannot be written", qPrintable(release.manifestPath));
    return release;
}

} // namespace ReleaseTool
