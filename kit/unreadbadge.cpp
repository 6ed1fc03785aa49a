/*
 * Shows an unread count as a label over its host's top-right corner. setCount updates the text and
 * places the label, and an event filter on the host places it again whenever the host is resized.
 */
#include "kit/unreadbadge.h"

#include <QEvent>

UnreadBadge::UnreadBadge(QWidget* host, const char* objectName)
    : QLabel(host)
{
    if (objectName && *objectName)
        setObjectName(QLatin1String(objectName));
    setAttribute(Qt::WA_TransparentForMouseEvents);  // clicks reach the host
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral(
        "QLabel { background:#ba2438; color:white; font-weight:bold; border-radius:8px; padding:0 4px; }"));
    host->installEventFilter(this);
    hide();
}

UnreadBadge::~UnreadBadge() = default;

void UnreadBadge::setCount(int n)
{
    if (n == count)
        return;
    count = n;
    setText(n <= 99 ? QString::number(n) : QStringLiteral("99+"));
    setAccessibleName(QString::number(n));
    // place() reads the label's width, so the new text must be sized first.
    adjustSize();
    place();
    setVisible(n > 0);
    raise();
}

void UnreadBadge::place()
{
    const QWidget* host = parentWidget();
    // A 100 px host and a 20 px badge give x = 79.
    move(qMax(0, host->width() - width() - 1), 1);
}

bool UnreadBadge::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QLabel::eventFilter(watched, event);
}
