#pragma once

#include <QByteArray>
#include <QString>

class QFile;

// Package layout: magic, entries, and a terminator of 11 zero bytes.
inline constexpr char updatePackageMagic[] = "VLUPDATE1\n";
inline constexpr qsizetype updatePackageMagicSize = sizeof(updatePackageMagic) - 1;
inline constexpr qsizetype updateEntryHeaderSize = 11;
inline constexpr int maxUpdateEntries = 100000;
inline constexpr int maxUpdatePathSize = 2048;
inline constexpr qint64 updateCopyChunkSize = 262144;

// Entry types.
enum class UpdateEntryType : quint8 { File = 1, Executable = 2, SymbolicLink = 3, Directory = 4 };

// Streams the package (open for reading, at position 0) into the empty target
// directory, hashing every byte in the same pass. True when the whole package
// was extracted, its SHA-256 equals expectedSha256 and the main executable is
// in place. Files are created new-only; links are checked but never created.
// On false, whatever was written stays for the caller to discard.
bool extractUpdatePackage(QFile& package, const QString& targetDirectory, const QString& expectedSha256);

// True when the tree digest of the directory as it lies on disk equals expectedTree.
bool verifyInstallTree(const QString& versionDirectory, const QString& expectedTree);
