#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The label of a platform word a device gave at sign-in: "ios" gives "iOS",
// "macos" "macOS", "windows" "Windows", "android" "Android", "linux" "Linux"
// (exact, case-sensitive); anything else none.
QString platformLabel(const QString& platform);

// A device's own name: its trimmed "deviceName" followed by " · " and its
// platform label, the label once when the name is empty or the same word in
// another letter case; empty when the server gave neither.
QString deviceLine(const QJsonObject& device);

// A row of a list of devices: the distinct non-empty names joined by " · ",
// then "安全码 " with the first group of the safety code of the device key of
// account uid on this server, the group that device's own code starts with.
// Two devices of one account differ at a glance even with equal names.
QString deviceRowText(const QStringList& names, const QString& origin, const QString& uid, const QString& key);
