#pragma once

#include <QJsonObject>
#include <QString>

// Compact JSON of [kind, from, id]: the key of one withdrawn message.
QString recallKey(const QString& kind, const QString& from, const QString& id);
QString messageRecallKey(const QString& kind, const QJsonObject& message);
// True when the store's "withdrawn" holds the recall key of this message.
bool isWithdrawn(const QJsonObject& accountData, const QString& kind, const QJsonObject& message);
// The placeholder that stands in for a withdrawn message.
QJsonObject retractedCopy(const QJsonObject& message);
// Applies one recall event {kind, from, id} to the store in place.
void applyRecall(QJsonObject& accountData, const QJsonObject& event, const QString& ownUid);
