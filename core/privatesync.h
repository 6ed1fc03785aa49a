#pragma once

#include <QJsonObject>

// Numbers a newly stored received message (not a reaction) with the store's next arrival number.
void stampArrival(QJsonObject& accountData, QJsonObject& row);

// The row kept for a message whose sealed copy did not open or disagreed with the
// server's item: only what the item itself says, and no body.
QJsonObject undecryptableCopy(const QJsonObject& item, bool group);
