// The single-column layout of the main window and of the group window, driven
// by real window widths, with real clients against the local chat server.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"
#include "social/groupwindow.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <memory>

namespace {

const QStringList navigationButtons = {"groupsButton", "blockedButton", "copyUidButton", "loginRequestsButton",
                                       "logoutButton"};

bool narrow(QWidget* window) { return window->property("compactWidth").toBool(); }

QMenu* phoneMenu(QWidget* window) { return named<QToolButton>(window, "phoneMenu")->menu(); }

// Opens and closes the phone menu as a click would, so that it brings itself up to date.
QList<QAction*> openPhoneMenu(QWidget* window)
{
    QMenu* menu = phoneMenu(window);
    menu->popup(window->mapToGlobal(QPoint(10, 10)));
    const QList<QAction*> actions = menu->actions();
    menu->hide();
    return actions;
}

// The phone menu's action that stands for a button, found by the button's text.
QAction* mirrorOf(QWidget* window, const QString& button)
{
    const QString text = named<QAbstractButton>(window, button.toLatin1().constData())->text();
    for (QAction* action : phoneMenu(window)->actions()) {
        if (!action->menu() && action->text() == text)
            return action;
    }
    return nullptr;
}

void clickRow(QListWidget* list, int row)
{
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

QStringList tabTexts(QWidget* window)
{
    QStringList texts;
    QLayout* row = named<QWidget>(window, "groupTabs")->layout();
    for (int i = 0; i < row->count(); ++i)
        texts.append(qobject_cast<QPushButton*>(row->itemAt(i)->widget())->text());
    return texts;
}

// Where a widget sits in the grid: row, column, row span, column span.
QList<int> placeOf(QWidget* window, const char* name)
{
    auto* grid = qobject_cast<QGridLayout*>(window->layout());
    int row = -1, column = -1, rows = -1, columns = -1;
    grid->getItemPosition(grid->indexOf(named<QWidget>(window, name)), &row, &column, &rows, &columns);
    return {row, column, rows, columns};
}

} // namespace

class CompactLayoutTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    int profiles = 0;

    std::unique_ptr<MainWindow> newWindow()
    {
        const QString profile = testbed->directory() + QString("/compact-%1").arg(++profiles);
        QDir().mkpath(profile);
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        return std::make_unique<MainWindow>();
    }

    // A shown main window signed in to a fresh account with one friend listed.
    std::unique_ptr<MainWindow> windowWithFriend(std::unique_ptr<ChatClient>& peer, int width)
    {
        auto window = newWindow();
        window->resize(900, 600);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return nullptr;
        // Signing in ends on the chat page with its conversation column, which is wide.
        if (!registerThroughPage(window.get(), QString("narrow%1").arg(profiles), ClientTestbed::password))
            return nullptr;
        window->resize(width, 600);
        peer = testbed->newClient(QString("narrowpeer%1").arg(profiles));
        if (!testbed->registerAccount(*peer, QString("narrowpeer%1").arg(profiles)))
            return nullptr;
        if (!testbed->makeFriends(*window->findChild<ChatClient*>(), *peer))
            return nullptr;
        auto* list = named<QListWidget>(window.get(), "friendList");
        const QString uid = peer->userId();
        if (!QTest::qWaitFor([&] { return rowOf(list, uid) >= 0; }, 30000))
            return nullptr;
        return window;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        isolateSettings(settingsDirectory.path());
        testbed = std::make_unique<ClientTestbed>();
        QVERIFY(testbed->isReady());
        testbed->pointWindowsHere();
    }

    // A window built 640 px wide is narrow from the first turn of the event loop,
    // before it was ever shown or resized again.
    void startsNarrowOnTheFirstTurn()
    {
        auto window = newWindow();
        window->resize(640, 600);
        QVERIFY(!window->property("compactWidth").isValid());
        QTRY_VERIFY(narrow(window.get()));
        QVERIFY(!named<QWidget>(window.get(), "phoneMenu")->isHidden());
        // The window's own menu: the chat page's style sheet would draw its disabled entries as enabled.
        QCOMPARE(phoneMenu(window.get())->parentWidget(), window.get());
        QVERIFY(named<QWidget>(window.get(), "backToSessions")->isHidden());
        QVERIFY(named<QWidget>(window.get(), "navRail")->isHidden());
        QVERIFY(!named<QWidget>(window.get(), "sessionPanel")->isHidden());
        QVERIFY(named<QWidget>(window.get(), "chatPanel")->isHidden());
        for (const QString& name : navigationButtons)
            QVERIFY2(named<QWidget>(window.get(), name.toLatin1().constData())->isHidden(), qPrintable(name));
    }

    // 700 px is wide, 699 px narrow; widths on the same side switch nothing.
    void switchesOnceAtTheLimit()
    {
        auto window = newWindow();
        window->resize(700, 600);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_VERIFY(window->property("compactWidth").isValid());
        QVERIFY(!narrow(window.get()));
        auto* sessions = named<QWidget>(window.get(), "sessionPanel");
        const int wideLimit = sessions->maximumWidth();
        QVERIFY(named<QWidget>(window.get(), "phoneMenu")->isHidden());

        window->resize(699, 600);
        QTRY_VERIFY(narrow(window.get()));
        QCOMPARE(sessions->maximumWidth(), QWIDGETSIZE_MAX);
        // A further switch to narrow would lift this limit again.
        sessions->setMaximumWidth(321);
        for (int width : {500, 650, 699})
            window->resize(width, 600);
        QTRY_COMPARE(window->width(), 699);
        QCOMPARE(sessions->maximumWidth(), 321);
        QVERIFY(narrow(window.get()));

        window->resize(700, 600);
        QTRY_VERIFY(!narrow(window.get()));
        QCOMPARE(sessions->maximumWidth(), wideLimit);
        QVERIFY(!named<QWidget>(window.get(), "navRail")->isHidden());
        QVERIFY(window->menuBar()->isVisible());
    }

    // Narrow, an opened conversation takes the place of the list; the back button
    // and an emptied selection return to the list and leave no active conversation.
    void backReturnsToTheList()
    {
        std::unique_ptr<ChatClient> peer;
        auto window = windowWithFriend(peer, 600);
        QVERIFY(window);
        auto* client = window->findChild<ChatClient*>();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTRY_VERIFY(narrow(window.get()));
        auto* sessions = named<QWidget>(window.get(), "sessionPanel");
        auto* chat = named<QWidget>(window.get(), "chatPanel");
        auto* back = named<QPushButton>(window.get(), "backToSessions");
        QVERIFY(sessions->isVisible() && !chat->isVisible() && !back->isVisible());

        QVERIFY(window->openConversation(client->accountKey(), false, peer->userId()));
        QVERIFY(chat->isVisible() && back->isVisible() && !sessions->isVisible());
        QVERIFY(window->property("compactChat").toBool());
        QTRY_COMPARE(ChatClientProbe::activeConversation(*client), peer->userId());
        // Narrow, the conversation's heading buttons are in its menu instead.
        QVERIFY(!named<QWidget>(window.get(), "verifyKeysButton")->isVisible());
        QVERIFY(!named<QWidget>(window.get(), "blockFriendButton")->isVisible());
        QMenu* friendMenu = named<QToolButton>(window.get(), "friendActions")->menu();
        int shown = 0;
        for (QAction* action : friendMenu->actions())
            shown += action->isVisible() ? 1 : 0;
        QCOMPARE(shown, 5);
        QVERIFY(saveScreenshot(window.get(), "main-window-narrow.png"));

        QTest::mouseClick(back, Qt::LeftButton);
        QVERIFY(sessions->isVisible() && !chat->isVisible() && !back->isVisible());
        QVERIFY(!window->property("compactChat").toBool());
        QCOMPARE(ChatClientProbe::activeConversation(*client), QString());

        auto* list = named<QListWidget>(window.get(), "friendList");
        clickRow(list, rowOf(list, peer->userId()));
        QVERIFY(chat->isVisible() && back->isVisible());
        QTRY_COMPARE(ChatClientProbe::activeConversation(*client), peer->userId());
        list->setCurrentRow(-1);
        QVERIFY(sessions->isVisible() && !chat->isVisible() && !back->isVisible());

        // Wide again: both columns, no back button, the heading buttons back in place.
        clickRow(list, rowOf(list, peer->userId()));
        window->resize(900, 600);
        QTRY_VERIFY(!narrow(window.get()));
        QVERIFY(sessions->isVisible() && chat->isVisible() && !back->isVisible());
        QVERIFY(named<QWidget>(window.get(), "verifyKeysButton")->isVisible());
        shown = 0;
        for (QAction* action : friendMenu->actions())
            shown += action->isVisible() ? 1 : 0;
        QCOMPARE(shown, 3);
        // The conversation stays open across the change and shows again when narrow.
        window->resize(600, 600);
        QTRY_VERIFY(narrow(window.get()));
        QVERIFY(chat->isVisible() && !sessions->isVisible());
    }

    // The phone menu holds the menu bar's menus and mirrors the navigation buttons;
    // a menu added later comes once, at the end.
    void phoneMenuFollowsTheWindow()
    {
        std::unique_ptr<ChatClient> peer;
        auto window = windowWithFriend(peer, 600);
        QVERIFY(window);
        QTRY_VERIFY(narrow(window.get()));
        QList<QAction*> actions = openPhoneMenu(window.get());
        for (QAction* bar : window->menuBar()->actions())
            QVERIFY(actions.contains(bar));
        for (const QString& name : navigationButtons) {
            QAction* mirror = mirrorOf(window.get(), name);
            QVERIFY2(mirror && mirror->isEnabled(), qPrintable(name));
        }

        QMenu* later = window->menuBar()->addMenu("later");
        named<QPushButton>(window.get(), "blockedButton")->setEnabled(false);
        named<QPushButton>(window.get(), "copyUidButton")->setText("copy it");
        for (int opened = 0; opened < 2; ++opened)
            actions = openPhoneMenu(window.get());
        QCOMPARE(actions.count(later->menuAction()), 1);
        QCOMPARE(actions.last(), later->menuAction());
        // The menus present from the start stay ahead of the navigation actions.
        const qsizetype firstMirror = actions.indexOf(mirrorOf(window.get(), "groupsButton"));
        for (QAction* bar : window->menuBar()->actions()) {
            if (bar != later->menuAction())
                QVERIFY(actions.indexOf(bar) < firstMirror);
        }
        QVERIFY(actions.indexOf(mirrorOf(window.get(), "logoutButton")) < actions.indexOf(later->menuAction()));
        QVERIFY(!mirrorOf(window.get(), "blockedButton")->isEnabled());
        QVERIFY(mirrorOf(window.get(), "copyUidButton"));
        QCOMPARE(mirrorOf(window.get(), "copyUidButton")->text(), QString("copy it"));

        // A mirror clicks its button.
        named<QPushButton>(window.get(), "blockedButton")->setEnabled(true);
        openPhoneMenu(window.get());
        ModalAnswers answers;
        answers.then([](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("黑名单"));
            dialog->close();
        });
        mirrorOf(window.get(), "blockedButton")->trigger();
        QCOMPARE(answers.answered, 1);
    }

    // The group window shows one page at a time when narrow and all three columns when wide.
    void groupWindowShowsOnePage()
    {
        auto [owner, member] = testbed->registeredFriends("compactowner", "compactmember");
        QVERIFY(owner && member);
        const QString gid = buildGroup(*owner, "窄窗口", {member.get()});
        QVERIFY(!gid.isEmpty());

        QMainWindow host;
        host.show();
        QPointer<GroupWindow> window = new GroupWindow(*owner, &host);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(600, 550);
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTRY_VERIFY(narrow(window));
        auto* groups = named<QListWidget>(window, "groupList");
        auto* members = named<QListWidget>(window, "memberList");
        auto* history = named<QWidget>(window, "groupHistory");
        auto* tabs = named<QWidget>(window, "groupTabs");
        QTRY_VERIFY(rowOf(groups, gid) >= 0);
        // The list page first.
        QVERIFY(groups->isVisible() && tabs->isVisible());
        QVERIFY(!history->isVisible() && !members->isVisible());
        QVERIFY(!named<QWidget>(window, "manage")->isVisible());
        QVERIFY(named<QWidget>(window, "createGroup")->isVisible());
        QVERIFY(!named<QWidget>(window, "groupSend")->isVisible());
        QCOMPARE(tabTexts(window), QStringList({"返回", "群列表", "群聊", "成员"}));

        clickRow(groups, rowOf(groups, gid));
        QCOMPARE(window->property("groupPage").toInt(), 1);
        QVERIFY(history->isVisible() && named<QWidget>(window, "groupEditor")->isVisible() && tabs->isVisible());
        QVERIFY(!groups->isVisible() && !members->isVisible());
        QVERIFY(!named<QWidget>(window, "createGroup")->isVisible());
        QTRY_COMPARE(ChatClientProbe::activeConversation(*owner), gid);
        QVERIFY(window->isShowingGroup(gid));
        QVERIFY(saveScreenshot(window, "group-window-narrow.png"));

        QVERIFY(clickButton(tabs, "成员"));
        QVERIFY(members->isVisible() && !history->isVisible() && !groups->isVisible());
        // An action of the members page says its result on that page: every
        // friend is in the group already.
        auto* status = named<QLabel>(window, "groupStatus");
        window->findChild<QAction*>("inviteMember")->trigger();
        QCOMPARE(status->text(), QString("没有可邀请的好友。"));
        QVERIFY(status->isVisible());
        QVERIFY(saveScreenshot(window, "group-window-narrow-members.png"));
        QVERIFY(!named<QWidget>(window, "groupQuote")->isVisible());
        QTRY_COMPARE(ChatClientProbe::activeConversation(*owner), QString());
        QVERIFY(!window->isShowingGroup(gid));

        window->resize(900, 550);
        QTRY_VERIFY(!narrow(window));
        QVERIFY(groups->isVisible() && members->isVisible() && history->isVisible() && !tabs->isVisible());
        QCOMPARE(groups->maximumWidth(), 200);
        QCOMPARE(members->maximumWidth(), 155);
        QCOMPARE(placeOf(window, "groupList"), QList<int>({1, 0, 3, 1}));
        QCOMPARE(placeOf(window, "memberList"), QList<int>({1, 2, 3, 1}));
        QCOMPARE(placeOf(window, "groupHistory"), QList<int>({1, 1, 1, 1}));
        QCOMPARE(placeOf(window, "groupEditor"), QList<int>({3, 1, 1, 1}));
        QTRY_COMPARE(ChatClientProbe::activeConversation(*owner), gid);
        // The page chosen while narrow comes back with the narrow layout.
        window->resize(600, 550);
        QTRY_VERIFY(narrow(window));
        QVERIFY(members->isVisible() && !history->isVisible());
        QCOMPARE(placeOf(window, "memberList"), QList<int>({1, 0, 3, 3}));

        // The tabs and their back button follow the language.
        QVERIFY(setInterfaceLanguage("en"));
        QTRY_COMPARE(tabTexts(window), QStringList({"Back", "Groups", "Group chat", "Member"}));
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE(tabTexts(window), QStringList({"返回", "群列表", "群聊", "成员"}));

        QVERIFY(clickButton(tabs, "返回"));
        QTRY_VERIFY(window.isNull());
    }
};

QTEST_MAIN(CompactLayoutTest)
#include "tst_compactlayout.moc"
