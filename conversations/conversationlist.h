#pragma once

#include <QJsonObject>

// The order of the conversation list: pinned first, then the newest "time",
// then the smaller "id" by UTF-16 code units.
bool conversationBefore(const QJsonObject& a, const QJsonObject& b);
