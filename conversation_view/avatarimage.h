#pragma once

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QString>

// A received avatar PNG scaled to fit 88×88, or a null pixmap when the bytes
// are no acceptable avatar.
QPixmap decodeAvatar(const QByteArray& png);
// The same for an avatar carried as standard Base64 text.
QPixmap decodeAvatarText(const QString& base64);
// The round 64×64 avatar: the picture, or a coloured disc with the name's
// first letter when there is none.
QImage renderAvatar(const QString& name, const QByteArray& png, uint colourSeed);
