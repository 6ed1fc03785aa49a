#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The update store: staged versions beside the installed program, and the
// state that says which one waits for its first start, runs, or came before.
// Layout below updateStoreDir(): "state.json", "install.lock" and "versions".

// AppLocalDataLocation + "/desktop-updates".
QString updateStoreDir();

// store + "/versions/" + version + "-" + sha256 of a manifest or version record.
QString versionDir(const QJsonObject& manifest);

// "state.json" as an object; empty when it is missing, unreadable, not a JSON
// object or longer than 65,536 bytes.
QJsonObject readUpdateState();

// Writes the state whole through an atomic save file; never creates the store.
bool writeUpdateState(const QJsonObject& state);

// Whether a verified manifest is newer than everything the store holds or gave up.
bool isUpdateCandidate(const QJsonObject& manifest);

// {"active","build","pending","previous"} and "lastFailure" when set: compact, keys in order.
QString updateStatusJson();

// Verifies, extracts and records a release as "pending". Empty on success, else the refusal text.
QString stageUpdatePackage(const QByteArray& signedManifest, const QString& packagePath);

// Stages the release whose signed manifest is at this path; its package lies beside it.
QString installLocalUpdate(const QString& manifestPath);

// The main executable of a record that may still be started, else empty.
QString verifiedLaunchPath(QJsonObject record);

// Removes every version directory that no valid record of the state names.
void pruneVersions(const QJsonObject& state);
