#pragma once

#include <QJsonObject>
#include <QString>

// The one text naming a contact in lists and searches: its distinct remark,
// nickname, user name and UID joined by " · ". The UID is the contact's
// "publicUid" where it has one (as the window header names accounts), else
// its "uid".
QString contactLabels(const QJsonObject& contact);
