#pragma once

#include <QString>

// The local file name for an attachment name chosen by its sender.
QString safeAttachmentName(QString name);
