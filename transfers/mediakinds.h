#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// "image", "gif", "video", "thumbnail", "avatar", "voice" or "file".
using MediaKind = QString;

// These three answer "image", "gif", "video" or an empty string.
QString mediaKindForMime(const QString &mime);
QString mediaKindForPath(const QString &path);
QString mediaKindForBytes(const QByteArray &data);

// Kind of a local file: content first, then the name, then the path, then a
// known declared kind, else "file". Never empty.
MediaKind detectMediaKind(const QString &path, const QString &name, const QString &declared);

bool isVisualMediaKind(const QString &kind);

// For a full manifest or its public form.
bool isVisualAttachment(const QJsonObject &attachment);

// True when the attachment may travel only through the media relay.
bool needsRelay(const QJsonObject &attachment);
