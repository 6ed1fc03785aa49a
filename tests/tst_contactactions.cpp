// The main window's actions on a friend, its people dialogs and the road from finding an
// account to chatting with it, with real windows on the local chat server.

#include "account/opencontactverification.h"
#include "account/openretireaccount.h"
#include "app/keyfingerprint.h"
#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "social/groupwindow.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputDialog>
#include <QJsonObject>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Serves friends(), blocked() and strangerRequests() alike, since the entries of all three carry a
// "uid". An empty array gives false.
bool listed(const QJsonArray& people, const QString& uid)
{
    return std::any_of(people.begin(), people.end(),
                       [&](const QJsonValue& entry) { return entry.toObject().value("uid").toString() == uid; });
}

// An empty result means either that the friend has no note or that the uid is not in the friend
// list.
QString remarkOf(ChatClient& client, const QString& uid)
{
    for (const QJsonValue& entry : client.friends()) {
        if (entry.toObject().value("uid").toString() == uid)
            return entry.toObject().value("remark").toString();
    }
    return QString();
}

// The UID the window header shows for this client's account.
QString publicUidOf(ChatClient& client)
{
    // This differs from userId(), the internal uid by which the lists and requests here identify
    // an account.
    return client.store().value("publicUid").toString();
}

// Finds a row by the uid in its Qt::UserRole data, not by its text, and makes it the current row.
// It is therefore a lookup and a selection in one: a successful call on the friend list also
// switches the conversation, and a negated call checks that a row is gone.
bool select(QListWidget* list, const QString& uid)
{
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->data(Qt::UserRole).toString() == uid) {
            list->setCurrentItem(list->item(i));
            return true;
        }
    }
    return false;
}

} // namespace

// One server, one main window signed in as "keeper" and one friend, buddy, are set up in
// initTestCase() and shared by the tests, which run in the order of their declaration. A test that
// changes the shared account can therefore disturb a later one: blockedListKeepsTheSelection()
// counts on an empty block list, and messageRequests() on an empty inbox. Dialogs run modally
// inside the click or trigger that opens them, so each handler is installed first and the outcome
// is checked after the call returns.
class ContactActionsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    // Members are destroyed in reverse order, so the server declared here outlives the window and
    // the buddy that talk to it.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<MainWindow> window;
    // Not owned: it is a child object of window and dies with it.
    ChatClient* client = nullptr;
    std::unique_ptr<ChatClient> buddy;
    int profiles = 0;
    // Numbers the friends made by newFriend(). profileShowsTheFriendNotItsNamesake() also reads it
    // to work out the name of the latest one.
    int accounts = 0;

    // Gives every window a profile directory of its own, window-1, window-2 and so on, so that
    // accounts in different windows do not share stored data. The variable has to be set before
    // the MainWindow is constructed. It applies to the whole process and keeps its value until the
    // next call.
    std::unique_ptr<MainWindow> openWindow()
    {
        const QString profile = bed->directory() + QString("/window-%1").arg(++profiles);
        QDir().mkpath(profile);
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        auto shown = std::make_unique<MainWindow>();
        shown->show();
        if (!QTest::qWaitForWindowExposed(shown.get()))
            return nullptr;
        return shown;
    }

    // Returns null if either the window or the registration fails, so callers check the result
    // before using it.
    std::unique_ptr<MainWindow> registeredWindow(const QString& username)
    {
        auto shown = openWindow();
        if (!shown || !registerThroughPage(shown.get(), username, ClientTestbed::password))
            return nullptr;
        return shown;
    }

    QListWidget* friendList() { return named<QListWidget>(window.get(), "friendList"); }

    // Waits until the window lists the conversation and selects it.
    bool selectConversation(const QString& uid)
    {
        // select() is retried until the row appears. The current conversation is then compared
        // without further waiting, so the window has to switch as soon as the row is selected.
        return QTest::qWaitFor([&] { return select(friendList(), uid); }, 30000) && window->currentConversation() == uid;
    }

    // The counter goes up before the registration, so a name is not used twice even when an
    // attempt fails. initTestCase() takes buddy1, and the two rows of removalAsksFirst() take
    // buddy2 and buddy3.
    std::unique_ptr<ChatClient> newFriend()
    {
        auto peer = bed->registeredClient(QString("buddy%1").arg(++accounts));
        if (!peer || !bed->makeFriends(*client, *peer))
            return nullptr;
        return peer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Comes before the first window is opened, so that the window connects to the local
        // server.
        bed->pointWindowsHere();
        window = registeredWindow("keeper");
        QVERIFY(window);
        client = window->findChild<ChatClient*>();
        QVERIFY(client);
        QVERIFY(ClientTestbed::allowStrangers(*client, true));  // message requests reach the window
        buddy = newFriend();
        QVERIFY(buddy);
    }

    void cleanupTestCase()
    {
        // From here on client points to a destroyed object and must not be used.
        window.reset();
    }

    void fingerprint_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        const QString zeros = "6668 7AAD F862 BD77 6C8F C18B 8E9F 8E20 0897 1485 6EE2 33B3 902A 591D 0D5F 2925";
        // The key is 43 letters and one "=", 44 characters in all.
        QTest::newRow("44-character key") << QString(43, 'A') + "=" << zeros;
        // The same 43 letters, split 20 + 23 around a space, a line break and a star. Skipping
        // those three must lead to the same fingerprint as the row above.
        QTest::newRow("characters outside Base64 are skipped") << QString(20, 'A') + " \n*" + QString(23, 'A') + "=" << zeros;
        // An empty key gives a fingerprint of full length too, not an empty text.
        QTest::newRow("empty key") << QString()
                                   << "E3B0 C442 98FC 1C14 9AFB F4C8 996F B924 27AE 41E4 649B 934C A495 991B 7852 B855";
    }

    void fingerprint()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(keyFingerprint(key), expected);
        // 64 hexadecimal digits in sixteen groups of four, with 15 spaces between them, make 79
        // characters.
        QCOMPARE(keyFingerprint(key).size(), 79);
    }

    // Only Yes removes the friend.
    void removalAsksFirst_data()
    {
        // The button travels through the table as a plain int and is turned back into a
        // StandardButton in the handler.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("no") << int(QMessageBox::No) << false;
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    }

    // Each row makes a friend of its own, because the "yes" row uses it up and the shared buddy is
    // needed by later tests.
    void removalAsksFirst()
    {
        QFETCH(int, answer);
        QFETCH(bool, removed);
        auto peer = newFriend();
        QVERIFY(peer);
        QVERIFY(selectConversation(peer->userId()));
        // Earlier rows may have sent removals as well, so the "no" row compares with this count
        // instead of with zero.
        const qsizetype removals = bed->server().receivedFor("friend_remove").size();
        QString question;
        auto watcher = onDialog("删除好友", [&](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            // A failing QVERIFY returns from the handler only. The test is marked as failed, but
            // the code after the trigger still runs.
            QVERIFY(box);
            question = box->text();
            box->button(QMessageBox::StandardButton(answer))->click();
        });
        window->findChild<QAction*>("deleteFriend")->trigger();
        // The friend was selected by the internal uid, yet the question has to name the public
        // one.
        QCOMPARE(question, "删除 UID " + bed->server().account(peer->userId())->publicUid + " 的好友关系？");
        if (removed) {
            QTRY_VERIFY_WITH_TIMEOUT(!listed(client->friends(), peer->userId()), 30000);
            // The request carries the internal uid, unlike the question. It is read after the
            // friend has left the list, when the server must have received it.
            QCOMPARE(bed->server().receivedFor("friend_remove").last().request.value("peer").toString(), peer->userId());
        } else {
            // Nothing was sent: a poll that went after the answer still lists the friend.
            QVERIFY(ClientTestbed::pollOnce(*client));
            QCOMPARE(bed->server().receivedFor("friend_remove").size(), removals);
            QVERIFY(listed(client->friends(), peer->userId()));
        }
    }

    // The note is sent as confirmed, an empty one clears it, cancelling keeps it.
    void remarkEdits()
    {
        QVERIFY(selectConversation(buddy->userId()));
        // Opens the dialog, fills in the text and answers it. The text is set before a cancel as
        // well, so a window that ignored the cancel would send it and be noticed.
        const auto edit = [&](const QString& text, bool confirm) {
            auto watcher = onDialog("好友备注", [&](QDialog* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                QVERIFY(input);
                QCOMPARE(input->labelText(), QString("仅对自己可见"));
                input->setTextValue(text);
                if (confirm)
                    input->accept();
                else
                    input->reject();
            });
            window->findChild<QAction*>("setFriendRemark")->trigger();
        };
        edit("Ann", true);
        QTRY_COMPARE_WITH_TIMEOUT(remarkOf(*client, buddy->userId()), QString("Ann"), 30000);
        // Taken after "Ann" has come back from the server, so that request is already counted and
        // only one for "Bob" could raise the number.
        const qsizetype sent = bed->server().receivedFor("friend_remark").size();
        edit("Bob", false);
        // A full poll gives a wrongly sent note time to reach the server and the friend list
        // before both are checked.
        QVERIFY(ClientTestbed::pollOnce(*client));
        QCOMPARE(bed->server().receivedFor("friend_remark").size(), sent);
        QCOMPARE(remarkOf(*client, buddy->userId()), QString("Ann"));
        // Confirmed with an empty text, which has to be sent as a change, not treated like a
        // cancel.
        edit(QString(), true);
        QTRY_COMPARE_WITH_TIMEOUT(remarkOf(*client, buddy->userId()), QString(), 30000);
    }

    void fingerprintsOfBothSides()
    {
        QVERIFY(selectConversation(buddy->userId()));
        // The contacts reload after each change: wait until the friend is listed again.
        QString buddyKey;
        QTRY_VERIFY_WITH_TIMEOUT(listed(client->friends(), buddy->userId()), 30000);
        // The key is taken from the client's own friend list, the data the window has at hand, and
        // not from the buddy's client.
        for (const QJsonValue& entry : client->friends()) {
            if (entry.toObject().value("uid").toString() == buddy->userId())
                buddyKey = entry.toObject().value("key").toString();
        }
        QVERIFY(!buddyKey.isEmpty());
        QString text;
        auto watcher = onDialog("核对设备密钥", [&](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            text = box->text();
            // Plain text keeps anything in the message from being read as markup.
            QCOMPARE(box->textFormat(), Qt::PlainText);
            // The box only informs, so there is a single button and no choice to make.
            QCOMPARE(box->buttons().size(), 1);
            box->accept();
        });
        QTest::mouseClick(named<QPushButton>(window.get(), "verifyKeysButton"), Qt::LeftButton);
        // Own device first, friend's device second: comparing the whole text also catches the two
        // fingerprints standing under the wrong heading.
        QCOMPARE(text, "请与好友当面或通过其他可信渠道逐项核对指纹。\n\n我的设备 · " + publicUidOf(*client) + "\n"
                           + keyFingerprint(client->devicePublicKey()) + "\n\n对方设备 · " + publicUidOf(*buddy) + "\n"
                           + keyFingerprint(buddyKey));
    }

    void noFingerprintsWithoutAFriend()
    {
        // The conversation with oneself has no friend behind it.
        QVERIFY(client->setConversationOption(false, client->userId(), "show", true));
        // Works because the option set above puts the own conversation into the list, where it can
        // be selected.
        QVERIFY(selectConversation(client->userId()));
        // No answer is queued here. ModalAnswers is present to record the title of any dialog that
        // opens, and the empty list below shows that none did.
        ModalAnswers answers;
        QTest::mouseClick(named<QPushButton>(window.get(), "verifyKeysButton"), Qt::LeftButton);
        QCOMPARE(answers.titles, QStringList());
    }

    // Opens the dialog twice: first to fail a block, make one and undo it, then to see that the
    // list no longer holds the account. The name prompts appear on top of the open dialog, so
    // their handlers are installed inside its handler.
    void blockedList()
    {
        auto stranger = bed->registeredClient("pest");
        QVERIFY(stranger);
        // Empty at first: only the label, a disabled unblock and an enabled block button.
        bool ran = false;
        auto emptyStep = onDialog("黑名单", [&](QDialog* dialog) {
            ran = true;
            QVERIFY(labelShowing(dialog, "黑名单为空")->isVisible());
            QVERIFY(!named<QListWidget>(dialog, "blockedList")->isVisible());
            QVERIFY(!named<QPushButton>(dialog, "unblockUser")->isEnabled());
            QVERIFY(named<QPushButton>(dialog, "blockUser")->isEnabled());
            // A name the server does not know: the reason shows, the dialog stays.
            auto unknown = onDialog("拉黑账号", [](QDialog* input) {
                qobject_cast<QInputDialog*>(input)->setTextValue("  nobody-here  ");
                input->accept();
            });
            QTest::mouseClick(named<QPushButton>(dialog, "blockUser"), Qt::LeftButton);
            // The label may not exist until the reply arrives, so each try searches again and
            // tests for null before asking for visibility.
            QTRY_VERIFY_WITH_TIMEOUT(labelShowing(dialog, "未找到该账号") && labelShowing(dialog, "未找到该账号")->isVisible(),
                                     30000);
            QVERIFY(dialog->isVisible());
            auto known = onDialog("拉黑账号", [](QDialog* input) {
                qobject_cast<QInputDialog*>(input)->setTextValue("pest");
                input->accept();
            });
            QTest::mouseClick(named<QPushButton>(dialog, "blockUser"), Qt::LeftButton);
            auto* list = named<QListWidget>(dialog, "blockedList");
            // The list is hidden while it is empty, so it has to appear first. select() then makes
            // the new row current, and with that the unblock button is checked to be enabled.
            QTRY_VERIFY_WITH_TIMEOUT(list->isVisible() && select(list, stranger->userId()), 30000);
            // The earlier refusal is not left beside the account just blocked.
            QVERIFY(!labelShowing(dialog, "未找到该账号") || !labelShowing(dialog, "未找到该账号")->isVisible());
            QVERIFY(named<QPushButton>(dialog, "unblockUser")->isEnabled());
            QVERIFY(saveScreenshot(dialog, "blocked-list.png"));
            QTest::mouseClick(named<QPushButton>(dialog, "unblockUser"), Qt::LeftButton);
        });
        QTest::mouseClick(named<QPushButton>(window.get(), "blockedButton"), Qt::LeftButton);
        // The checks sit inside the handler, so a dialog that did not open would skip them all.
        // This flag turns that into a failure.
        QVERIFY(ran);
        // The prompt took a user name, so the last lookup the server saw must be for the second,
        // known one.
        QCOMPARE(bed->server().receivedFor("lookup").last().request.value("identity").toString(), QString("pest"));
        QTRY_VERIFY_WITH_TIMEOUT(!listed(client->blocked(), stranger->userId()), 30000);
        ran = false;
        auto again = onDialog("黑名单", [&](QDialog* dialog) {
            ran = true;
            QVERIFY(!select(named<QListWidget>(dialog, "blockedList"), stranger->userId()));
            dialog->reject();
        });
        QTest::mouseClick(named<QPushButton>(window.get(), "blockedButton"), Qt::LeftButton);
        QVERIFY(ran);
    }

    // A reload of the list keeps the row the user chose: unblock takes that account.
    void blockedListKeepsTheSelection()
    {
        auto first = bed->registeredClient("pestone");
        auto second = bed->registeredClient("pesttwo");
        QVERIFY(first && second);
        // The second block waits for the first to show, so both accounts are in the list before
        // the dialog opens.
        for (ChatClient* pest : {first.get(), second.get()}) {
            client->blockUser(pest->userId());
            QTRY_VERIFY_WITH_TIMEOUT(listed(client->blocked(), pest->userId()), 30000);
        }
        QString chosen;
        auto step = onDialog("黑名单", [&](QDialog* dialog) {
            auto* list = named<QListWidget>(dialog, "blockedList");
            // Holds only if the earlier tests have unblocked their accounts, as blockedList() does
            // with "pest".
            QCOMPARE(list->count(), 2);
            // The second row, because a reload that fell back to the first one would then unblock
            // the other account and be caught.
            list->setCurrentRow(1);
            // The order of the rows is not assumed: the chosen uid is read from the row, and the
            // other one is derived from it below.
            chosen = list->currentItem()->data(Qt::UserRole).toString();
            // Makes the dialog reload at once, between choosing the row and clicking, without
            // waiting for the server.
            emit client->changed();
            QTest::mouseClick(named<QPushButton>(dialog, "unblockUser"), Qt::LeftButton);
        });
        QTest::mouseClick(named<QPushButton>(window.get(), "blockedButton"), Qt::LeftButton);
        QVERIFY(!chosen.isEmpty());
        const QString other = chosen == first->userId() ? second->userId() : first->userId();
        // One of them leaves the list: it must be the chosen one.
        QTRY_VERIFY_WITH_TIMEOUT(!listed(client->blocked(), chosen) || !listed(client->blocked(), other), 30000);
        QVERIFY(!listed(client->blocked(), chosen));
        QVERIFY(listed(client->blocked(), other));
        // Leaves the shared account with neither of the two blocked.
        client->unblockUser(other);
        QTRY_VERIFY_WITH_TIMEOUT(!listed(client->blocked(), other), 30000);
    }

    // An account whose user name is the friend's uid must not be blocked in its place.
    void blockHitsTheFriendNotItsNamesake()
    {
        auto peer = newFriend();
        QVERIFY(peer);
        // Its user name is the friend's uid, so a block that sent the bare uid to be resolved as a
        // name could land on this account.
        auto namesake = bed->registeredClient(peer->userId());
        QVERIFY(namesake);
        QVERIFY(selectConversation(peer->userId()));
        QTest::mouseClick(named<QPushButton>(window.get(), "blockFriendButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(listed(client->blocked(), peer->userId()), 30000);
        QVERIFY(!listed(client->blocked(), namesake->userId()));
        // A blocked friend also leaves the conversation list. select() returns false once the row
        // is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!select(friendList(), peer->userId()), 30000);
    }

    // The friend's profile, not that of an account whose user name is the friend's uid.
    void profileShowsTheFriendNotItsNamesake()
    {
        auto peer = newFriend();
        QVERIFY(peer);
        // The client is dropped at the end of this statement, but the account stays on the server,
        // which is enough for the name to be taken.
        QVERIFY(bed->registeredClient(peer->userId()));
        QVERIFY(selectConversation(peer->userId()));
        QString shown;
        auto profile = onDialog("用户资料", [&](QDialog* dialog) {
            auto* username = named<QTextEdit>(dialog, "profileUsername");
            // The profile is filled in after a reply, while the dialog is already open, so the
            // wait has to happen inside the handler.
            QTRY_VERIFY_WITH_TIMEOUT(!username->toPlainText().isEmpty(), 30000);
            shown = username->toPlainText();
            dialog->reject();
        });
        window->findChild<QAction*>("friendProfile")->trigger();
        // newFriend() has just raised the counter, so it still holds this friend's number. When
        // all tests run in order that is 5, and the text is "@buddy5".
        QCOMPARE(shown, QString("@buddy%1").arg(accounts));
    }

    void messageRequests()
    {
        auto first = bed->registeredClient("caller1");
        auto second = bed->registeredClient("caller2");
        QVERIFY(first && second);
        first->sendStranger(client->userId(), "first hello");
        // The second message is sent only after the first has arrived, so each wait has one
        // definite number to reach.
        QTRY_COMPARE_WITH_TIMEOUT(client->strangerRequests().size(), 1, 30000);
        second->sendStranger(client->userId(), "second hello");
        QTRY_COMPARE_WITH_TIMEOUT(client->strangerRequests().size(), 2, 30000);
        // Which caller comes first is read from the list instead of being taken from the sending
        // order. The dialog is expected to show its rows in this same order.
        const QString firstListed = client->strangerRequests().at(0).toObject().value("uid").toString();
        const QString secondListed = client->strangerRequests().at(1).toObject().value("uid").toString();
        const QString secondText = client->strangerRequests().at(1).toObject().value("text").toString();
        const qsizetype accepts = bed->server().receivedFor("stranger_accept").size();

        bool ran = false;
        auto step = onDialog("消息请求", [&](QDialog* dialog) {
            ran = true;
            auto* list = named<QListWidget>(dialog, "strangerList");
            auto* preview = named<QLabel>(dialog, "strangerPreview");
            QCOMPARE(list->count(), 2);
            // The first request is chosen on opening, so its preview shows without a click.
            QCOMPARE(list->currentRow(), 0);
            QCOMPARE(preview->text(), client->strangerRequests().at(0).toObject().value("text").toString());
            // Moves off the default row, so that a reload which went back to row 0 would be
            // noticed after the signal below.
            list->setCurrentRow(1);
            QCOMPARE(preview->text(), secondText);
            // A change keeps the chosen sender chosen.
            emit client->changed();
            QCOMPARE(list->currentItem()->data(Qt::UserRole).toString(), secondListed);
            QVERIFY(saveScreenshot(dialog, "message-requests.png"));
            QTest::mouseClick(named<QPushButton>(dialog, "acceptStranger"), Qt::LeftButton);
        });
        QTest::mouseClick(named<QPushButton>(window.get(), "strangersButton"), Qt::LeftButton);
        QVERIFY(ran);
        // Exactly one accept is expected: with 0 before, the count has to become 1, and it is
        // compared again after another poll to catch a second accept sent late.
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("stranger_accept").size(), accepts + 1, 30000);
        QCOMPARE(bed->server().receivedFor("stranger_accept").last().request.value("peer").toString(), secondListed);
        QVERIFY(ClientTestbed::pollOnce(*client));
        QCOMPARE(bed->server().receivedFor("stranger_accept").size(), accepts + 1);
        // With the same uid in both rows, the check of the accepted peer could not tell them
        // apart.
        QVERIFY(firstListed != secondListed);
    }

    // Blocking a message request names the sender by uid, so a namesake stays unblocked.
    void messageRequestBlocksTheSender()
    {
        auto sender = bed->registeredClient("caller3");
        QVERIFY(sender);
        auto namesake = bed->registeredClient(sender->userId());
        QVERIFY(namesake);
        sender->sendStranger(client->userId(), "let me in");
        QTRY_VERIFY_WITH_TIMEOUT(listed(client->strangerRequests(), sender->userId()), 30000);
        bool ran = false;
        auto step = onDialog("消息请求", [&](QDialog* dialog) {
            ran = true;
            // Found by uid and not by row number, since messageRequests() accepts one of its two
            // requests and leaves the other in the list.
            QVERIFY(select(named<QListWidget>(dialog, "strangerList"), sender->userId()));
            QCOMPARE(named<QLabel>(dialog, "strangerPreview")->text(), QString("let me in"));
            QVERIFY(clickButton(dialog, "拉黑"));
        });
        QTest::mouseClick(named<QPushButton>(window.get(), "strangersButton"), Qt::LeftButton);
        QVERIFY(ran);
        QTRY_VERIFY_WITH_TIMEOUT(listed(client->blocked(), sender->userId()), 30000);
        QVERIFY(!listed(client->blocked(), namesake->userId()));
        // Checked without waiting: by the time the sender shows as blocked, the request must be
        // gone from the inbox as well.
        QVERIFY(!listed(client->strangerRequests(), sender->userId()));
    }

    // Both dialogs close themselves when the account signs out; an empty inbox offers nothing.
    void signOutClosesThePeopleDialogs()
    {
        // An account and window of its own, because signing out "keeper" would take the session
        // away from the other tests.
        auto leaving = registeredWindow("leaver");
        QVERIFY(leaving);
        auto* leavingClient = leaving->findChild<ChatClient*>();
        bool ran = false;
        auto inbox = onDialog("消息请求", [&](QDialog* dialog) {
            ran = true;
            QVERIFY(!named<QListWidget>(dialog, "strangerList")->isVisible());
            QCOMPARE(named<QLabel>(dialog, "strangerPreview")->text(), QString("没有待处理的消息请求。"));
            QVERIFY(!named<QPushButton>(dialog, "acceptStranger")->isEnabled());
            QVERIFY(!named<QPushButton>(dialog, "rejectStranger")->isEnabled());
            // The handler does not close the dialog itself. The click below returns when the
            // dialog has closed in response to the sign-out.
            leavingClient->logout();
        });
        QTest::mouseClick(named<QPushButton>(leaving.get(), "strangersButton"), Qt::LeftButton);
        QVERIFY(ran);
        QVERIFY(leavingClient->userId().isEmpty());

        // The same window and client object are used again for a second account, so leavingClient
        // stays valid.
        QVERIFY(registerThroughPage(leaving.get(), "leaver2", ClientTestbed::password));
        ran = false;
        auto blocked = onDialog("黑名单", [&](QDialog*) {
            ran = true;
            leavingClient->logout();
        });
        QTest::mouseClick(named<QPushButton>(leaving.get(), "blockedButton"), Qt::LeftButton);
        QVERIFY(ran);
        QVERIFY(leavingClient->userId().isEmpty());
    }

    // Two new accounts in two windows: one finds the other by its UID, sends a friend
    // request, the other accepts it from its friend requests, and they chat both ways.
    void mainRoad()
    {
        // Both sides are windows of their own with fresh accounts, so neither friends nor requests
        // from the shared account get in the way.
        auto first = registeredWindow("roadfirst");
        auto second = registeredWindow("roadsecond");
        QVERIFY(first && second);
        auto* firstClient = first->findChild<ChatClient*>();
        auto* secondClient = second->findChild<ChatClient*>();

        QTest::mouseClick(named<QPushButton>(second.get(), "copyUidButton"), Qt::LeftButton);
        // The clipboard is shared by the whole process, so it is read right after the click.
        const QString secondUid = QApplication::clipboard()->text();
        QVERIFY(!secondUid.isEmpty());

        bool found = false;
        auto finder = onDialog("添加好友", [&](QDialog* dialog) {
            found = true;
            QTest::keyClicks(named<QLineEdit>(dialog, "friendSearch"), secondUid);
            QTest::mouseClick(named<QPushButton>(dialog, "findAccount"), Qt::LeftButton);
            // The request can be submitted only after the search has found an account, so the
            // enabled button marks the arrival of the reply.
            QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(dialog, "submitFriend")->isEnabled(), 30000);
            QCOMPARE(named<QLabel>(dialog, "displayName")->text(), QString("roadsecond"));
            QTest::keyClicks(named<QLineEdit>(dialog, "friendNote"), "hi, it is roadfirst");
            QTest::mouseClick(named<QPushButton>(dialog, "submitFriend"), Qt::LeftButton);
            // Closing waits for this text, which shows that the request went through and was not
            // merely clicked.
            QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(dialog, "feedback")->text(), QString("申请已发送，等待对方验证"), 30000);
            QTest::mouseClick(named<QPushButton>(dialog, "close"), Qt::LeftButton);
        });
        QTest::mouseClick(named<QPushButton>(first.get(), "addFriendButton"), Qt::LeftButton);
        QVERIFY(found);

        // The request reaches the second client on its own time. Opening the dialog earlier could
        // show an empty list.
        QTRY_VERIFY_WITH_TIMEOUT(!secondClient->friendActivityRows().isEmpty(), 30000);
        // Attached before the dialog opens, because the conversation is opened from within it. The
        // size of 1 below also rules out opening it twice.
        QSignalSpy opened(second.get(), &MainWindow::conversationOpened);
        bool accepted = false;
        auto requests = onDialog("新朋友", [&](QDialog* dialog) {
            accepted = true;
            auto* list = named<QListWidget>(dialog, "requestList");
            QCOMPARE(list->count(), 1);
            QVERIFY(list->item(0)->text().contains("hi, it is roadfirst"));
            QTest::keyClicks(named<QLineEdit>(dialog, "remark"), "first");
            QTest::mouseClick(named<QPushButton>(dialog, "acceptRequest"), Qt::LeftButton);
            // The chat button appears once the acceptance has gone through, so it cannot be
            // clicked straight after accepting.
            QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(dialog, "chat")->isVisible(), 30000);
            QTest::mouseClick(named<QPushButton>(dialog, "chat"), Qt::LeftButton);
        });
        QTest::mouseClick(named<QPushButton>(second.get(), "requestsButton"), Qt::LeftButton);
        QVERIFY(accepted);
        QCOMPARE(second->currentConversation(), firstClient->userId());
        QCOMPARE(opened.size(), 1);

        // Types and clicks as a user would, into whichever conversation the window has open. Each
        // side therefore needs its conversation selected before it speaks.
        const auto say = [](MainWindow& from, const QString& text) {
            QTest::keyClicks(named<QTextEdit>(&from, "messageEditor"), text);
            QTest::mouseClick(named<QPushButton>(&from, "sendButton"), Qt::LeftButton);
        };
        const auto transcript = [](MainWindow& in) { return named<QTextBrowser>(&in, "conversationBar")->toPlainText(); };
        say(*second, "hello from the second window");
        // The first window has not opened this conversation yet, so it has to be listed and
        // selected before its transcript can show the message.
        QTRY_VERIFY_WITH_TIMEOUT(select(named<QListWidget>(first.get(), "friendList"), secondClient->userId()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(transcript(*first).contains("hello from the second window"), 30000);
        say(*first, "and hello back");
        // Here no selection is needed: the second window has had the conversation open since the
        // chat button was clicked.
        QTRY_VERIFY_WITH_TIMEOUT(transcript(*second).contains("and hello back"), 30000);
    }

    // Every text that names an account names it as the window header does: by the public
    // UID, never by the internal uid. Each row opens one window and reads what it shows.
    void accountsNamedAsTheHeaderDoes_data()
    {
        QTest::addColumn<QString>("where");
        // The same string is the row's name, its value and the key of a branch below. A changed
        // text has to be changed in both places, or no branch sets uid and text.
        for (const char* where : {"window header", "key verification, own device", "key verification, friend's device",
                                  "friend removal question", "blocked list", "message requests", "group invite chooser",
                                  "contact device rows", "account retirement"})
            QTest::newRow(where) << QString(where);
    }

    void accountsNamedAsTheHeaderDoes()
    {
        QFETCH(QString, where);
        QString uid;  // the account the text names
        QString text;  // what the window shows
        if (where == "window header") {
            uid = client->userId();
            text = named<QLabel>(window.get(), "username")->text();
        } else if (where.startsWith("key verification") || where == "friend removal question") {
            // Both key verification rows read the same box and differ in the uid looked for, so
            // together they cover both headings.
            uid = where.endsWith("own device") ? client->userId() : buddy->userId();
            QTRY_VERIFY_WITH_TIMEOUT(listed(client->friends(), buddy->userId()), 30000);
            QVERIFY(selectConversation(buddy->userId()));
            const bool removal = where == "friend removal question";
            // One handler serves both dialogs, and the title decides which one it waits for.
            auto watcher = onDialog(removal ? "删除好友" : "核对设备密钥", [&](QDialog* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                text = box->text();
                // The buddy has to stay a friend, since later rows look for it in the friend list.
                if (removal)
                    box->button(QMessageBox::No)->click();
                else
                    box->accept();
            });
            if (removal)
                window->findChild<QAction*>("deleteFriend")->trigger();
            else
                QTest::mouseClick(named<QPushButton>(window.get(), "verifyKeysButton"), Qt::LeftButton);
        } else if (where == "blocked list") {
            auto pest = bed->registeredClient("namedpest");
            QVERIFY(pest);
            uid = pest->userId();
            // The list as the block leaves it, before any contacts reload could name the account.
            bed->server().holdReplies("contacts");
            client->blockUser("uid:" + uid);
            QTRY_VERIFY_WITH_TIMEOUT(listed(client->blocked(), uid), 30000);
            auto watcher = onDialog("黑名单", [&](QDialog* dialog) {
                // The row is made current here so that its text can be read from currentItem() on
                // the next line.
                QTRY_VERIFY_WITH_TIMEOUT(select(named<QListWidget>(dialog, "blockedList"), uid), 30000);
                text = named<QListWidget>(dialog, "blockedList")->currentItem()->text();
                dialog->reject();
            });
            QTest::mouseClick(named<QPushButton>(window.get(), "blockedButton"), Qt::LeftButton);
            // Released once the text has been read, so that later rows get their contacts replies
            // again.
            bed->server().releaseReplies("contacts");
            client->unblockUser(uid);
            QTRY_VERIFY_WITH_TIMEOUT(!listed(client->blocked(), uid), 30000);
        } else if (where == "message requests") {
            auto caller = bed->registeredClient("namedcaller");
            QVERIFY(caller);
            uid = caller->userId();
            caller->sendStranger(client->userId(), "named hello");
            QTRY_VERIFY_WITH_TIMEOUT(listed(client->strangerRequests(), uid), 30000);
            auto watcher = onDialog("消息请求", [&](QDialog* dialog) {
                QVERIFY(select(named<QListWidget>(dialog, "strangerList"), uid));
                text = named<QListWidget>(dialog, "strangerList")->currentItem()->text();
                dialog->reject();
            });
            QTest::mouseClick(named<QPushButton>(window.get(), "strangersButton"), Qt::LeftButton);
        } else if (where == "group invite chooser") {
            uid = buddy->userId();
            QTRY_VERIFY_WITH_TIMEOUT(listed(client->friends(), uid), 30000);
            const QString gid = createGroupAndWait(*client, "named group");
            QVERIFY(!gid.isEmpty());
            // Lives on the stack although it has a parent: it is destroyed at the end of this
            // branch, well before window, and takes itself off the parent's list of children.
            GroupWindow groups(*client, window.get());
            groups.show();
            // Retried, because the new window may not list the group at once.
            QTRY_VERIFY_WITH_TIMEOUT(groups.selectGroup(gid), 30000);
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                QVERIFY(input);
                // Picks the buddy's entries out of the whole chooser. If none matches, text stays
                // empty and the check at the end fails.
                text = input->comboBoxItems().filter(buddy->userId()).join("\n");
                input->reject();
            });
            groups.findChild<QAction*>("inviteMember")->trigger();
            // Shows that the chooser really opened. Without it, a silent refusal would surface
            // only as a missing name.
            QCOMPARE(answers.answered, 1);
        } else if (where == "contact device rows") {
            uid = buddy->userId();
            QTRY_VERIFY_WITH_TIMEOUT(listed(client->friends(), uid), 30000);
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                auto* list = dialog->findChild<QListWidget*>();
                QStringList rows;
                for (int row = 0; row < list->count(); ++row) {
                    // The rows of all contacts share one list, so the buddy's are picked by the
                    // uid in their data, not by the text under test. All of them are joined, so
                    // one wrongly named device is enough to fail.
                    if (list->item(row)->data(Qt::UserRole).toJsonObject().value("uid").toString() == uid)
                        rows << list->item(row)->text();
                }
                text = rows.join("\n");
                static_cast<QDialog*>(dialog)->reject();
            });
            openContactVerification(client, window.get());
            QCOMPARE(answers.answered, 1);
        } else if (where == "account retirement") {
            uid = client->userId();
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                text = dialog->findChild<QLabel*>()->text();
                // The field takes the internal uid, while the text beside it has to name the
                // public one.
                QTest::keyClicks(named<QLineEdit>(dialog, "retireUid"), uid);
                QTest::keyClicks(named<QLineEdit>(dialog, "retirePassword"), ClientTestbed::password);
                // A disabled button would leave the modal dialog open with nobody to close it, so
                // it is rejected first.
                if (!buttonNamed(dialog, "核对并继续")->isEnabled())
                    static_cast<QDialog*>(dialog)->reject();
                QVERIFY(clickButton(dialog, "核对并继续"));
            });
            answers.then([&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                // Added to the text of the first dialog, so the checks at the end cover both
                // steps.
                text += "\n" + box->text();
                // Cancelled at the last question, because the shared account must survive. The
                // client still being signed in is checked below.
                box->button(QMessageBox::Cancel)->click();
            });
            openRetireAccount(*client, window.get());
            QCOMPARE(answers.answered, 2);
            QCOMPARE(client->userId(), uid);
        }
        // The expected name comes from the server's own record, independent of what the window has
        // stored.
        const QString shown = bed->server().account(uid)->publicUid;
        // If the two were equal, the checks below could not tell a right name from a wrong one.
        QVERIFY(shown != uid);
        QVERIFY2(text.contains(shown), qPrintable(text));
        // The public UID may contain the internal one, so it is taken out first, on a copy because
        // remove() changes the string. With a made-up uid 12 and public UID S-12, the text "S-12"
        // leaves nothing and passes, while "S-12 (12)" leaves " (12)" and fails.
        QVERIFY2(!QString(text).remove(shown).contains(uid), qPrintable(text));
    }

private:
    // Compares the whole text and finds hidden labels too, so callers test isVisible() as well.
    // Null means that no label has this text.
    static QLabel* labelShowing(QWidget* dialog, const QString& text)
    {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text() == text)
                return label;
        }
        return nullptr;
    }
};

// Runs the private slots in the order of their declaration, on which the shared window and account
// depend.
QTEST_MAIN(ContactActionsTest)
#include "tst_contactactions.moc"
