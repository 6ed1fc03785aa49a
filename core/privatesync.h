#pragma once

#include <QJsonObject>

// Numbers a newly stored received message (not a reaction) with the store's next arrival number.
void stampArrival(QJsonObject& accountData, QJsonObject& row);
