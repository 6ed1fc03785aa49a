#pragma once

#include <QString>

class QWidget;

// Lets the person choose NFC (receiving, where it reads) or Bluetooth and carries one link.
// The received link in the receiving role; always empty when sharing.
QString openNearbyTransport(QWidget* parent, bool share, const QString& link);

// Receives a link from a nearby device; empty when nothing arrived or the person cancelled.
QString receiveLinkNearby(QWidget* parent);

// Offers a link to a nearby device.
void shareLinkNearby(QWidget* parent, const QString& link);
