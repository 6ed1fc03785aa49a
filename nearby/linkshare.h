#pragma once

#include <QString>

class QWidget;

// Shows a link as a QR code, with an optional explanation, a button that
// copies it and one that offers it to a nearby device. Nothing for an empty link.
void openLinkShare(QWidget* parent, const QString& title, const QString& link, const QString& text);
