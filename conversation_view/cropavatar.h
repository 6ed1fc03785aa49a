#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QWidget;

// Lets the user cut a square avatar out of the picture at path. No value when
// path is empty or the user cancels; an empty array when the file cannot be
// used or no size fits the avatar limit; otherwise the avatar PNG.
std::optional<QByteArray> cropAvatar(QWidget* parent, const QString& path);
