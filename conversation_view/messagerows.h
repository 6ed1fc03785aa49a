#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class QTextDocument;
class QTextEdit;

// The table of one transcript row; measures the body once per font and text
// through widthCache, which starts afresh once it holds cacheLimit widths.
QString messageRowHtml(QTextEdit* browser, bool mine, const QString& index, const QString& avatar,
                       const QString& name, const QString& time, const QString& body, const QString& status,
                       QHash<QString, int>& widthCache, qsizetype cacheLimit = 1000);
// Paints the rounded bubbles behind the shown rows' bodies on the viewport.
void paintBubbles(QTextEdit* browser, const QJsonArray& shownRows, const QString& selfUid);
// The image name of a person's round avatar, added to the document when missing.
QString avatarResource(QTextDocument* document, const QString& uid, const QString& name, const QByteArray& png);
// "<img …/>" of the attachment's thumbnail, or empty when it has none usable.
QString insertThumbnail(QTextEdit* browser, const QJsonObject& attachment);
// "<img …/>" of a voice clip's bar graph, or empty without 32 levels.
QString waveformImage(QTextEdit* browser, const QJsonObject& attachment);
// A plain text as HTML with its web addresses as links.
QString linkifyText(const QString& text);
