#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

class ChatClient;
class QTemporaryDir;
class QWidget;

// Downloads and verifies the message's attachment into target with a modal
// progress dialog. True only when the download completed and target is a
// regular file; the caller owns target and its directory.
bool fetchAttachment(QWidget* parent, ChatClient& client, bool group, const QJsonObject& message,
                     const QString& target);
// The message as the conversation holds it now, or an empty object when the
// account changed or the message was withdrawn, removed or changed.
QJsonObject currentAttachmentMessage(const QString& accountKey, ChatClient& client, bool group,
                                     const QJsonObject& message);
// Downloads the attachment into directory under its safe name; its local file
// URL, or an empty URL when the download failed or the message changed.
QUrl attachmentFileUrl(QWidget* parent, ChatClient& client, bool group, const QJsonObject& message,
                       QTemporaryDir& directory);
