#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class QWidget;

// Display text of a moderation code; an unknown code is shown as it is.
// The texts are translated once, at the first call.
QString caseText(const QString& code);
// One decision as plain lines: receipt, action and policy, scope, period, and
// the review outcome or the pending appeal.
QString caseSummary(const QJsonObject& decision);
// Lets the user choose one of the codes by its text; empty when cancelled.
QString pickCaseCode(QWidget* parent, const QString& title, const QStringList& codes);
