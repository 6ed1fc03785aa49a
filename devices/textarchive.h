#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The part of a message kept in the cloud text archive; empty when the
// message is not archivable (attachments, kinds, retracted, bad text).
QJsonObject archiveProjection(const QJsonObject& message);
// The record sealed for one archive owner, without "senderKey" and "recipientKey".
QJsonObject archiveBinding(const QString& serverId, const QString& owner, bool group, const QJsonObject& message);
// The conversation of a message as its archive owner sees it.
QString archiveScope(const QJsonObject& message, const QString& owner, bool group);
// Standard Base64 of a JSON text, empty when it does not decode.
QByteArray base64Field(const QJsonValue& value);

// Largest archive box accepted.
inline constexpr qsizetype maxArchiveBoxLength = 16384;
