#pragma once

#include <QJsonObject>

// What this build can do on this machine, as the one-line report the updater
// reads after installing a version.
QJsonObject runtimeReport();

// Prints the report on standard output; 0 when its "ok" is true, else 1.
// Needs an application object whose window icon is already set.
int checkRuntime();
