/*
 * Draws a friend request row by hand: a rounded background, the icon, then up to three lines of
 * text beside it. The model supplies the request as JSON under Qt::UserRole + 1, the last line
 * under + 2 and the status under + 3. paint and sizeHint share their spacing only by convention,
 * so a change to one needs the other adjusted.
 */
#include "social/requestdelegate.h"

#include "social/openfriendfinder.h"

#include <QJsonObject>
#include <QPainter>

RequestDelegate::~RequestDelegate() = default;

void RequestDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // initStyleOption fetches the index's icon into this copy, as the option passed in is const.
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QIcon icon = item.icon;
    item.icon = QIcon();
    // The view uses one painter for many rows; without save and restore, pen and font would carry
    // over to the next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);

    const QPalette& palette = option.palette;
    const QColor text = palette.color(QPalette::Text);
    QColor fill = palette.color(QPalette::Base);
    const QColor accent = palette.color(QPalette::Highlight);
    QColor secondary = text;
    secondary.setAlphaF(0.85f);
    if (option.state & QStyle::State_Selected) {
        // Tints the background with 14% of the highlight: base 255 and highlight 55 give 219.3 +
        // 7.7 = 227.
        const auto mix = [](int base, int highlight) { return qRound(base * 0.86 + highlight * 0.14); };
        fill = QColor(mix(fill.red(), accent.red()), mix(fill.green(), accent.green()), mix(fill.blue(), accent.blue()));
    }
    painter->setBrush(fill);
    if (option.state & QStyle::State_HasFocus)
        painter->setPen(QPen(accent, 1));
    else
        painter->setPen(Qt::NoPen);
    const QRect rect = option.rect;
    // The inset of one pixel keeps the focus outline inside the row.
    painter->drawRoundedRect(rect.adjusted(1, 1, -1, -1), 7, 7, Qt::AbsoluteSize);

    // Centres the icon between the margins. For a row of 60 at top 0, bottom() is 59, the span 47
    // and the offset 3, so the icon starts at 9.
    const int iconTop = rect.top() + 6;
    const int iconSpan = rect.bottom() - 6 - iconTop;
    const QRect iconRect(rect.left() + 10, iconTop + (iconSpan - 40) / 2, 40, 40);
    icon.paint(painter, iconRect, Qt::AlignCenter, QIcon::Normal, QIcon::Off);

    const int left = rect.left() + 60;
    const int width = qMax(0, rect.right() - 10 - left);
    const QFontMetrics metrics(option.font);
    const int lineHeight = metrics.height() + 2;
    int top = rect.top() + 6;

    const QJsonObject row = index.data(Qt::UserRole + 1).toJsonObject();
    const QString status = index.data(Qt::UserRole + 3).toString();
    // The status takes at most half the width. Of 200 pixels, a status needing 52 leaves 140 for
    // the name; a very long one gets 100 and leaves 92.
    const int statusWidth = qMin(width / 2, metrics.horizontalAdvance(status) + 2);
    const int nameWidth = qMax(0, width - statusWidth - 8);
    QFont nameFont = option.font;
    nameFont.setWeight(QFont::DemiBold);
    // The name is elided with the metrics of its heavier font, since those of the normal font
    // would misjudge its width.
    const QFontMetrics nameMetrics(nameFont);
    painter->setFont(nameFont);
    painter->setPen(text);
    painter->drawText(QRect(left, top, nameWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(friendDisplayName(row.value("peer").toObject()), Qt::ElideRight, nameWidth));
    painter->setFont(option.font);
    painter->setPen(secondary);
    painter->drawText(QRect(left + width - statusWidth, top, statusWidth, lineHeight), Qt::AlignRight | Qt::AlignVCenter,
                      metrics.elidedText(status, Qt::ElideRight, statusWidth));
    top += lineHeight;

    // Line breaks become spaces so that the note fits one line; a blank note takes no line and the
    // last line moves up.
    const QString note = row.value("note").toString().simplified();
    if (!note.isEmpty()) {
        painter->setPen(text);
        painter->drawText(QRect(left, top, width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(note, Qt::ElideRight, width));
        top += lineHeight;
    }
    painter->setPen(secondary);
    painter->drawText(QRect(left, top, width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(index.data(Qt::UserRole + 2).toString(), Qt::ElideRight, width));
    painter->restore();
}

QSize RequestDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // Always reserves three lines, with or without a note. A font height of 16 gives 68, while 12
    // gives 56 and is raised to 60.
    return QSize(144, qMax(60, 3 * QFontMetrics(option.font).height() + 20));
}
