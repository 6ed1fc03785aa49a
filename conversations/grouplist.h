#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

// Trust on first use: true when key (Base64 of 32 bytes) may stand for uid, and then
// recorded in pins; false, with pins unchanged, for a bad key or one that differs
// from the key pinned before.
bool pinIdentityKey(QJsonObject& pins, const QString& uid, const QString& key);
// The "uid" texts of the entries; an entry without one contributes the empty text.
QSet<QString> uidSet(const QJsonArray& entries);
// The first entry of an array of objects whose field equals value; empty when none.
QJsonObject firstWith(const QJsonArray& entries, const char* field, const QString& value);
