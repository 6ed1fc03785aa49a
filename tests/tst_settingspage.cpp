// The main window's settings page with a real ChatClient on the local chat
// server: language, notifications and the password change.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"
#include "support/clienttestbed.h"
#include "support/mainwindowtesting.h"
#include "support/windowtesting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// The single-shot interval of the status bar's running message timer, or -1.
int statusTimeout(QMainWindow& window)
{
    // Takes the first active timer below the status bar. interval() is the full timeout rather
    // than the time left, so the result does not depend on how long ago the message appeared.
    for (const QTimer* timer : window.statusBar()->findChildren<QTimer*>()) {
        if (timer->isActive())
            return timer->interval();
    }
    return -1;
}

} // namespace

// The embedded catalogues of the program, to take them away for a while.
inline void dropProgramCatalogues()
{
    // The macro declares the resource's cleanup function where it is used, so it has to stand
    // outside any namespace; inside the anonymous one above it would name a different function and
    // fail to link.
    Q_CLEANUP_RESOURCE(velmorresources_translations);
}

// Has to follow dropProgramCatalogues() before anything else loads a translation from the
// program's resources.
inline void restoreProgramCatalogues()
{
    Q_INIT_RESOURCE(velmorresources_translations);
}

// Drives the page by mouse and keyboard and compares widgets, stored settings and the client's
// signals. Slots run in the order they are declared and share one window, client and account, so
// each starts from what the one before it left behind. The password change ends the session that
// initTestCase opened, so it has to remain the last slot.
class SettingsPageTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    // Members are destroyed in reverse order, so the window goes first, while the test bed and the
    // settings directory still exist.
    std::unique_ptr<MainWindow> window;
    // Not owned here: startMainWindow() hands it out in initTestCase, and the slots only use it.
    ChatClient* client = nullptr;

    template <class T>
    T* find(const char* name) { return named<T>(window.get(), name); }


    // The status label: the last label of the password body.
    QLabel* statusLabel()
    {
        // Depends on the order of the children: a label added to the password body after the
        // status label would be picked up instead.
        return find<QPushButton>("settingsChangePassword")->parentWidget()->findChildren<QLabel*>().last();
    }

    void openSettings()
    {
        QTest::mouseClick(find<QToolButton>("settingsNav"), Qt::LeftButton);
        // A failed check returns from this helper only, not from the slot that called it. Calling
        // the helper with the page already open is fine, as the rows of changeButtonRules do.
        QTRY_VERIFY(find<QWidget>("settingsPage")->isVisible());
    }

    void openPasswordSection()
    {
        auto* options = find<QToolButton>("settingsPasswordOptions");
        // The button toggles, so a click on an open section would collapse it and empty its
        // fields.
        if (!options->isChecked())
            QTest::mouseClick(options, Qt::LeftButton);
        QVERIFY(find<QLineEdit>("settingsCurrentPassword")->isVisible());
    }

    void retranslate()
    {
        // sendEvent() delivers at once, so the window has handled the language change when this
        // returns, without a translator being installed.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(window.get(), &change);
    }

private slots:
    void initTestCase()
    {
        client = startMainWindow(settingsDirectory, testbed, window);
        QVERIFY(client);
        QVERIFY(::registerThroughPage(window.get(), "settler", ClientTestbed::password));
    }

    void pageOpensAndGoesBack()
    {
        auto* nav = find<QToolButton>("settingsNav");
        QCOMPARE(nav->text(), QString(QChar(0x2699)));
        QCOMPARE(nav->toolTip(), QString("设置"));
        QVERIFY(!find<QWidget>("settingsPage")->isVisible());
        openSettings();
        QVERIFY(!find<QWidget>("chatPanel")->isVisible());
        QCOMPARE(find<QPushButton>("settingsBack")->text(), QString("返回消息"));
        auto* language = find<QComboBox>("interfaceLanguage");
        // Later slots rely on the order of these entries: two Down presses from index 0 reach
        // Traditional Chinese at index 2, and End reaches English, the last one.
        QCOMPARE(language->count(), 4);
        QCOMPARE(language->itemText(0), QString("跟随系统"));
        QCOMPARE(language->currentData().toString(), QString("system"));
        QVERIFY(find<QCheckBox>("settingsNotifications")->isChecked());
        QVERIFY(!find<QWidget>("settingsCurrentPassword")->isVisible());
        openPasswordSection();
        QCOMPARE(find<QToolButton>("settingsPasswordOptions")->arrowType(), Qt::DownArrow);
        QTest::keyClicks(find<QLineEdit>("settingsCurrentPassword"), "typed");
        QVERIFY(saveScreenshot(window.get(), "settings.png"));

        // Leaving collapses the section and forgets what was typed.
        QTest::mouseClick(find<QPushButton>("settingsBack"), Qt::LeftButton);
        QVERIFY(find<QWidget>("chatPanel")->isVisible());
        QVERIFY(!find<QWidget>("settingsPage")->isVisible());
        QVERIFY(!find<QToolButton>("settingsPasswordOptions")->isChecked());
        QVERIFY(find<QLineEdit>("settingsCurrentPassword")->text().isEmpty());
        openSettings();
        QVERIFY(!find<QWidget>("settingsCurrentPassword")->isVisible());
        // The navigation button is a second way out of the settings, next to the back button tried
        // above.
        QTest::mouseClick(find<QToolButton>("chatNav"), Qt::LeftButton);
        QVERIFY(find<QWidget>("chatPanel")->isVisible());
    }

    void changeButtonRules_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("all empty") << "" << "" << "" << false;
        QTest::newRow("repeat differs") << "old" << "new password 1" << "new password 2" << false;
        QTest::newRow("no current") << "" << "new password 1" << "new password 1" << false;
        // Two empty new passwords are equal, yet the button stays off, so equality alone does not
        // enable it.
        QTest::newRow("no new") << "old" << "" << "" << false;
        QTest::newRow("equal") << "old" << "new password 1" << "new password 1" << true;
        // Length plays no part in enabling the button: a single character typed the same way twice
        // is enough.
        QTest::newRow("one character") << "old" << "x" << "x" << true;
    }

    void changeButtonRules()
    {
        QFETCH(QString, current);
        QFETCH(QString, fresh);
        QFETCH(QString, repeat);
        QFETCH(bool, enabled);
        openSettings();
        openPasswordSection();
        // keyClicks() adds to what a field already holds, so each row needs the empty fields that
        // the collapse at the end of the previous row left.
        QTest::keyClicks(find<QLineEdit>("settingsCurrentPassword"), current);
        QTest::keyClicks(find<QLineEdit>("settingsNewPassword"), fresh);
        QTest::keyClicks(find<QLineEdit>("settingsRepeatPassword"), repeat);
        QCOMPARE(find<QPushButton>("settingsChangePassword")->isEnabled(), enabled);
        // Collapsing the section empties it.
        QTest::mouseClick(find<QToolButton>("settingsPasswordOptions"), Qt::LeftButton);
        QVERIFY(find<QLineEdit>("settingsNewPassword")->text().isEmpty());
        QVERIFY(!find<QPushButton>("settingsChangePassword")->isEnabled());
    }

    void notificationsKeepTheQuietSetting()
    {
        openSettings();
        auto* box = find<QCheckBox>("settingsNotifications");
        // Quiet is switched on first so that the click on the box has a value it could lose.
        client->setNotificationPreferences(true, true);
        QVERIFY(box->isChecked());
        // On the box itself: the row is wider than what reacts to a click.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        // The default passed to toBool() is the opposite of the expected value, so a missing entry
        // fails the check instead of slipping through. The checks on the quiet setting do the
        // same.
        QCOMPARE(client->store().value("notificationsEnabled").toBool(true), false);
        QCOMPARE(client->store().value("notificationsQuiet").toBool(false), true);
        // A change made elsewhere moves the box without writing back.
        client->setNotificationPreferences(true, false);
        QVERIFY(box->isChecked());
        QCOMPARE(client->store().value("notificationsQuiet").toBool(true), false);
        // The next slot begins by checking that the chat panel is visible.
        QTest::mouseClick(find<QPushButton>("settingsBack"), Qt::LeftButton);
    }

    void failuresReachTheVisiblePageOnly()
    {
        QVERIFY(find<QWidget>("chatPanel")->isVisible());
        QSignalSpy failures(client, &ChatClient::failed);
        // Called directly while the settings page is hidden, so the failure has to appear in the
        // status bar and leave the page's own label empty.
        client->changePassword("wrong password", "a new password");
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 30000);
        QVERIFY(statusLabel()->text().isEmpty());
        QCOMPARE(window->statusBar()->currentMessage(), failures.first().first().toString());

        openSettings();
        openPasswordSection();
        QTest::keyClicks(find<QLineEdit>("settingsCurrentPassword"), "wrong password");
        QTest::keyClicks(find<QLineEdit>("settingsNewPassword"), "a new password");
        QTest::keyClicks(find<QLineEdit>("settingsRepeatPassword"), "a new password");
        QTest::mouseClick(find<QPushButton>("settingsChangePassword"), Qt::LeftButton);
        // The fields are emptied at once, before any reply.
        QVERIFY(find<QLineEdit>("settingsCurrentPassword")->text().isEmpty());
        QVERIFY(find<QLineEdit>("settingsRepeatPassword")->text().isEmpty());
        // The spy still holds the failure from the direct call, so the one from the page is the
        // second.
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 2, 30000);
        QCOMPARE(statusLabel()->text(), failures.last().first().toString());
        // A refused password change does not end the session; leaving the page then clears the
        // message.
        QVERIFY(!client->userId().isEmpty());
        QTest::mouseClick(find<QPushButton>("settingsBack"), Qt::LeftButton);
        QVERIFY(statusLabel()->text().isEmpty());
    }

    void languageFollowsTheStoredChoice()
    {
        openSettings();
        auto* language = find<QComboBox>("interfaceLanguage");
        language->setFocus();
        // The two key presses below reach the intended entry only from index 0.
        QCOMPARE(language->currentIndex(), 0);
        // Down twice: "简体中文", then "繁體中文".
        QTest::keyClick(language, Qt::Key_Down);
        QTest::keyClick(language, Qt::Key_Down);
        QCOMPARE(storedLanguage(), QString("zh-Hant"));
        QCOMPARE(language->currentText(), QString("繁體中文"));
        QTRY_COMPARE(find<QPushButton>("settingsBack")->text(), QString("返回訊息"));
        // A further language change must not disturb the selected entry.
        retranslate();
        QCOMPARE(language->currentText(), QString("繁體中文"));

        // Written past setInterfaceLanguage() and different from "zh-Hant" only in case. The match
        // is exact, so no entry fits and the box shows none.
        QSettings().setValue("interface/language", "zh-hant");
        retranslate();
        QCOMPARE(language->currentIndex(), -1);

        // Puts a valid choice back, which the box follows; the next slot expects to find "zh-Hans"
        // still stored.
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE(find<QPushButton>("settingsBack")->text(), QString("返回消息"));
        QCOMPARE(language->currentText(), QString("简体中文"));
    }

    void unloadableCatalogueShowsItsMessage()
    {
        openSettings();
        auto* language = find<QComboBox>("interfaceLanguage");
        language->setFocus();
        // The key press is handled before keyClick() returns, so the load is attempted while the
        // catalogues are gone. No check stands between removal and restoring, since a failing one
        // would return and leave the later slot without them.
        dropProgramCatalogues();
        QTest::keyClick(language, Qt::Key_End);  // "English"
        restoreProgramCatalogues();
        QCOMPARE(window->statusBar()->currentMessage(), QString("语言资源未能加载。"));
        QCOMPARE(statusTimeout(*window), 6000);
        // The choice is stored only if its catalogue loads, so the earlier language remains.
        QCOMPARE(storedLanguage(), QString("zh-Hans"));
        QVERIFY(find<QWidget>("settingsPage")->isVisible());
        QTest::mouseClick(find<QPushButton>("settingsBack"), Qt::LeftButton);
    }

    void passwordChangeEndsOnTheSignInPage()
    {
        openSettings();
        openPasswordSection();
        const QString fresh = "a much newer password";
        // This is the password the account was registered with; the refused attempts in the
        // earlier slot left it valid.
        QTest::keyClicks(find<QLineEdit>("settingsCurrentPassword"), ClientTestbed::password);
        QTest::keyClicks(find<QLineEdit>("settingsNewPassword"), fresh);
        QTest::keyClicks(find<QLineEdit>("settingsRepeatPassword"), fresh);
        QTest::mouseClick(find<QPushButton>("settingsChangePassword"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("AccountPage")->isVisible(), 30000);
        QVERIFY(client->userId().isEmpty());
        // The messages page waits behind the sign-in page, the section collapsed and empty.
        auto* settingsStack = qobject_cast<QStackedWidget*>(find<QWidget>("chatPanel")->parentWidget()->parentWidget());
        // The cast gives null unless the chat panel sits exactly two levels below the stack, so a
        // changed layout stops the test here.
        QVERIFY(settingsStack);
        // The sign-in page hides everything behind it, so the state is read from the stack's index
        // and the button's check mark rather than from isVisible().
        QCOMPARE(settingsStack->currentIndex(), 0);
        QVERIFY(!find<QToolButton>("settingsPasswordOptions")->isChecked());
    }
};

QTEST_MAIN(SettingsPageTest)
#include "tst_settingspage.moc"
