// The main window with a real ChatClient against the local chat server:
// sign-in page, registration, failures, copy UID and logout.

#include "account/accountpage.h"
#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace {

// The single-shot interval of the status bar's running message timer, or -1.
int statusTimeout(QMainWindow& window)
{
    // Reads the delay of a showMessage() call from the timer inside the status bar, for example
    // 2000 after copying the UID and 8000 after a failure. A message shown without a timeout gives
    // -1 as well, so the text has to be checked separately.
    for (const QTimer* timer : window.statusBar()->findChildren<QTimer*>()) {
        if (timer->isActive())
            return timer->interval();
    }
    return -1;
}

} // namespace

// All tests share one server, created in initTestCase(), while each window gets a profile
// directory of its own. Account names are numbered because the server still knows the accounts of
// earlier tests.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Declared first, so the directory is removed after the testbed has been destroyed.
    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    // Counts opened windows. It numbers the profile directories and also the peers in
    // windowWithFriend().
    int profiles = 0;
    int accounts = 0;

    // A window on its own profile, shown, pointed at the local server.
    std::unique_ptr<MainWindow> openWindow()
    {
        // The first window uses "window-1" in the testbed's directory, the next one "window-2", so
        // no sign-in or setting carries over.
        const QString profile = testbed->directory() + QString("/window-%1").arg(++profiles);
        QDir().mkpath(profile);
        // Set before the window is constructed, so that it starts on this profile.
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        auto window = std::make_unique<MainWindow>();
        window->show();
        // Tests that click or check visibility need the window on screen. Callers check for null.
        if (!QTest::qWaitForWindowExposed(window.get()))
            return nullptr;
        return window;
    }

    // Registers a fresh account through the sign-in page and waits for the chat page.
    bool registerThroughPage(MainWindow& window, QString* name = nullptr)
    {
        // Raised before use: the first account is "newcomer1". A caller that wants to sign in
        // again gets the name through the pointer.
        const QString username = QString("newcomer%1").arg(++accounts);
        if (name)
            *name = username;
        // The leading "::" selects the free helper; without it the name would be looked up in this
        // class and find this member.
        return ::registerThroughPage(&window, username, ClientTestbed::password);
    }

    // A window signed in to a fresh account that is friends with a fresh peer, whose
    // conversation is listed; the peer client goes to *peer.
    std::unique_ptr<MainWindow> windowWithFriend(std::unique_ptr<ChatClient>& peer)
    {
        // Any step that fails gives null, and the test stops at its QVERIFY.
        auto window = openWindow();
        if (!window || !registerThroughPage(*window))
            return nullptr;
        // openWindow() has just raised the counter, so the numbers belong together: the third
        // window gets "peer3" and the account "peerof3".
        peer = testbed->newClient(QString("peer%1").arg(profiles));
        if (!testbed->registerAccount(*peer, QString("peerof%1").arg(profiles)))
            return nullptr;
        // The window's own client is reached as its child object, so both sides act through real
        // clients.
        if (!testbed->makeFriends(*window->findChild<ChatClient*>(), *peer))
            return nullptr;
        const QString uid = peer->userId();
        auto* list = named<QListWidget>(window.get(), "friendList");
        // The friendship reaches the list with a delay. Rows carry the peer's UID under
        // Qt::UserRole, and the wait ends when that UID appears.
        const bool listed = QTest::qWaitFor([&] {
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->data(Qt::UserRole).toString() == uid)
                    return true;
            return false;
        }, 15000);
        // The explicit move is needed: inside a conditional expression a local unique_ptr is not
        // moved by itself, and it cannot be copied.
        return listed ? std::move(window) : nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        // Comes before any window is built, so no window reads or changes the user's own settings.
        isolateSettings(settingsDirectory.path());
        testbed = std::make_unique<ClientTestbed>();
        QVERIFY(testbed->isReady());
        // Needs the running server. From here on new windows show its address and port in their
        // server fields.
        testbed->pointWindowsHere();
    }

    void startsOnTheSignInPage()
    {
        auto window = openWindow();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QString("Velmor"));
        QVERIFY(named<QWidget>(window.get(), "AccountPage")->isVisible());
        QVERIFY(!named<QWidget>(window.get(), "chatPanel")->isVisible());
        QCOMPARE(named<QLabel>(window.get(), "loginHeadingText")->text(), QString("Velmor · 登录"));
        // The port field already holds the local server's port, thanks to pointWindowsHere().
        QCOMPARE(named<QSpinBox>(window.get(), "serverPort")->value(), int(testbed->server().port()));
        QVERIFY(saveScreenshot(window.get(), "signin.png"));
    }

    void formOfTheChatPage()
    {
        auto window = openWindow();
        QVERIFY(window);
        // These object names are how the tests reach the widgets. Exactly one match is required:
        // with two, a lookup by name could return the wrong one.
        for (const char* name : {"brandLayout", "username", "groupsButton", "blockedButton", "copyUidButton",
                                 "logoutButton", "chatNav", "sessionTitle", "searchBar", "addFriendButton",
                                 "requestsButton", "strangersButton", "listEmpty", "friendList", "chatPanel",
                                 "friendInformation", "friendActions", "verifyKeysButton", "blockFriendButton",
                                 "messagePages", "conversationBar", "privateQuote", "messageEditor", "privateMedia",
                                 "sendButton", "loginRequestsButton", "navigationUnread", "sessionsUnread",
                                 "groupsUnread", "languageChrome"})
            QVERIFY2(window->findChildren<QObject*>(QLatin1String(name)).size() == 1, name);
        // No conversation is open, so there is nobody to send to and the empty page is in front.
        QVERIFY(!named<QPushButton>(window.get(), "sendButton")->isEnabled());
        QCOMPARE(named<QStackedWidget>(window.get(), "messagePages")->currentWidget()->objectName(),
                 QString("emptyPage"));
        // The sign-in requests button sits right before "退出登录".
        auto* brand = named<QLayout>(window.get(), "brandLayout");
        QCOMPARE(brand->indexOf(named<QWidget>(window.get(), "loginRequestsButton")) + 1,
                 brand->indexOf(named<QWidget>(window.get(), "logoutButton")));
        // The style sheet has one rule per line. The count and the two end lines are pinned, so
        // adding, removing or reordering rules at the ends needs a change here.
        const QStringList rules = named<QWidget>(window.get(), "centralwidget")->styleSheet().split('\n');
        QCOMPARE(rules.size(), 20);
        QCOMPARE(rules.first(), QString("QWidget { color: palette(window-text); }"));
        QCOMPARE(rules.last(), QString("QPushButton#sendButton:disabled { background: palette(button); color: "
                                       "palette(button-text); }"));
    }

    void newcomerRegistersAndLogsOut()
    {
        auto window = openWindow();
        QVERIFY(window);
        auto* client = window->findChild<ChatClient*>();
        // The spies start once the window is up, so the counts below cover registration and what
        // follows.
        QSignalSpy accountChanges(window.get(), &MainWindow::notificationAccountChanged);
        QSignalSpy preferences(window.get(), &MainWindow::notificationPreferencesChanged);
        QSignalSpy unread(window.get(), &MainWindow::unreadCountChanged);

        QString username;
        QVERIFY(registerThroughPage(*window, &username));
        QVERIFY(!client->userId().isEmpty());
        QVERIFY(!named<QWidget>(window.get(), "AccountPage")->isVisible());
        // Opening the account is announced once, with the account key, and its notification
        // preference once, switched on.
        QCOMPARE(accountChanges.size(), 1);
        QCOMPARE(accountChanges.first().first().toString(), client->accountKey());
        QCOMPARE(preferences.size(), 1);
        QCOMPARE(preferences.first().first().toBool(), true);
        // The page forgot the password once the account was open.
        QVERIFY(named<QLineEdit>(window.get(), "password")->text().isEmpty());
        // The picture waits until the header has been laid out for the account's UID.
        auto* name = named<QLabel>(window.get(), "username");
        QVERIFY(name->text().contains("UID"));
        QTRY_VERIFY(name->width() >= name->sizeHint().width());
        QVERIFY(saveScreenshot(window.get(), "chat-empty.png"));

        // Copy UID puts the account's UID on the clipboard.
        QGuiApplication::clipboard()->setText("before");
        QTest::mouseClick(named<QPushButton>(window.get(), "copyUidButton"), Qt::LeftButton);
        // The public UID is preferred when the store has one as a string; otherwise the user id is
        // expected.
        const QJsonValue publicUid = client->store().value("publicUid");
        QCOMPARE(QGuiApplication::clipboard()->text(), publicUid.isString() ? publicUid.toString() : client->userId());
        QCOMPARE(window->statusBar()->currentMessage(), QString("UID 已复制"));
        QCOMPARE(statusTimeout(*window), 2000);

        // Forgets the signals from registration, so the single one expected below comes from
        // logging out.
        unread.clear();
        QTest::mouseClick(named<QPushButton>(window.get(), "logoutButton"), Qt::LeftButton);
        // Checked without waiting: the client must have left the account by the time the click
        // returns.
        QVERIFY(client->userId().isEmpty());
        QVERIFY(named<QWidget>(window.get(), "AccountPage")->isVisible());
        // An empty key tells listeners that no account is open any more.
        QCOMPARE(accountChanges.last().first().toString(), QString());
        QCOMPARE(unread.size(), 1);
        QCOMPARE(unread.first().first().toInt(), 0);
        // The "copied" message was shown a moment ago for two seconds; logging out must clear it
        // at once.
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
        QCOMPARE(named<QLabel>(window.get(), "username")->text(), QString("Velmor"));

        // The same account signs in again on this device.
        named<QLineEdit>(window.get(), "identity")->clear();
        // Uses the name kept from registration, so this is a second sign-in to the same account.
        QTest::keyClicks(named<QLineEdit>(window.get(), "identity"), username);
        QTest::keyClicks(named<QLineEdit>(window.get(), "password"), ClientTestbed::password);
        // The server was confirmed at registration: nothing is asked again.
        ModalAnswers answers;
        // Return in the password field submits the form just as the button does.
        QTest::keyClick(named<QLineEdit>(window.get(), "password"), Qt::Key_Return);
        // On a timeout the sign-in page's own message is printed, which tells why the chat page
        // did not appear.
        QTRY_VERIFY2_WITH_TIMEOUT(named<QWidget>(window.get(), "chatPanel")->isVisible(),
                                  qPrintable(named<QLabel>(window.get(), "authStatus")->text()), 20000);
        // A dialog that nobody had prepared for would be counted here.
        QCOMPARE(answers.unexpected, 0);
    }

    void copyUidWhileSignedOutCopiesNothing()
    {
        auto window = openWindow();
        QVERIFY(window);
        // With no account there is no UID to copy; both the clipboard and the status bar must be
        // left as they were.
        QGuiApplication::clipboard()->setText("kept");
        named<QPushButton>(window.get(), "copyUidButton")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("kept"));
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
    }

    void failureWhileSignedOutShowsOnTheSignInPage()
    {
        auto window = openWindow();
        QVERIFY(window);
        QTest::keyClicks(named<QLineEdit>(window.get(), "identity"), "nobody-here");
        QTest::keyClicks(named<QLineEdit>(window.get(), "password"), "wrong password at all");
        ModalAnswers answers;
        // Prepared before the click, because a modal dialog blocks inside the click until it is
        // answered.
        answers.click("切换服务器");
        QTest::mouseClick(named<QPushButton>(window.get(), "loginButton"), Qt::LeftButton);
        // The server question came up exactly once and was accepted, so the login really goes out.
        QCOMPARE(answers.answered, 1);
        auto* status = named<QLabel>(window.get(), "authStatus");
        QCOMPARE(status->text(), QString("正在登录…"));
        // While the request is in progress the card is disabled, which prevents a second
        // submission.
        QVERIFY(!named<QWidget>(window.get(), "accountCard")->isEnabled());
        // The server's refusal ends the busy state on the page, never in the status bar.
        QTRY_VERIFY_WITH_TIMEOUT(named<QWidget>(window.get(), "accountCard")->isEnabled(), 20000);
        // The busy text must give way to a reason, not to an empty label.
        QVERIFY(!status->text().isEmpty());
        QVERIFY(status->text() != QString("正在登录…"));
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
    }

    void emptyFieldsAreRefusedOnThePage()
    {
        auto window = openWindow();
        QVERIFY(window);
        // Both fields are still empty. The refusal comes at once, and the card stays usable
        // because no request was started.
        QTest::mouseClick(named<QPushButton>(window.get(), "registerButton"), Qt::LeftButton);
        QCOMPARE(named<QLabel>(window.get(), "authStatus")->text(), QString("请输入账号和密码。"));
        QVERIFY(named<QWidget>(window.get(), "accountCard")->isEnabled());
    }

    void failureWhileSignedInShowsInTheStatusBar()
    {
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(registerThroughPage(*window));
        auto* client = window->findChild<ChatClient*>();
        auto* status = named<QLabel>(window.get(), "authStatus");
        // Kept for the last check: a failure after sign-in must not touch the label of the sign-in
        // page.
        const QString before = status->text();
        QSignalSpy failures(client, &ChatClient::failed);
        // Blocking an unknown account makes the server refuse, a simple way to get a failure while
        // signed in.
        client->blockUser("no-such-account");
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 20000);
        const QString reason = failures.first().first().toString();
        QCOMPARE(window->statusBar()->currentMessage(), reason);
        // Failures stay for eight seconds, against two for the copy message.
        QCOMPARE(statusTimeout(*window), 8000);
        QCOMPARE(status->text(), before);
    }

    void openConversationRefusesWhatIsNotListed_data()
    {
        // Whether the row uses this window's account key or a foreign one. The first row fails on
        // the account alone, the others on the conversation.
        QTest::addColumn<bool>("rightAccount");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("conversation");
        QTest::newRow("another account") << false << false << "someone";
        QTest::newRow("empty conversation") << true << false << "";
        QTest::newRow("unknown peer") << true << false << "someone";
        QTest::newRow("unknown group") << true << true << "g1";
    }

    void openConversationRefusesWhatIsNotListed()
    {
        QFETCH(bool, rightAccount);
        QFETCH(bool, group);
        QFETCH(QString, conversation);
        // Shared by the rows of the table, so one registration serves them all.
        static std::unique_ptr<MainWindow> window;
        if (!window) {
            window = openWindow();
            QVERIFY(window);
            QVERIFY(registerThroughPage(*window));
        }
        auto* client = window->findChild<ChatClient*>();
        QSignalSpy opened(window.get(), &MainWindow::conversationOpened);
        const QString account = rightAccount ? client->accountKey() : QString("other");
        QVERIFY(!window->openConversation(account, group, conversation));
        // A refused request must not announce an opened conversation, or the narrow layout would
        // switch to nothing.
        QCOMPARE(opened.size(), 0);
        // The last row closes the window while the testbed and the application still exist. If
        // rows are added, this must name the new last one.
        if (QByteArray(QTest::currentDataTag()) == "unknown group")
            window.reset();
    }

    // Opening from a notification clears a search that hides the row and tells the
    // narrow layout to show the conversation.
    void openConversationClearsTheSearchAndAnnounces()
    {
        std::unique_ptr<ChatClient> peer;
        auto window = windowWithFriend(peer);
        QVERIFY(window);
        auto* client = window->findChild<ChatClient*>();
        auto* search = named<QLineEdit>(window.get(), "searchBar");
        // Matches no friend, so the peer's row is hidden at the moment the conversation is opened.
        QTest::keyClicks(search, "nobody is called this");
        QSignalSpy opened(window.get(), &MainWindow::conversationOpened);
        QVERIFY(window->openConversation(client->accountKey(), false, peer->userId()));
        QCOMPARE(search->text(), QString());
        QCOMPARE(window->currentConversation(), peer->userId());
        QCOMPARE(opened.size(), 1);
        auto* list = named<QListWidget>(window.get(), "friendList");
        // The row is selected and visible again, not just current behind a filter.
        QVERIFY(!list->currentItem()->isHidden());
    }

    // Closing the window stores what the composer holds, before the draft timer ran.
    void closingStoresTheDraft()
    {
        std::unique_ptr<ChatClient> peer;
        auto window = windowWithFriend(peer);
        QVERIFY(window);
        auto* client = window->findChild<ChatClient*>();
        QVERIFY(window->openConversation(client->accountKey(), false, peer->userId()));
        QTest::keyClicks(named<QTextEdit>(window.get(), "messageEditor"), "unsent words");
        QString stored;
        // The client goes away with the window, so the draft is read while it still exists, on the
        // change signalled during closing. The UID is copied into the lambda; the connection ends
        // with the client, before the local string does.
        connect(client, &ChatClient::changed, this, [&, uid = peer->userId()] {
            stored = client->conversationOptions(false, uid).value("draft").toString();
        });
        // Destroying the window right after typing leaves the draft timer no time to run, so the
        // text must be stored by the closing itself.
        window.reset();
        QCOMPARE(stored, QString("unsent words"));
    }

    // The conversation counts as on screen only while the window is the active one.
    void visibilityDecidesTheActiveConversation()
    {
        std::unique_ptr<ChatClient> peer;
        auto window = windowWithFriend(peer);
        QVERIFY(window);
        auto* client = window->findChild<ChatClient*>();
        // Opening alone is not enough: the conversation becomes active for the client once its
        // window is the active one.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QVERIFY(window->openConversation(client->accountKey(), false, peer->userId()));
        QTRY_COMPARE(ChatClientProbe::activeConversation(*client), peer->userId());
        // Another window of the application in front: the application stays active.
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        // Rules out the other explanation: the application has not lost focus, so the change below
        // comes from the window's own deactivation.
        QCOMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);
        // An empty id means that no conversation counts as being read.
        QTRY_COMPARE(ChatClientProbe::activeConversation(*client), QString());
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTRY_COMPARE(ChatClientProbe::activeConversation(*client), peer->userId());
    }

    void endpointOfTheServerFields_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // The text expected from endpoint(). Empty means that the fields do not form a usable
        // address.
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("name") << "chat.example.org" << 8443 << "chat.example.org:8443";
        // The blanks around the host are dropped, and the port written after it, 9000, takes the
        // place of the 8443 in the port field.
        QTest::newRow("own port wins") << "  chat.example.org:9000 " << 8443 << "chat.example.org:9000";
        QTest::newRow("IPv4") << "127.0.0.1" << 7000 << "127.0.0.1:7000";
        // An IPv6 address contains colons itself. Without brackets "::1" and port 7000 could not
        // be told apart afterwards.
        QTest::newRow("bare IPv6") << "::1" << 7000 << "[::1]:7000";
        QTest::newRow("IPv6 with port") << "[::1]:9000" << 7000 << "[::1]:9000";
        // A colon without digits is refused; it does not fall back to the port field.
        QTest::newRow("bare colon") << "chat.example.org:" << 8443 << "";
        QTest::newRow("port 0") << "chat.example.org:0" << 8443 << "";
        // Ports end at 65535; a larger number must not be cut down to a valid one.
        QTest::newRow("port too big") << "chat.example.org:70000" << 8443 << "";
        QTest::newRow("user part") << "me@chat.example.org" << 8443 << "";
        QTest::newRow("path") << "chat.example.org/x" << 8443 << "";
        QTest::newRow("query") << "chat.example.org?x" << 8443 << "";
        QTest::newRow("empty") << "" << 8443 << "";
    }

    void endpointOfTheServerFields()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, endpoint);
        ChatClient client;
        // The page works on a bare client, without a main window, so this table needs no account
        // and no connection.
        AccountPage page(client);
        named<QLineEdit>(&page, "serverHost")->setText(host);
        named<QSpinBox>(&page, "serverPort")->setValue(port);
        QCOMPARE(page.endpoint(), endpoint);
    }

    void chatNavigationFocusesTheSearch()
    {
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(registerThroughPage(*window));
        // hasFocus() is true only inside the active window, so activation has to be settled before
        // the click.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::mouseClick(named<QToolButton>(window.get(), "chatNav"), Qt::LeftButton);
        QTRY_VERIFY(named<QLineEdit>(window.get(), "searchBar")->hasFocus());
    }

    void groupOnScreenIsNotAnnounced()
    {
        std::unique_ptr<ChatClient> peer;
        auto window = windowWithFriend(peer);
        QVERIFY(window);
        auto* client = window->findChild<ChatClient*>();
        // The client creates the group, and the peer joins by invitation. The peer must list the
        // group before it can send to it.
        const QString gid = createGroupAndWait(*client, "hikers");
        QVERIFY(!gid.isEmpty());
        QVERIFY(joinByInvitation(*client, *peer, gid));
        QVERIFY(groupsUntil(*peer, [&] { return !groupIn(peer->groups(), gid).isEmpty(); }));
        QSignalSpy requests(window.get(), &MainWindow::messageNotificationRequested);
        // In the recorded signal, argument 1 tells whether it is a group and argument 2 is the
        // conversation id, so a private message cannot be mistaken for the group's.
        const auto requestedFor = [&](const QString& conversation) {
            for (const QList<QVariant>& args : requests) {
                if (args.at(1).toBool() && args.at(2).toString() == conversation)
                    return true;
            }
            return false;
        };
        const auto arrived = [&](const QString& text) {
            for (const QJsonValue& value : client->groupMessages()) {
                if (value.toObject().value("text").toString() == text)
                    return true;
            }
            return false;
        };

        QTest::mouseClick(named<QPushButton>(window.get(), "groupsButton"), Qt::LeftButton);
        // A QPointer, because the dialog is deleted after it has been closed and the test waits
        // for exactly that.
        QPointer<QDialog> groups = window->findChild<QDialog*>("GroupWindow");
        QVERIFY(groups && groups->isVisible());
        QVERIFY(QTest::qWaitForWindowActive(groups));
        QVERIFY(peer->sendGroupText(gid, "while shown"));
        // Waits until the message is in the client. Without this the check for no notification
        // would pass simply because nothing had arrived yet.
        QTRY_VERIFY_WITH_TIMEOUT(arrived("while shown"), 30000);
        QVERIFY(!requestedFor(gid));

        groups->close();
        // Once the dialog is gone the group is no longer on screen, and the same kind of message
        // must now ask for a notification.
        QTRY_VERIFY(groups.isNull());
        QVERIFY(peer->sendGroupText(gid, "while closed"));
        QTRY_VERIFY_WITH_TIMEOUT(requestedFor(gid), 30000);
    }
};

QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
