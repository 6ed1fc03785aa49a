#pragma once

#include "conversation_view/playmedia.h"

#include <QJsonObject>
#include <QString>

class QWidget;

// Shows a downloaded attachment by its kind: pictures in the image viewer,
// videos and voice clips in the player, anything else as an evidence page.
void openMediaPreview(QWidget* parent, const QString& path, const QJsonObject& attachment, DialogHook hook);
