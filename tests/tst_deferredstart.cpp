// The program's main window shows its sign-in page before it builds the rest:
// what exists right after construction, that showing it completes it to the
// same window the whole build gives, and that every way in before that builds
// the rest first.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>

namespace {

// Parts the sign-in page does not need.
const char* const laterParts[] = {"centralwidget", "chatPanel", "accountMark", "logoutButton", "loginRequestsButton", "navigationUnread", "sessionsUnread", "groupsUnread",
                                  "settingsNav", "settingsPage", "interfaceLanguage", "backToSessions",
                                  "phoneMenu"};

// Every widget and action below the window by class and name, sorted, and the
// menu bar's titles in their order.
QStringList shape(QMainWindow& window)
{
    QStringList parts;
    for (QObject* object : window.findChildren<QObject*>()) {
        if (object->isWidgetType() || qobject_cast<QAction*>(object))
            parts.append(QString("%1 %2").arg(object->metaObject()->className(), object->objectName()));
    }
    parts.sort();
    for (QAction* action : window.menuBar()->actions())
        parts.append("menu " + action->text());
    return parts;
}

QStringList menuTitles(QMainWindow& window)
{
    QStringList titles;
    for (QAction* action : window.menuBar()->actions())
        titles.append(action->text());
    return titles;
}

QString groupTitle(QWidget* page, int index)
{
    const QList<QGroupBox*> groups = page->findChildren<QGroupBox*>();
    return index < groups.size() ? groups.at(index)->title() : QString();
}

} // namespace

class DeferredStartTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    int profiles = 0;

    // The next window gets a profile of its own, pointed at the local server.
    void freshProfile()
    {
        testbed->pointWindowsHere(QString("deferred-%1").arg(++profiles));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        isolateSettings(settingsDirectory.path());
        testbed = std::make_unique<ClientTestbed>();
        QVERIFY(testbed->isReady());
        QVERIFY(setInterfaceLanguage("zh-Hans"));
    }

    void cleanup() { QVERIFY(setInterfaceLanguage("zh-Hans")); }

    void onlyTheFirstPageBeforeShowing()
    {
        freshProfile();
        MainWindow whole;
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        QVERIFY(!window.isComplete());
        for (const char* name : laterParts)
            QVERIFY2(!window.findChild<QObject*>(QLatin1String(name)), name);
        auto* stack = qobject_cast<QStackedWidget*>(window.centralWidget());
        QVERIFY(stack);
        QCOMPARE(stack->count(), 1);
        QCOMPARE(stack->currentWidget(), named<QWidget>(&window, "AccountPage"));
        // The menu bar is the same from the start.
        QCOMPARE(menuTitles(window), menuTitles(whole));
        QVERIFY(window.findChild<QObject*>("languageChrome"));
        // Nothing is built while the window stays hidden.
        QCoreApplication::processEvents();
        QVERIFY(!window.isComplete());
    }

    void showingCompletesTheWindow()
    {
        freshProfile();
        MainWindow whole;
        whole.show();
        QVERIFY(QTest::qWaitForWindowExposed(&whole));
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.isComplete());
        for (const char* name : laterParts)
            QVERIFY2(window.findChildren<QObject*>(QLatin1String(name)).size() == 1, name);
        QTRY_COMPARE(shape(window), shape(whole));
        auto* stack = qobject_cast<QStackedWidget*>(window.centralWidget());
        QVERIFY(stack);
        QCOMPARE(stack->count(), 2);
        QVERIFY(named<QWidget>(&window, "AccountPage")->isVisible());
        QVERIFY(!named<QWidget>(&window, "chatPanel")->isVisible());
        QCOMPARE(named<QWidget>(&window, "centralwidget")->styleSheet(),
                 named<QWidget>(&whole, "centralwidget")->styleSheet());
        QCOMPARE(window.size(), whole.size());
        QCOMPARE(window.windowTitle(), whole.windowTitle());
        QVERIFY(saveScreenshot(&window, "deferred-signin.png"));
        QVERIFY(saveScreenshot(&whole, "whole-signin.png"));
    }

    // Questions about the chat page before it exists have the signed-out answers.
    void questionsBeforeCompletion()
    {
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        QCOMPARE(window.currentConversation(), QString());
        QVERIFY(!window.conversationVisible());
        QVERIFY(!window.openConversation(QString(), false, "someone"));
        auto* self = window.findChild<QAction*>("selfConversation");
        QVERIFY(self);
        self->trigger();
        QVERIFY(!window.isComplete());
        // Shown and active, before the first exposure has built the rest.
        window.show();
        QApplication::setActiveWindow(&window);
        QTRY_VERIFY(QGuiApplication::applicationState() == Qt::ApplicationActive || window.isComplete());
        if (!window.isComplete())
            QVERIFY(!window.conversationVisible());
    }

    // Each way into the window before it is shown builds the rest first.
    void needsBuildTheRest_data()
    {
        QTest::addColumn<std::function<void(MainWindow&, ChatClient&)>>("use");
        QTest::addColumn<QString>("status");
        QTest::newRow("refresh") << std::function<void(MainWindow&, ChatClient&)>(
            [](MainWindow& window, ChatClient&) { window.refresh(); }) << QString();
        QTest::newRow("client changed") << std::function<void(MainWindow&, ChatClient&)>(
            [](MainWindow&, ChatClient& client) { emit client.changed(); }) << QString();
        QTest::newRow("client signed in") << std::function<void(MainWindow&, ChatClient&)>(
            [](MainWindow&, ChatClient& client) { emit client.authenticated(); }) << QString();
        QTest::newRow("client failure") << std::function<void(MainWindow&, ChatClient&)>(
            [](MainWindow&, ChatClient& client) { emit client.failed("服务器不可用"); }) << QString("服务器不可用");
    }

    void needsBuildTheRest()
    {
        QFETCH(std::function<void(MainWindow&, ChatClient&)>, use);
        QFETCH(QString, status);
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        auto* client = window.findChild<ChatClient*>();
        QVERIFY(client);
        QSignalSpy unread(&window, &MainWindow::unreadCountChanged);
        use(window, *client);
        QVERIFY(window.isComplete());
        QVERIFY(window.findChild<QObject*>("settingsPage"));
        QCOMPARE(qobject_cast<QStackedWidget*>(window.centralWidget())->count(), 2);
        if (!status.isEmpty())
            QCOMPARE(named<QLabel>(&window, "authStatus")->text(), status);
        // Signed out, the late first look announces nothing, as the constructor's did not.
        QCOMPARE(unread.size(), 0);
    }

    // A sign-in before the window was ever shown goes straight to the chat page.
    void signInBeforeCompletion()
    {
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        auto* client = window.findChild<ChatClient*>();
        QSignalSpy accounts(&window, &MainWindow::notificationAccountChanged);
        client->setServer("127.0.0.1", testbed->server().port(), testbed->certificatePath());
        QVERIFY(testbed->registerAccount(*client, QString("early%1").arg(profiles)));
        QVERIFY(window.isComplete());
        QCOMPARE(qobject_cast<QStackedWidget*>(window.centralWidget())->currentIndex(), 1);
        QVERIFY(named<QLabel>(&window, "username")->text().contains("UID"));
        QTRY_VERIFY(!accounts.isEmpty());
        QCOMPARE(accounts.last().first().toString(), client->accountKey());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(named<QWidget>(&window, "chatPanel")->isVisible());
    }

    // The whole way through the real sign-in page, then the settings.
    void signInThroughThePageThenSettings()
    {
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        window.resize(900, 620);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString username = QString("deferred%1").arg(profiles);
        QVERIFY(registerThroughPage(&window, username, ClientTestbed::password));
        QVERIFY(!window.findChild<ChatClient*>()->userId().isEmpty());
        // The account button, made after the account menu, shows the account.
        QTRY_VERIFY(named<QToolButton>(&window, "accountMark")->toolTip().contains(username));
        auto* settings = named<QToolButton>(&window, "settingsNav");
        QVERIFY(settings->isVisible());
        QTest::mouseClick(settings, Qt::LeftButton);
        QTRY_VERIFY(named<QWidget>(&window, "settingsPage")->isVisible());
        QVERIFY(!named<QWidget>(&window, "chatPanel")->isVisible());
        QTest::mouseClick(named<QPushButton>(&window, "settingsBack"), Qt::LeftButton);
        QTRY_VERIFY(named<QWidget>(&window, "chatPanel")->isVisible());
    }

    // A language chosen before the rest is built shows in what is built first and
    // in what is built later, and both follow the next change.
    void languageChangeBeforeCompletion()
    {
        freshProfile();
        MainWindow window(MainWindow::Build::FirstPageFirst);
        QVERIFY(setInterfaceLanguage("en"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.isComplete());
        auto* settingsPage = named<QWidget>(&window, "settingsPage");
        // Built first.
        QTRY_COMPARE(menuTitles(window).value(0), QString("Account"));
        // Built later: the form's page and what the code adds.
        QCOMPARE(named<QPushButton>(&window, "logoutButton")->text(), QString("Log out"));
        QCOMPARE(named<QPushButton>(&window, "loginRequestsButton")->text(), QString("Sign-in requests"));
        QCOMPARE(groupTitle(settingsPage, 0), QString("General"));

        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE(named<QPushButton>(&window, "loginRequestsButton")->text(), QString("登录申请"));
        QTRY_COMPARE(groupTitle(settingsPage, 0), QString("通用设置"));
        QTRY_COMPARE(named<QPushButton>(&window, "logoutButton")->text(), QString("退出登录"));
        QTRY_COMPARE(menuTitles(window).value(0), QString("账号"));
    }
};

QTEST_MAIN(DeferredStartTest)
#include "tst_deferredstart.moc"
