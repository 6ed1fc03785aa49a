#pragma once

#include <QJsonObject>
#include <QtGlobal>

#include <functional>

// What the server should apply to this device's push delivery, from the account store:
// {"enabled", "dnd", "mutedPrivate", "mutedGroups"}. Lists follow the key order of "options";
// more than 1024 entries in either list switch delivery off and send both lists empty.
QJsonObject pushSettingsFor(const QJsonObject& accountData);

// Unix seconds as push registration sees them; tests move the clock through the seam.
qint64 pushClock();
void setPushClockForTesting(std::function<qint64()> clock);
