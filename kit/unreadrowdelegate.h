#pragma once

#include <QStyledItemDelegate>

// Item data role of a conversation row's unread count (an int; missing reads as 0).
inline constexpr int UnreadRole = Qt::UserRole + 12;

// Draws a red dot before every row with unread messages and, in a list widget,
// shortens each line of a row's text to the list's width.
class UnreadRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit UnreadRowDelegate(QObject* list);
    ~UnreadRowDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A row shortened to the list's width shows its whole text as tool tip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
