#pragma once

#include <QJsonObject>
#include <QString>

// The UID every text shows for an account, as the window header shows the own
// one: the "publicUid" the account store knows for uid (the own account's, or
// that of an entry of the friends, friend requests, blocked list, message
// requests or group members), else uid itself.
QString shownUid(const QJsonObject& store, const QString& ownUid, const QString& uid);

// The same for an entry naming an account, which may carry its own "publicUid".
QString shownUid(const QJsonObject& store, const QString& ownUid, const QJsonObject& entry);
