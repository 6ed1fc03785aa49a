#pragma once

// Heavy libraries (media, Bluetooth, NFC, the camera, QR) come in modules that
// are loaded when a feature first needs them, so that start-up does not pay for
// them. A module is a shared library with one factory function.

#include <QString>
#include <QStringList>

// Where the module `name` is looked for: modules/ in the program's folder (an
// installed tree that carries its own), modules/ beside that folder (the build
// tree), then where this build keeps its modules (a staged copy of the program
// runs from a folder of its own).
QStringList moduleCandidates(const QString& name);

// Loads the first of `candidates` that loads and resolves `symbol` in it; the
// library stays loaded for the rest of the run, since its objects live on in
// the windows. Null, with every distinct reason in `error`, when none does.
QFunctionPointer resolveModuleFunction(const QStringList& candidates, const char* symbol, QString& error);
