#pragma once

// Test release tool: writes update packages the way release tooling does,
// computes their tree digest from the entries it writes, and signs manifests
// with the test release key (the seed in tests/updates/release-test.seed).

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace ReleaseTool {

// The 32-byte seed and public key of the test release key.
QByteArray testSeed();
QByteArray testPublicKey();

// Ed25519 detached signature with the test release key.
QByteArray sign(const QByteArray& message);

// The compact signed envelope {"manifest", "signature"} over exactly these manifest bytes.
QByteArray envelope(const QByteArray& manifestBytes);
QByteArray envelope(const QJsonObject& manifest);

// Entry types as the package format numbers them.
enum Type : quint8 { File = 1, Executable = 2, Link = 3, Directory = 4 };

// One entry with its whole content.
struct Entry {
    quint8 type;
    QByteArray path;
    QByteArray content;
};

// Streams a package to a file: magic, entries, terminator. The package digest
// and the tree digest of what extraction puts on disk are computed on the way.
class PackageWriter {
public:
    explicit PackageWriter(const QString& path);

    void add(const Entry& entry);
    // A file whose `size` content bytes are a counting pattern, written in chunks.
    void addPattern(quint8 type, const QByteArray& path, qint64 size, int start = 0);
    // Raw bytes, for headers and streams no release tool would write.
    void addRaw(const QByteArray& bytes);
    // Writes the terminator (unless told not to) and closes the file.
    bool finish(bool terminator = true);

    QString sha256() const { return m_sha256; }
    QString tree() const;
    qint64 size() const { return m_size; }

private:
    void write(QByteArrayView bytes);
    void writeHeader(quint8 type, const QByteArray& path, quint64 contentSize);
    void recordTree(quint8 type, const QByteArray& path, const QByteArray& contentDigest);

    QFile m_file;
    QCryptographicHash m_digest{QCryptographicHash::Sha256};
    QMap<QByteArray, QByteArray> m_tree;
    QString m_sha256;
    qint64 m_size = 0;
    bool m_ok = true;
};

// The main executable a release must carry on this platform.
Entry mainExecutable(int version);

// A manifest that passes every check, for a finished package with this file name.
QJsonObject manifestFor(int version, const PackageWriter& package, const QString& fileName);

// A release written into a folder: the package, its signed manifest file "manifest.json".
struct Release {
    QString directory;
    QString manifestPath;
    QString packagePath;
    QJsonObject manifest;
    QByteArray signedManifest;
};

// Writes a release of `version` holding the main executable and the extra entries.
// `edit` may change the manifest before it is signed.
Release writeRelease(const QString& directory, int version, const QList<Entry>& extra = {},
                     const std::function<void(QJsonObject&)>& edit = {});

} // namespace ReleaseTool
