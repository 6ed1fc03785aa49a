#pragma once

#include <QString>

// The updater's status as one line of compact JSON.
QString updateStatusJson();

// Installs the release a signed manifest describes; empty on success, else why not.
QString installLocalUpdate(const QString& manifestPath);
