/*
 * Paints list rows with a dot for unread messages and each text line elided to the list's width.
 * The base class calls initStyleOption while painting, which is where the eliding happens;
 * helpEvent runs it again to learn whether a row's text was shortened.
 */
#include "kit/unreadrowdelegate.h"

#include <QHelpEvent>
#include <QListWidget>
#include <QPainter>
#include <QToolTip>

UnreadRowDelegate::UnreadRowDelegate(QObject* list)
    : QStyledItemDelegate(list)
{
}

UnreadRowDelegate::~UnreadRowDelegate() = default;

void UnreadRowDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const auto* list = qobject_cast<QListWidget*>(parent());
    if (!list)
        return;
    const int available = qMin(option->rect.width(), list->viewport()->width()) - 24;
    // An option whose rect is still empty gives 0 - 24 = -24; the text then stays whole.
    if (available <= 7)
        return;
    // The base delegate has turned the row's line feeds into line separators.
    QStringList lines = option->text.split(QChar::LineSeparator);
    for (QString& line : lines)
        line = option->fontMetrics.elidedText(line, Qt::ElideRight, available);
    option->text = lines.join(QChar::LineSeparator);
}

void UnreadRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (index.data(UnreadRole).toInt() <= 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem shifted(option);
    // Moving only the left edge narrows the row, so its text is elided 13 px earlier if the row
    // fits the viewport. The dot uses the unshifted rect and covers pixels 3 to 10 of the gap.
    shifted.rect.setLeft(shifted.rect.left() + 13);
    QStyledItemDelegate::paint(painter, shifted, index);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor("#ba2438"));
    painter->drawEllipse(QRect(option.rect.left() + 3, (option.rect.top() + option.rect.bottom()) / 2 - 4, 8, 8));
    painter->restore();
}

bool UnreadRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || index.data(Qt::ToolTipRole).isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QStyleOptionViewItem shown(option);
    initStyleOption(&shown, index);
    QString whole = index.data(Qt::DisplayRole).toString();
    // The styled text uses line separators, so without this every row of several lines would seem
    // shortened.
    whole.replace(QLatin1Char('\n'), QChar::LineSeparator);
    if (shown.text == whole) {
        QToolTip::hideText();
        return false;
    }
    whole.replace(QChar::LineSeparator, QLatin1Char('\n'));
    QToolTip::showText(event->globalPos(), whole, view);
    return true;
}
