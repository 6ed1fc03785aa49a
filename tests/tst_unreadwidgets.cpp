// The unread badge and the unread-row delegate.

#include "kit/unreadbadge.h"
#include "kit/unreadrowdelegate.h"

#include <QApplication>
#include <QListView>
#include <QListWidget>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>

namespace {

// Reaches the delegate's option preparation, as the view does before painting.
class DelegateProbe : public UnreadRowDelegate {
public:
    using UnreadRowDelegate::UnreadRowDelegate;

    QStyleOptionViewItem prepared(QAbstractItemView* view, const QModelIndex& index, int leftShift = 0) const
    {
        QStyleOptionViewItem option;
        option.initFrom(view);
        option.rect = view->visualRect(index);
        option.rect.setLeft(option.rect.left() + leftShift);
        initStyleOption(&option, index);
        return option;
    }
};

QImage paintRow(UnreadRowDelegate& delegate, QAbstractItemView* view, const QModelIndex& index)
{
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = QRect(0, 0, 200, 40);
    QImage image(200, 40, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    return image;
}

} // namespace

class UnreadWidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void badgeCount_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("accessibleName");
        QTest::addColumn<bool>("visible");
        QTest::newRow("zero") << 0 << "0" << "0" << false;
        QTest::newRow("one") << 1 << "1" << "1" << true;
        QTest::newRow("99") << 99 << "99" << "99" << true;
        QTest::newRow("100") << 100 << "99+" << "100" << true;
        QTest::newRow("150") << 150 << "99+" << "150" << true;
        QTest::newRow("1000") << 1000 << "99+" << "1000" << true;
        QTest::newRow("negative") << -3 << "-3" << "-3" << false;
    }

    void badgeCount()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(QString, accessibleName);
        QFETCH(bool, visible);
        QWidget host;
        host.resize(200, 40);
        auto* badge = new UnreadBadge(&host, "badge");
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(!badge->isVisible());
        QCOMPARE(badge->objectName(), QString("badge"));
        QVERIFY(badge->testAttribute(Qt::WA_TransparentForMouseEvents));
        badge->setCount(count);
        QCOMPARE(badge->text(), text);
        QCOMPARE(badge->accessibleName(), accessibleName);
        QCOMPARE(badge->isVisible(), visible);
    }

    void badgePlacement_data()
    {
        QTest::addColumn<int>("hostWidth");
        QTest::addColumn<QPoint>("position");
        QTest::newRow("wide host") << 200 << QPoint(175, 1);
        QTest::newRow("host narrower than the badge") << 10 << QPoint(0, 1);
    }

    void badgePlacement()
    {
        QFETCH(int, hostWidth);
        QFETCH(QPoint, position);
        QWidget host;
        host.resize(hostWidth, 30);
        auto* badge = new UnreadBadge(&host, nullptr);
        badge->setFixedWidth(24);
        badge->setCount(3);
        QCOMPARE(badge->pos(), position);
        QVERIFY(badge->objectName().isEmpty());
    }

    void badgeFollowsTheHost()
    {
        QWidget host;
        host.resize(200, 30);
        auto* badge = new UnreadBadge(&host, "badge");
        badge->setFixedWidth(24);
        badge->setCount(5);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        host.resize(300, 30);
        QCOMPARE(badge->pos(), QPoint(275, 1));
        // The same count again changes nothing, not even the place.
        badge->move(10, 10);
        badge->setCount(5);
        QCOMPARE(badge->pos(), QPoint(10, 10));
        // A first count of 0 still takes effect; a second one changes nothing.
        auto* fresh = new UnreadBadge(&host, "fresh");
        fresh->setCount(0);
        QCOMPARE(fresh->accessibleName(), QString("0"));
        fresh->move(20, 20);
        fresh->setCount(0);
        QCOMPARE(fresh->pos(), QPoint(20, 20));
    }

    // A dot 7 px right of the row's left edge on its middle, for positive counts only.
    void rowDot_data()
    {
        QTest::addColumn<QVariant>("unread");
        QTest::addColumn<bool>("dot");
        QTest::newRow("three") << QVariant(3) << true;
        QTest::newRow("zero") << QVariant(0) << false;
        QTest::newRow("negative") << QVariant(-2) << false;
        QTest::newRow("absent") << QVariant() << false;
        QTest::newRow("not a number") << QVariant("many") << false;
    }

    void rowDot()
    {
        QFETCH(QVariant, unread);
        QFETCH(bool, dot);
        QListWidget list;
        auto* item = new QListWidgetItem("Ann", &list);
        item->setData(UnreadRole, unread);
        UnreadRowDelegate delegate(&list);
        QListWidget plainList;
        new QListWidgetItem("Ann", &plainList);
        const QImage row = paintRow(delegate, &list, list.model()->index(0, 0));
        const QImage plain = paintRow(delegate, &plainList, plainList.model()->index(0, 0));
        QCOMPARE(row.pixelColor(7, 19) == QColor("#ba2438"), dot);
        if (!dot)
            QCOMPARE(row, plain);
    }

    // Each line shortened to the list's width less 24 px (13 px less for an unread row).
    void rowElision_data()
    {
        QTest::addColumn<int>("listWidth");
        QTest::addColumn<int>("shift");
        QTest::addColumn<bool>("shortened");
        QTest::newRow("list of 300 px") << 300 << 0 << true;
        QTest::newRow("unread row") << 300 << 13 << true;
        QTest::newRow("list of 31 px") << 31 << 0 << false;
    }

    void rowElision()
    {
        QFETCH(int, listWidth);
        QFETCH(int, shift);
        QFETCH(bool, shortened);
        QListWidget list;
        list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list.setFrameShape(QFrame::NoFrame);
        list.resize(listWidth, 200);
        const QString first = QString("A long first line ").repeated(10);
        const QString text = first + "\nshort";
        new QListWidgetItem(text, &list);
        auto* delegate = new DelegateProbe(&list);
        list.setItemDelegate(delegate);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QStyleOptionViewItem option = delegate->prepared(&list, list.model()->index(0, 0), shift);
        const QStringList lines = option.text.split(QChar::LineSeparator);
        QCOMPARE(lines.size(), 2);
        if (!shortened) {
            QCOMPARE(lines.join('\n'), text);
            return;
        }
        const int available = qMin(option.rect.width(), list.viewport()->width()) - 24;
        QCOMPARE(available, listWidth - shift - 24);
        QCOMPARE(lines.at(0), option.fontMetrics.elidedText(first, Qt::ElideRight, available));
        QVERIFY(lines.at(0).endsWith(QChar(0x2026)));
        QCOMPARE(lines.at(1), QString("short"));
    }

    // A shortened row shows its whole text as tool tip; a row that fits shows none.
    void shortenedRowsShowTheirText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("tipped");
        QTest::newRow("long name") << QString(64, QChar(0x540d)) + "\n12-17 09:30 hello" << true;
        QTest::newRow("fits") << QString("peer\n12-17 09:30 hi") << false;
    }

    void shortenedRowsShowTheirText()
    {
        QFETCH(QString, text);
        QFETCH(bool, tipped);
        QListWidget list;
        list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list.resize(220, 200);
        auto* item = new QListWidgetItem(text, &list);
        list.setItemDelegate(new UnreadRowDelegate(&list));
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QToolTip::hideText();
        const QPoint at = list.visualItemRect(item).center();
        QHelpEvent help(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
        QApplication::sendEvent(list.viewport(), &help);
        if (tipped)
            QTRY_COMPARE(QToolTip::text(), text);
        else
            QVERIFY(!QToolTip::isVisible());
        QToolTip::hideText();
    }

    void otherViewsAreNotShortened()
    {
        QStandardItemModel model;
        const QString text = QString("A long first line ").repeated(10);
        model.appendRow(new QStandardItem(text));
        QListView view;
        view.setModel(&model);
        view.resize(100, 100);
        auto* delegate = new DelegateProbe(&view);
        view.setItemDelegate(delegate);
        QCOMPARE(delegate->prepared(&view, model.index(0, 0)).text, text);
        model.item(0)->setData(2, UnreadRole);
        const QImage row = paintRow(*delegate, &view, model.index(0, 0));
        QCOMPARE(row.pixelColor(7, 19), QColor("#ba2438"));
    }
};

QTEST_MAIN(UnreadWidgetsTest)
#include "tst_unreadwidgets.moc"
