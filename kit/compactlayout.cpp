/*
 * Switches two chat windows between a wide layout with columns side by side and a narrow one that
 * shows one page at a time. Both layout classes look up their widgets by object name, add the
 * extra controls and then start a WidthMonitor, which calls their apply when the window crosses
 * the width limit. The current state is kept in dynamic properties of the window, so a page chosen
 * earlier survives a change of width. Each switch also tells the hook whether the conversation is
 * showing. Layouts and monitors are children of the window and go with it.
 */
#include "kit/compactlayout.h"

#include "kit/livelanguage.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QLabel>
#include <QList>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScroller>
#include <QTimer>
#include <QToolButton>

#include <array>
#include <utility>

namespace {

constexpr int narrowLimit = 699;
constexpr int unlimited = QWIDGETSIZE_MAX;

// Reports every change between the wide and the narrow layout of its window.
class WidthMonitor : public QObject {
public:
    WidthMonitor(QWidget* window, std::function<void(bool)> onChange)
        : QObject(window)
        , window(window)
        , onChange(std::move(onChange))
    {
    }
    ~WidthMonitor() override = default;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            evaluate();
        // The event is only observed; the window still handles it.
        return false;
    }

    void evaluate()
    {
        // A width of 699 gives 1 and 700 gives 0, so resizing within one range reports nothing.
        const int narrow = window->width() <= narrowLimit ? 1 : 0;
        if (narrow == lastNarrow)
            return;
        lastNarrow = narrow;
        onChange(narrow == 1);
    }

private:
    QWidget* window;
    std::function<void(bool)> onChange;
    // -1 equals neither state, so the first evaluation reports in either case.
    int lastNarrow = -1;
};

// Starts watching the window; its first layout comes on the next turn of the
// event loop, even before the window is shown or resized.
void monitor(QWidget* window, std::function<void(bool)> onChange)
{
    auto* widthMonitor = new WidthMonitor(window, std::move(onChange));
    window->installEventFilter(widthMonitor);
    // The monitor is the context object, so nothing runs if the window is gone by then.
    QTimer::singleShot(0, widthMonitor, [widthMonitor] { widthMonitor->evaluate(); });
}

// A widget or layout the window's form must have.
template <class T>
T* required(QObject& window, const char* name)
{
    // The search covers the whole tree below the window and also checks the type. qFatal ends the
    // program, so callers can use the result without a null test.
    T* found = window.findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("The narrow layout needs \"%s\"", name);
    return found;
}

void touchScrolling(QListWidget* list)
{
    // The gesture is grabbed on the viewport, the widget that receives a list's touch events.
    QScroller::grabGesture(list->viewport(), QScroller::TouchGesture);
}

// The main window's layout: narrow, either the session list or the conversation fills the window,
// and the navigation buttons and menu bar menus move into one popup menu.
class ConversationLayout : public QObject {
public:
    ConversationLayout(QMainWindow& window, std::function<void(bool)> hook)
        : QObject(&window)
        , window(window)
        , hook(std::move(hook))
    {
        // This order is shared by navigation and navigationActions, which are paired by index when
        // the menu opens.
        const std::array<const char*, 5> names{"groupsButton", "blockedButton", "copyUidButton", "loginRequestsButton",
                                               "logoutButton"};
        for (std::size_t i = 0; i < names.size(); ++i)
            navigation[i] = required<QAbstractButton>(window, names[i]);
        navRail = required<QWidget>(window, "navRail");
        sessionPanel = required<QWidget>(window, "sessionPanel");
        chatPanel = required<QWidget>(window, "chatPanel");
        friendList = required<QListWidget>(window, "friendList");
        // Read before the narrow layout lifts the limit; apply restores it when the window is wide
        // again.
        sessionWidth = sessionPanel->maximumWidth();
        friendActions = required<QToolButton>(window, "friendActions");
        verifyKeys = required<QAbstractButton>(window, "verifyKeysButton");
        blockFriend = required<QAbstractButton>(window, "blockFriendButton");
    }

    void install()
    {
        // Long names and texts never widen the window.
        window.centralWidget()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
        required<QLabel>(window, "friendInformation")->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Beside the header's expanding spacer an ignored width would be none at all:
        // the user's name keeps its natural width where there is room and may shrink.
        auto* username = required<QLabel>(window, "username");
        username->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        username->setMinimumWidth(1);

        // Narrow, the two buttons of the conversation heading move into its menu.
        if (QMenu* menu = friendActions->menu()) {
            for (QAbstractButton* button : {verifyKeys, blockFriend}) {
                QAction* action = menu->addAction(button->text());
                // The menu entry clicks the hidden button, so the button's own handlers do the
                // work and a disabled button ignores it.
                QObject::connect(action, &QAction::triggered, button, &QAbstractButton::click);
                friendMenuActions.append(action);
            }
        }

        auto* brand = required<QHBoxLayout>(window, "brandLayout");
        QWidget* owner = brand->parentWidget();
        back = new QPushButton(QObject::tr("返回"), owner);
        back->setObjectName(QStringLiteral("backToSessions"));
        LiveLanguage::markContext(back, "QObject");
        back->hide();
        brand->insertWidget(0, back);
        phoneMenu = new QToolButton(owner);
        phoneMenu->setObjectName(QStringLiteral("phoneMenu"));
        phoneMenu->setText(QObject::tr("更多"));
        LiveLanguage::markContext(phoneMenu, "QObject");
        phoneMenu->setPopupMode(QToolButton::InstantPopup);
        // setMenu does not take ownership, so the menu is made a child of the window.
        auto* menu = new QMenu(&window);
        phoneMenu->setMenu(menu);
        phoneMenu->hide();
        brand->addWidget(phoneMenu);

        // Called before the navigation entries are added, which puts the menu bar's menus at the
        // top.
        addMenuBarMenus(menu);
        for (QAbstractButton* button : navigation) {
            QAction* action = menu->addAction(button->text());
            QObject::connect(action, &QAction::triggered, button, &QAbstractButton::click);
            navigationActions.append(action);
        }
        // Texts and enabled states of the buttons may have changed since the last time, so they
        // are copied whenever the menu is about to open.
        QObject::connect(menu, &QMenu::aboutToShow, this, [this, menu] {
            // Menus added to the menu bar later (the update menu) come at the end, once.
            addMenuBarMenus(menu);
            for (qsizetype i = 0; i < navigationActions.size(); ++i) {
                navigationActions.at(i)->setText(navigation.at(std::size_t(i))->text());
                navigationActions.at(i)->setEnabled(navigation.at(std::size_t(i))->isEnabled());
            }
        });

        // A click counts even on the row that is already current, so after going back the same
        // conversation can be opened again; a change of row alone would not report that.
        QObject::connect(friendList, &QListWidget::itemClicked, this, [this] { showOpened(); });
        QObject::connect(back, &QPushButton::clicked, this, [this] {
            // Puts the on-screen keyboard away, as the list that follows needs no typing.
            QGuiApplication::inputMethod()->hide();
            showList();
        });
        // Row -1 means that no contact is current, for example after the list was cleared, so
        // there is no conversation left to show.
        QObject::connect(friendList, &QListWidget::currentRowChanged, this, [this](int row) {
            if (row == -1)
                showList();
        });

        // Comes after the controls are built, because apply uses the back button, the phone menu
        // and both action lists.
        monitor(&window, [this](bool narrow) { apply(narrow); });
        touchScrolling(friendList);
    }

    // A conversation was opened: narrow, it takes the place of the list.
    void showOpened()
    {
        // In the wide layout list and conversation are both visible, so there is nothing to
        // switch.
        if (!compact())
            return;
        // Without a current contact this shows the list and not an empty conversation.
        showConversation(friendList->currentItem() != nullptr);
    }

private:
    // Until the first apply the property is unset and reads as false, so the window counts as
    // wide.
    bool compact() const { return window.property("compactWidth").toBool(); }

    void addMenuBarMenus(QMenu* menu)
    {
        // Menus are recognised by their menuAction, so a repeated call adds just those that are
        // new. Entries of the menu bar without a submenu are passed over.
        const QList<QAction*> present = menu->actions();
        for (QAction* action : window.menuBar()->actions()) {
            if (action->menu() && !present.contains(action->menu()->menuAction()))
                menu->addMenu(action->menu());
        }
    }

    // For the narrow layout: exactly one of the two panels is made visible, and the back button
    // appears with the conversation. The state is stored so that apply can restore it.
    void showConversation(bool open)
    {
        window.setProperty("compactChat", open);
        sessionPanel->setVisible(!open);
        chatPanel->setVisible(open);
        back->setVisible(open);
        hook(open);
    }

    void showList()
    {
        if (compact())
            showConversation(false);
    }

    void apply(bool narrow)
    {
        // Set before the rest, since showOpened and showList decide by this property.
        window.setProperty("compactWidth", narrow);
        navRail->setVisible(!narrow);
        window.menuBar()->setVisible(!narrow);
        for (QAction* action : std::as_const(friendMenuActions))
            action->setVisible(narrow);
        // The two heading buttons follow the friendActions button. isHidden is used because it
        // stays false while merely the surrounding window is not shown yet, where isVisible would
        // already report false.
        for (QAbstractButton* button : {verifyKeys, blockFriend})
            button->setVisible(!narrow && !friendActions->isHidden());
        phoneMenu->setVisible(narrow);
        for (QAbstractButton* button : navigation)
            button->setVisible(!narrow);
        if (narrow) {
            sessionPanel->setMaximumWidth(unlimited);
            // The wide branch leaves "compactChat" alone. A conversation open at 600 px is
            // therefore back in view after widening to 900 and returning to 600, provided a
            // contact is still current.
            showConversation(window.property("compactChat").toBool() && friendList->currentItem());
        } else {
            sessionPanel->setMaximumWidth(sessionWidth);
            sessionPanel->show();
            chatPanel->show();
            back->hide();
            // Wide, the conversation is in view whether or not one was opened, so the hook gets
            // true.
            hook(true);
        }
    }

    QMainWindow& window;
    std::function<void(bool)> hook;
    std::array<QAbstractButton*, 5> navigation{};
    QWidget* navRail = nullptr;
    QWidget* sessionPanel = nullptr;
    QWidget* chatPanel = nullptr;
    QListWidget* friendList = nullptr;
    QToolButton* friendActions = nullptr;
    QAbstractButton* verifyKeys = nullptr;
    QAbstractButton* blockFriend = nullptr;
    QPushButton* back = nullptr;
    QToolButton* phoneMenu = nullptr;
    QList<QAction*> friendMenuActions;
    QList<QAction*> navigationActions;
    int sessionWidth = unlimited;
};

// The group window's layout: narrow, the group list, the chat and the member list become pages 0,
// 1 and 2, chosen with a row of tabs.
class GroupLayout : public QObject {
public:
    GroupLayout(QWidget& window, std::function<void(bool)> hook)
        : QObject(&window)
        , window(window)
        , hook(std::move(hook))
    {
        // apply moves widgets between grid cells, so any other kind of layout cannot work here.
        grid = qobject_cast<QGridLayout*>(window.layout());
        if (!grid)
            qFatal("The narrow group layout needs a grid");
        groupList = required<QListWidget>(window, "groupList");
        memberList = required<QListWidget>(window, "memberList");
        history = required<QWidget>(window, "groupHistory");
        editor = required<QWidget>(window, "groupEditor");
        heading = required<QWidget>(window, "heading");
        quote = required<QWidget>(window, "groupQuote");
        manage = required<QWidget>(window, "manage");
        status = required<QWidget>(window, "groupStatus");
        banner = required<QLabel>(window, "groupBanner");
        for (const char* name : {"createGroup", "joinByLink", "invites"})
            listButtons.append(required<QWidget>(window, name));
        for (const char* name : {"groupMedia", "mentionMember", "groupSend"})
            chatButtons.append(required<QWidget>(window, name));
    }

    void install()
    {
        tabs = new QWidget(&window);
        tabs->setObjectName(QStringLiteral("groupTabs"));
        auto* row = new QHBoxLayout(tabs);
        // The position of a title is its page number, which the button passes to showPage.
        const std::array<QString, 3> titles{QObject::tr("群列表"), QObject::tr("群聊"), QObject::tr("成员")};
        for (int page = 0; page < int(titles.size()); ++page) {
            auto* button = new QPushButton(titles.at(std::size_t(page)), tabs);
            LiveLanguage::markContext(button, "QObject");
            row->addWidget(button);
            QObject::connect(button, &QPushButton::clicked, this, [this, page] { showPage(page); });
        }
        // The tabs get row 5 across all three columns, below the rows 1 to 3 that apply
        // rearranges.
        grid->addWidget(tabs, 5, 0, 1, 3);
        tabs->hide();

        auto* close = new QPushButton(QObject::tr("返回"), tabs);
        close->setObjectName(QStringLiteral("closePhoneGroups"));
        LiveLanguage::markContext(close, "QObject");
        row->insertWidget(0, close);
        QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);

        // Picking a group leads to its chat. In the wide layout this merely records page 1, so a
        // later narrowing opens the chat.
        QObject::connect(groupList, &QListWidget::itemClicked, this, [this] { showPage(1); });

        monitor(&window, [this](bool narrow) { apply(narrow); });
        touchScrolling(groupList);
        touchScrolling(memberList);
    }

private:
    void apply(bool narrow)
    {
        window.setProperty("compactWidth", narrow);
        tabs->setVisible(narrow);
        const int span = narrow ? 3 : 1;
        groupList->setMaximumWidth(narrow ? unlimited : 200);
        memberList->setMaximumWidth(narrow ? unlimited : 155);
        // Adding a widget that the grid already holds moves it. The member list, for example, goes
        // from column 2 with span 1 to column 0 with span 3. Narrow, the pages share the same
        // cells, so showPage must follow to leave one of them visible.
        grid->addWidget(groupList, 1, 0, 3, span);
        grid->addWidget(memberList, 1, narrow ? 0 : 2, 3, span);
        grid->addWidget(history, 1, narrow ? 0 : 1, 1, span);
        grid->addWidget(editor, 3, narrow ? 0 : 1, 1, span);
        // An unset property reads as 0, so a window that starts out narrow begins with the group
        // list.
        showPage(window.property("groupPage").toInt());
    }

    void showPage(int page)
    {
        const bool narrow = window.property("compactWidth").toBool();
        // Stored in the wide layout too, where the page has no visible effect until the window
        // gets narrow.
        window.setProperty("groupPage", page);
        groupList->setVisible(page == 0 || !narrow);
        memberList->setVisible(page == 2 || !narrow);
        // True for page 1 and for any page in the wide layout; it decides everything that belongs
        // to the conversation.
        const bool chat = page == 1 || !narrow;
        for (QWidget* widget : {history, editor, heading})
            widget->setVisible(chat);
        // Actions of every page report into the status line: it stays in sight on each.
        status->setVisible(true);
        // Narrow, this is offered beside the chat and the members but not on the group list.
        manage->setVisible(page != 0 || !narrow);
        // An empty banner stays hidden even on the chat page, so it takes up no space.
        banner->setVisible(chat && !banner->text().isEmpty());
        hook(chat);
        // The quote is only hidden here; returning to the chat page does not bring it back by
        // itself.
        if (narrow && page != 1)
            quote->hide();
        for (QWidget* widget : std::as_const(listButtons))
            widget->setVisible(page == 0 || !narrow);
        for (QWidget* widget : std::as_const(chatButtons))
            widget->setVisible(chat);
    }

    QWidget& window;
    std::function<void(bool)> hook;
    QGridLayout* grid = nullptr;
    QListWidget* groupList = nullptr;
    QListWidget* memberList = nullptr;
    QWidget* history = nullptr;
    QWidget* editor = nullptr;
    QWidget* heading = nullptr;
    QWidget* quote = nullptr;
    QWidget* manage = nullptr;
    QWidget* status = nullptr;
    QLabel* banner = nullptr;
    QWidget* tabs = nullptr;
    QList<QWidget*> listButtons;
    QList<QWidget*> chatButtons;
};

} // namespace

namespace Compact {

// The returned function holds a guarded pointer, because the caller may keep it longer than the
// window that owns the layout; after that a call does nothing.
std::function<void()> installConversationLayout(QMainWindow& window, std::function<void(bool)> hook)
{
    auto* layout = new ConversationLayout(window, std::move(hook));
    layout->install();
    QPointer<ConversationLayout> guard(layout);
    return [guard] {
        if (guard)
            guard->showOpened();
    };
}

// The layout's pointer is not kept: its constructor makes it a child of the window, which deletes
// it.
void installGroupLayout(QWidget& window, std::function<void(bool)> hook)
{
    (new GroupLayout(window, std::move(hook)))->install();
}

} // namespace Compact
