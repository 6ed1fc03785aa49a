#pragma once

#include <QString>

// The staging file of a transfer beside the account store: named by the blob id,
// never by the transfer key, so "local-" downloads share the ".download" name.
QString transferStagingPath(const QString& storePath, const QString& blob, bool upload);
