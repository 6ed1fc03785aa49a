#pragma once

#include "buildsettings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Identity of the running build, which every release is matched against.
inline constexpr int buildNumber = VELMOR_BUILD_NUMBER;

// "linux", "windows" or "macos".
QString buildPlatform();
// QSysInfo::buildCpuArchitecture().
QString buildArchitecture();
// Path of the program inside a version directory.
QString mainExecutableName();

// Where the trusted release public key lives: 64 lower-case hex characters and a line feed.
inline constexpr char releaseKeyResource[] = ":/updates/release.pub";

// Largest signed manifest; callers read one byte more so that a longer file is refused as too large.
inline constexpr qsizetype maxSignedManifestSize = 65536;

// "version" as an int; 0 when absent or not an integer.
int manifestVersion(const QJsonObject& object);

// A string member decoded as standard Base64; empty when absent, not a string or
// holding a character outside the alphabet.
QByteArray decodeBase64Field(const QJsonObject& object, const QString& name);

// Checks a signed manifest envelope against the embedded release key and this
// system. Empty on success, with manifest set to the verified release manifest;
// otherwise the refusal text, and manifest is left as it was.
QString verifyReleaseManifest(const QByteArray& signedBytes, QJsonObject& manifest);

// The same against a given key file and system version.
QString verifyReleaseManifest(const QByteArray& signedBytes, QJsonObject& manifest, const QString& keyPath,
                              const QString& systemVersion);

// The version text minOS is compared with: the kernel version on Linux, else the product version.
QString operatingSystemVersion();

// The leading run of dot-separated decimal segments (at most four) of a version
// text, such as {"6", "1", "0"} for "6.1.0-18-amd64"; empty when it has none.
QList<QByteArray> versionSegments(const QString& text);

// Compares two segment lists as version numbers: negative, zero or positive.
// A list that is a prefix of the other is the lower.
int compareVersions(const QList<QByteArray>& left, const QList<QByteArray>& right);
