// Tray messages, the badge and push entry points of the message alerts, alone
// and behind a real main window whose peer writes while it is minimized.

#include "app/mainwindow.h"
#include "app/messagealerts.h"
#include "core/chatclient.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Lets every step queued so far run: queued calls on the application run in order.
void drainQueued()
{
    bool reached = false;
    QMetaObject::invokeMethod(qApp, [&reached] { reached = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(reached);
}

} // namespace

class MessageAlertsTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    std::unique_ptr<MessageAlerts> alerts;

    // An enabled alerts object for account "a1", child of the application.
    void enable()
    {
        alerts->setAccount("a1");
        alerts->setEnabled(true);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        isolateSettings(settingsDirectory.path());
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    }

    void init() { alerts = std::make_unique<MessageAlerts>(qApp); }
    void cleanup() { alerts.reset(); }

    void construction()
    {
        QCOMPARE(alerts->objectName(), QString("messageAlerts"));
        QCOMPARE(alerts->parent(), qApp);
    }

    void requestsShowOnlyForTheirAccount_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<int>("unread");
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown") << true << "a1" << "peer" << 1 << true;
        QTest::newRow("other account") << true << "a2" << "peer" << 1 << false;
        QTest::newRow("empty conversation") << true << "a1" << "" << 1 << false;
        QTest::newRow("unread 0") << true << "a1" << "peer" << 0 << false;
        QTest::newRow("disabled") << false << "a1" << "peer" << 1 << false;
    }

    void requestsShowOnlyForTheirAccount()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, account);
        QFETCH(QString, conversation);
        QFETCH(int, unread);
        QFETCH(bool, shown);
        alerts->setAccount("a1");
        alerts->setEnabled(enabled);
        QSignalSpy requested(alerts.get(), &MessageAlerts::conversationRequested);
        alerts->notifyMessage(account, true, conversation, unread);
        QCOMPARE(!MessageAlerts::shownNotification().isEmpty(), shown);
        MessageAlerts::trayMessageClicked();
        drainQueued();
        QCOMPARE(requested.size(), shown ? 1 : 0);
        if (shown)
            QCOMPARE(requested.first(), (QVariantList{"a1", true, "peer"}));
    }

    // Two requests leave one message, and a click opens the second; an older
    // balloon still on screen opens nothing.
    void theNewestRequestWins()
    {
        enable();
        QSignalSpy requested(alerts.get(), &MessageAlerts::conversationRequested);
        alerts->notifyMessage("a1", false, "first", 1);
        const QString older = MessageAlerts::shownNotification();
        alerts->notifyMessage("a1", true, "second", 2);
        const QString newer = MessageAlerts::shownNotification();
        QVERIFY(!newer.isEmpty());
        QVERIFY(newer != older);
        QVERIFY(!newer.startsWith('{'));
        MessageAlerts::openFromNotification(older);
        MessageAlerts::trayMessageClicked();
        MessageAlerts::trayMessageClicked();
        drainQueued();
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.first(), (QVariantList{"a1", true, "second"}));
    }

    void leavingThePendingStateDropsTheClick_data()
    {
        QTest::addColumn<int>("way");
        QTest::newRow("unread 0") << 0;
        QTest::newRow("notifications off") << 1;
        QTest::newRow("other account") << 2;
    }

    void leavingThePendingStateDropsTheClick()
    {
        QFETCH(int, way);
        enable();
        QSignalSpy requested(alerts.get(), &MessageAlerts::conversationRequested);
        alerts->notifyMessage("a1", false, "peer", 3);
        const QString id = MessageAlerts::shownNotification();
        QVERIFY(!id.isEmpty());
        if (way == 0)
            alerts->setUnreadCount(0);
        else if (way == 1)
            alerts->setEnabled(false);
        else
            alerts->setAccount("a2");
        QVERIFY(MessageAlerts::shownNotification().isEmpty());
        MessageAlerts::openFromNotification(id);
        drainQueued();
        QCOMPARE(requested.size(), 0);
    }

    void badge()
    {
        alerts->setAccount("a1");
        alerts->setUnreadCount(-3);
        QCOMPARE(MessageAlerts::applicationBadge(), 0);
        alerts->setUnreadCount(7);
        QCOMPARE(MessageAlerts::applicationBadge(), 7);
        alerts->setAccount("a1");
        QCOMPARE(MessageAlerts::applicationBadge(), 7);
        alerts->setAccount("a2");
        QCOMPARE(MessageAlerts::applicationBadge(), 0);
    }

    // Without a tray the active window asks for attention, and the request stays
    // pending for a later click.
    void withoutTrayTheActiveWindowIsAlerted()
    {
        QWidget window;
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        enable();
        QSignalSpy requested(alerts.get(), &MessageAlerts::conversationRequested);
        alerts->notifyMessage("a1", false, "peer", 1);
        QCOMPARE(MessageAlerts::alertedWindow(), &window);
        MessageAlerts::trayMessageClicked();
        QTRY_COMPARE(requested.size(), 1);
    }

    void pushTokens_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("platform");
        QTest::newRow("fcm") << true << "fcm" << "t1" << "android";
        QTest::newRow("apns") << true << "apns" << "t1" << "ios";
        QTest::newRow("other provider") << true << "FCM" << "t1" << "";
        QTest::newRow("disabled") << false << "fcm" << "t1" << "";
        QTest::newRow("empty token") << true << "fcm" << "" << "";
    }

    void pushTokens()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, provider);
        QFETCH(QString, token);
        QFETCH(QString, platform);
        alerts->setAccount("a1");
        alerts->setEnabled(enabled);
        QSignalSpy tokens(alerts.get(), &MessageAlerts::pushTokenAvailable);
        MessageAlerts::deliverPushToken(provider, token, "production");
        QCOMPARE(tokens.size(), 0);  // queued, not run at once
        drainQueued();
        if (platform.isEmpty()) {
            QCOMPARE(tokens.size(), 0);
        } else {
            QCOMPARE(tokens.size(), 1);
            QCOMPARE(tokens.first(), (QVariantList{platform, provider, token, "production"}));
        }
    }

    void pushDenied()
    {
        QSignalSpy denied(alerts.get(), &MessageAlerts::pushAccessDenied);
        MessageAlerts::reportPushDenied();
        drainQueued();
        QCOMPARE(denied.size(), 1);
    }

    // The entry points find the object by its name among the application's children.
    void entryPointsNeedTheNamedChild()
    {
        enable();
        alerts->notifyMessage("a1", false, "peer", 1);
        QSignalSpy requested(alerts.get(), &MessageAlerts::conversationRequested);
        alerts->setParent(nullptr);
        MessageAlerts::trayMessageClicked();
        drainQueued();
        QCOMPARE(requested.size(), 0);
        alerts->setParent(qApp);
        alerts->setObjectName("renamed");
        MessageAlerts::trayMessageClicked();
        drainQueued();
        QCOMPARE(requested.size(), 0);
        alerts->setObjectName("messageAlerts");
        MessageAlerts::trayMessageClicked();
        drainQueued();
        QCOMPARE(requested.size(), 1);
    }

    // A peer writes while the window is minimized: one tray request, whose click
    // opens the conversation once.
    void minimizedWindowOpensFromTheNotification()
    {
        ClientTestbed testbed;
        QVERIFY(testbed.isReady());
        testbed.pointWindowsHere("window");

        MainWindow window;
        connect(&window, &MainWindow::notificationAccountChanged, alerts.get(), &MessageAlerts::setAccount);
        connect(&window, &MainWindow::notificationPreferencesChanged, alerts.get(), &MessageAlerts::setEnabled);
        connect(&window, &MainWindow::unreadCountChanged, alerts.get(), &MessageAlerts::setUnreadCount);
        connect(&window, &MainWindow::messageNotificationRequested, alerts.get(), &MessageAlerts::notifyMessage);
        connect(alerts.get(), &MessageAlerts::conversationRequested, &window, &MainWindow::openConversation);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(registerThroughPage(&window, "owner", ClientTestbed::password));
        auto* own = window.findChild<ChatClient*>();
        auto peer = testbed.registeredClient("peerone", "peer");
        QVERIFY(peer);
        QVERIFY(testbed.makeFriends(*own, *peer));
        auto* list = named<QListWidget>(&window, "friendList");
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 30000);
        QVERIFY(window.currentConversation().isEmpty());

        QSignalSpy shown(&window, &MainWindow::messageNotificationRequested);
        QSignalSpy requested(alerts.get(), &MessageAlerts::conversationRequested);
        window.showMinimized();
        QTRY_VERIFY(!window.conversationVisible());
        QVERIFY(peer->sendText(own->userId(), "while away"));
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 30000);
        const QString id = MessageAlerts::shownNotification();
        QVERIFY(!id.isEmpty());
        QCOMPARE(MessageAlerts::applicationBadge(), 1);

        MessageAlerts::openFromNotification(id);
        QTRY_COMPARE(window.currentConversation(), peer->userId());
        QCOMPARE(requested.size(), 1);
        MessageAlerts::openFromNotification(id);
        drainQueued();
        QCOMPARE(requested.size(), 1);
        QCOMPARE(shown.size(), 1);
        qunsetenv("VL_PROFILE_DIR");
    }
};

QTEST_MAIN(MessageAlertsTest)
#include "tst_messagealerts.moc"
