#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class ChatClient;

// Largest avatar file and largest side, in bytes and pixels.
inline constexpr qsizetype maxAvatarBytes = 12288;
inline constexpr quint32 maxAvatarSide = 512;

// Lower-case hex SHA-256 of the image bytes (64 characters).
QString avatarHashOf(const QByteArray& png);
// Only the PNG header is read: signature, IHDR and a size of 1 to 512 pixels a side.
bool isValidAvatarPng(const QByteArray& png);
// The cache key of an account ("u:") or a group ("g:").
QString avatarKey(bool group, const QString& id);
// Moves an edit's "avatar" (Base64 of a PNG) out of fields into image and puts its
// hash in its place; an empty "avatar" clears the avatar. False, after reporting
// through the client, when the image is no valid avatar.
bool takeAvatarField(ChatClient& client, QJsonObject& fields, QByteArray& image);
