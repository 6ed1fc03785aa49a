// The main window's "会话" menu with a real ChatClient and a friend on the
// local chat server: option toggles, the disappearing-message timer and the
// history searches.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "support/clienttestbed.h"
#include "support/mainwindowtesting.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class ConversationMenuTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    std::unique_ptr<MainWindow> window;
    ChatClient* own = nullptr;
    std::unique_ptr<ChatClient> peer;

    QMenu* menu() { return menuTitled(window.get(), "会话"); }

    QAction* entry(const QString& text)
    {
        for (QAction* action : menu()->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }

    QAction* named(const char* name) { return menu()->findChild<QAction*>(QLatin1String(name)); }

    // Opens the menu as a person would and waits until it shows.
    void popUp()
    {
        menu()->popup(window->mapToGlobal(QPoint(20, 20)));
        QTRY_VERIFY(menu()->isVisible());
    }

    void closeMenu()
    {
        menu()->hide();
        QTRY_VERIFY(!menu()->isVisible());
    }

    void select(const QString& id)
    {
        auto* list = ::named<QListWidget>(window.get(), "friendList");
        list->setCurrentRow(-1);
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(Qt::UserRole).toString() == id)
                list->setCurrentRow(i);
        }
        QCOMPARE(window->currentConversation(), id);
    }

    // Runs the timer dialog; `answer` picks a choice (or cancels) inside it.
    QString runTimer(const std::function<void(QInputDialog&)>& answer)
    {
        QString preselected;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            preselected = input->findChild<QComboBox*>()->currentText();
            answer(*input);
        });
        entry("定时消失…")->trigger();
        return preselected;
    }

private slots:
    void initTestCase()
    {
        own = startMainWindow(settingsDirectory, testbed, window);
        QVERIFY(own);
    }

    void enabledOnlyWhileSignedIn()
    {
        QVERIFY(menu());
        QVERIFY(!menu()->menuAction()->isEnabled());
        QVERIFY(::registerThroughPage(window.get(), "menuowner", ClientTestbed::password));
        QVERIFY(menu()->menuAction()->isEnabled());
        QVERIFY(named("systemMessageNotifications")->isChecked());
        peer = testbed->registeredClient("menupeer", "peer");
        QVERIFY(peer);
        QVERIFY(testbed->makeFriends(*own, *peer));
        QTRY_COMPARE_WITH_TIMEOUT(::named<QListWidget>(window.get(), "friendList")->count(), 1, 30000);
    }

    void entriesFollowTheSelection()
    {
        select(QString());
        QVERIFY(own->setConversationOption(false, peer->userId(), "muted", true));
        popUp();
        for (const char* name : {"conversation_pinned", "conversation_muted", "conversation_readReceipts",
                                 "conversation_typing", "markUnread"}) {
            QVERIFY2(!named(name)->isEnabled(), name);
            QVERIFY2(!named(name)->isChecked(), name);
        }
        QVERIFY(!entry("定时消失…")->isEnabled());
        QVERIFY(named("selfConversation")->isEnabled());
        QVERIFY(named("searchHistory")->isEnabled());
        closeMenu();

        select(peer->userId());
        popUp();
        QVERIFY(named("conversation_muted")->isEnabled());
        QVERIFY(named("conversation_muted")->isChecked());
        QVERIFY(!named("conversation_pinned")->isChecked());
        QVERIFY(named("markUnread")->isEnabled());
        QVERIFY(entry("定时消失…")->isEnabled());
        QVERIFY(saveScreenshot(menu(), "conversation-menu.png"));
        closeMenu();
        QVERIFY(own->setConversationOption(false, peer->userId(), "muted", false));
    }

    void togglesWriteTheirOption_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("pinned") << "pinned";
        QTest::newRow("muted") << "muted";
        QTest::newRow("readReceipts") << "readReceipts";
        QTest::newRow("typing") << "typing";
    }

    void togglesWriteTheirOption()
    {
        QFETCH(QString, key);
        select(peer->userId());
        popUp();
        QAction* toggle = menu()->findChild<QAction*>("conversation_" + key);
        const bool before = toggle->isChecked();
        toggle->trigger();
        QCOMPARE(own->conversationOptions(false, peer->userId()).value(key), QJsonValue(!before));
        toggle->trigger();
        QCOMPARE(own->conversationOptions(false, peer->userId()).value(key), QJsonValue(before));
        closeMenu();
    }

    void markUnreadAndOwnConversation()
    {
        select(peer->userId());
        named("markUnread")->trigger();
        QVERIFY(own->conversationOptions(false, peer->userId()).value("manualUnread").toBool());
        named("selfConversation")->trigger();
        QTRY_COMPARE(window->currentConversation(), own->userId());
    }

    void notificationsKeepTheQuietSetting()
    {
        own->setNotificationPreferences(true, true);
        QVERIFY(named("systemMessageNotifications")->isChecked());
        named("systemMessageNotifications")->trigger();
        QCOMPARE(own->store().value("notificationsEnabled").toBool(true), false);
        QCOMPARE(own->store().value("notificationsQuiet").toBool(false), true);
        QVERIFY(!named("systemMessageNotifications")->isChecked());
        own->setNotificationPreferences(true, false);
        QVERIFY(named("systemMessageNotifications")->isChecked());
    }

    void disappearingTimer()
    {
        select(peer->userId());
        // A value none of the choices has pre-selects the first; accepting writes 0.
        QVERIFY(own->setConversationOption(false, peer->userId(), "expireSeconds", 120));
        QCOMPARE(runTimer([](QInputDialog& dialog) { dialog.accept(); }), QString("保留消息"));
        QCOMPARE(own->conversationOptions(false, peer->userId()).value("expireSeconds").toInt(-1), 0);

        QCOMPARE(runTimer([](QInputDialog& dialog) {
                     dialog.findChild<QComboBox*>()->setCurrentText("7 天");
                     dialog.accept();
                 }),
                 QString("保留消息"));
        QCOMPARE(own->conversationOptions(false, peer->userId()).value("expireSeconds").toInt(), 604800);

        // The stored choice comes pre-selected; cancelling keeps it.
        QCOMPARE(runTimer([](QInputDialog& dialog) {
                     dialog.findChild<QComboBox*>()->setCurrentText("1 分钟");
                     dialog.reject();
                 }),
                 QString("7 天"));
        QCOMPARE(own->conversationOptions(false, peer->userId()).value("expireSeconds").toInt(), 604800);
        QVERIFY(own->setConversationOption(false, peer->userId(), "expireSeconds", 120));
        runTimer([](QInputDialog& dialog) { dialog.reject(); });
        QCOMPARE(own->conversationOptions(false, peer->userId()).value("expireSeconds").toInt(), 120);
    }

    void historySearches()
    {
        QVERIFY(peer->sendText(own->userId(), "remember the milk"));
        QTRY_VERIFY_WITH_TIMEOUT(own->searchMessages("milk", 0, 0, false, QString()).size() == 1, 30000);
        QString title;
        bool favoritesOnly = true;
        int listed = -1;
        {
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                title = dialog->windowTitle();
                favoritesOnly = dialog->findChildren<QCheckBox*>().at(1)->isChecked();
                auto* results = dialog->findChild<QListWidget*>("historyResults");
                listed = results->count();
                // The picture waits until the entry shows both of its lines.
                if (listed > 0)
                    QTRY_VERIFY(results->visualItemRect(results->item(0)).height()
                                > 3 * results->fontMetrics().height() / 2);
                QVERIFY(saveScreenshot(dialog, "history-search.png"));
                qobject_cast<QDialog*>(dialog)->reject();
            });
            named("searchHistory")->trigger();
        }
        QCOMPARE(title, QString("搜索聊天记录"));
        QVERIFY(!favoritesOnly);
        QCOMPARE(listed, 1);
        {
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                title = dialog->windowTitle();
                favoritesOnly = dialog->findChildren<QCheckBox*>().at(1)->isChecked();
                qobject_cast<QDialog*>(dialog)->reject();
            });
            entry("我的收藏…")->trigger();
        }
        QCOMPARE(title, QString("我的收藏"));
        QVERIFY(favoritesOnly);
    }

    void signingOutDisablesTheMenu()
    {
        QTest::mouseClick(::named<QPushButton>(window.get(), "logoutButton"), Qt::LeftButton);
        QVERIFY(!menu()->menuAction()->isEnabled());
        QVERIFY(!named("systemMessageNotifications")->isChecked());
    }
};

QTEST_MAIN(ConversationMenuTest)
#include "tst_conversationmenu.moc"
