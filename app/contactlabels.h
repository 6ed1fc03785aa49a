#pragma once

#include <QJsonObject>
#include <QString>

// The one text naming a contact in lists and searches: its distinct remark,
// nickname, user name and uid joined by " · ".
QString contactLabels(const QJsonObject& contact);
