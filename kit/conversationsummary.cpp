/*
 * Builds the text from a JSON row by putting marks around the title, then adds a second line when
 * there is a preview or draft; absent keys fall back to values that add nothing.
 */
#include "kit/conversationsummary.h"

#include <QCoreApplication>
#include <QDateTime>

QString conversationSummary(const QJsonObject& row, QString title)
{
    if (row.value("pinned").toBool(false))
        title.prepend(QObject::tr("置顶 · "));
    const int unread = row.value("unread").toInt(0);
    if (unread != 0)
        title += QObject::tr(" · %1 未读").arg(unread);
    if (row.value("muted").toBool(false))
        title += QObject::tr(" · 免打扰");
    // Messages held until a new device of their sender is verified.
    const int held = row.value("deferred").toInt(0);
    if (held > 0)
        title += QObject::tr(" · %1 条待核对").arg(held);

    QString second = row.value("preview").toString();
    // simplified() turns line breaks into spaces, which keeps the draft on one line, and makes a
    // draft of nothing but whitespace count as none.
    const QString draft = row.value("draft").toString().simplified();
    if (!draft.isEmpty())
        second = QObject::tr("草稿 · %1").arg(draft.left(50));
    if (second.isEmpty())
        return title;

    title += '\n';
    const qint64 time = row.value("time").toInteger(0);
    if (time != 0)
        title += QDateTime::fromSecsSinceEpoch(time).toString(QStringLiteral("MM-dd HH:mm "));
    return title + second;
}
