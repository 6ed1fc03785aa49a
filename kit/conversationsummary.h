#pragma once

#include <QJsonObject>
#include <QString>

// The text of one conversation-list entry: the title with its marks, and a
// second line with the time and the preview or draft when there is one.
QString conversationSummary(const QJsonObject& row, QString title);
