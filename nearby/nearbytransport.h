#pragma once

#include <QString>

class QWidget;

// Receives a link from a nearby device; empty when nothing arrived or the person cancelled.
QString receiveLinkNearby(QWidget* parent);

// Offers a link to a nearby device.
void shareLinkNearby(QWidget* parent, const QString& link);
