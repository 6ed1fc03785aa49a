#pragma once

#include <QString>

class QWidget;

// Asks for a link: pasted, scanned with the camera, read from a QR image or
// received from a nearby device. Returns the text trimmed when the person
// accepts, else an empty text. *fromNearby (when given) tells whether a
// nearby device supplied it.
QString openPairingInput(QWidget* parent, const QString& title, bool* fromNearby);
