#pragma once

#include <QJsonObject>
#include <QString>

// True when the store's "withdrawn" holds the recall key of this message.
bool isWithdrawn(const QJsonObject& store, const QString& kind, const QJsonObject& message);
// The placeholder that stands in for a withdrawn message.
QJsonObject retractedCopy(const QJsonObject& message);
// Applies one recall event {kind, from, id} to the store.
void applyRecall(QJsonObject& store, const QJsonObject& event);
