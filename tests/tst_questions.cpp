// Questions that run their own event loop while the window that asked closes or
// goes: first the kit's own fixture, then the sign-outs a real server causes while
// the group window, the main window or an account dialog is asking.

#include "account/opendeviceroster.h"
#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "social/cases.h"
#include "social/groupwindow.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/evidencefixture.h"
#include "support/grouptesthelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// How long a question may stay open once its answer can no longer matter.
constexpr int closeDeadlineMs = 10000;

// Makes the row whose user data equals id current. On false the current row is left alone, so
// callers can repeat the call until the list has been filled.
bool selectRow(QListWidget* list, const QString& id)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(Qt::UserRole).toString() == id) {
            list->setCurrentRow(row);
            return true;
        }
    }
    return false;
}

// Asks one kind of question of the kit with parent; true when it came back answered.
bool askOfKind(const QString& kind, QWidget* parent)
{
    // NoButton alone counts as unanswered; a "No" would still be an answer.
    if (kind == "message box")
        return Questions::question(parent, "question", "text") != QMessageBox::NoButton;
    // Starts false, so a question that ends without reporting success counts as unanswered, and so
    // does an unknown kind.
    bool ok = false;
    if (kind == "text input")
        Questions::getText(parent, "question", "label", QLineEdit::Normal, QString(), &ok);
    else if (kind == "number input")
        Questions::getInt(parent, "question", "label", 1, 0, 10, 1, &ok);
    else if (kind == "item input")
        Questions::getItem(parent, "question", "label", {"a", "b"}, 0, false, &ok);
    else if (kind == "multi-line input")
        Questions::getMultiLineText(parent, "question", "label", QString(), &ok);
    else if (kind == "file to open")
        ok = !Questions::getOpenFileName(parent, "question").isEmpty();
    else if (kind == "file to save")
        ok = !Questions::getSaveFileName(parent, "question", "name.txt").isEmpty();
    else if (kind == "dialog of ours") {
        // Only the value returned by exec is used afterwards, because the dialog may have gone
        // with its parent by then.
        Question<QDialog> dialog(parent);
        dialog->setWindowTitle("question");
        ok = dialog.exec() == QDialog::Accepted;
    }
    return ok;
}

} // namespace

// Shares one server, one peer and one host window between the tests. The sign-out tests follow one
// path: register a fresh account, note the server's state, queue the answers, open the question,
// and end the session from inside it. Then they check that the question closed without the
// deadline's help and that the server's state is as noted. The account has to be fresh because its
// session is over after the row.
class QuestionsTest : public QObject {
    Q_OBJECT

private:
    // Declared first and therefore destroyed last, after the bed, the peer and the host window.
    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> peer;
    QMainWindow host;
    // Numbers the askers across three tests, which register on the same server. In a full run the
    // 14 group rows take asker1 to asker14, the two case rows 15 and 16, and the roster test 17.
    int accounts = 0;
    int profiles = 0;

    // Ends the session of the client's account on the server the way another device of
    // the account would, then lets the client ask something, as its poll would.
    void endSession(const QString& cause, ChatClient& client)
    {
        const QString uid = client.userId();
        LocalChatServer& server = bed->server();
        QJsonObject reply;
        // The server's handlers are called directly, so the client is not involved yet. Any cause
        // other than the two named, such as "unauthorized", logs out the client's current token.
        if (cause == "device_revoked")
            reply = server.handler("device_revoke")({{"key", client.devicePublicKey()}}, uid);
        else if (cause == "password_changed")
            reply = server.handler("account_password")(
                {{"password", ClientTestbed::password}, {"newPassword", "another long password"}}, uid);
        else
            reply = server.handler("logout")({{"token", ChatClientProbe::token(client)}}, uid);
        // On failure this leaves only the helper, not the calling test, and the refresh below is
        // skipped.
        QVERIFY2(reply.value("ok").toBool(), qPrintable(cause));
        // The client first meets the ended session through a request of its own.
        client.refresh();
    }

    // Watches the next question: on it, ends the session for this cause and gives the
    // question a deadline to close by itself. Records what it saw.
    struct SignOutDuring {
        // Stays false when no question appeared, which the later checks could otherwise mistake
        // for one that closed properly.
        bool opened = false;
        // Set by the deadline alone; a question that closes by itself leaves it false.
        bool stuck = false;
        QString title;
        // Turns null when the dialog is destroyed, so a test can tell a deleted question from a
        // hidden one.
        QPointer<QWidget> question;
    };
    void signOutDuringNext(ModalAnswers& answers, SignOutDuring& seen, const QString& cause, ChatClient& client)
    {
        // The cause is copied because a caller may pass a temporary, as the roster test does with
        // its literal. seen and client are held by reference and must outlive the answer, so
        // callers declare them before the ModalAnswers.
        answers.then([this, &seen, cause, &client](QWidget* dialog) {
            seen.opened = true;
            seen.title = dialog->windowTitle();
            seen.question = dialog;
            // With the dialog as context, the timer is dropped when the dialog is destroyed. If it
            // does fire, the reject ends the question's loop, so the test fails instead of
            // hanging.
            QTimer::singleShot(closeDeadlineMs, dialog, [&seen, dialog] {
                seen.stuck = true;
                if (auto* question = qobject_cast<QDialog*>(dialog))
                    question->reject();
            });
            // Comes after the deadline is armed, so a question that ignores the sign-out is still
            // ended.
            endSession(cause, client);
        });
    }

    QString serverRoles(const QString& gid)
    {
        const LocalChatServer::Group* group = bed->server().group(gid);
        // A missing group gets a text of its own, so it cannot be taken for a group without
        // members.
        if (!group)
            return QStringLiteral("(none)");
        QStringList roles;
        for (const LocalChatServer::GroupMember& member : group->members)
            roles.append(member.uid + "=" + member.role);
        // Sorted, so a mere change in the order of members does not look like a change of roles.
        roles.sort();
        return roles.join(' ');
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        // Done before the bed, the peer or a window exists, so none of them can read settings
        // earlier.
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        bed->pointWindowsHere();
        peer = bed->registeredClient("peer");
        QVERIFY(peer);
        // Parent of the windows under test. It stays open throughout, so a question that closes
        // does so because of its own window or an explicit closeAll.
        host.show();
    }

    void cleanupTestCase() { peer.reset(); }

    // A question whose window is deleted while it runs goes with the window, and one
    // whose window closes closes unanswered; neither takes the program along.
    void outlivesItsWindow_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("deleted");
        // Eight kinds with two endings each give sixteen rows.
        for (const char* kind : {"message box", "text input", "number input", "item input", "multi-line input",
                                 "file to open", "file to save", "dialog of ours"}) {
            QTest::addRow("%s, window deleted", kind) << QString(kind) << true;
            QTest::addRow("%s, window closed", kind) << QString(kind) << false;
        }
    }

    void outlivesItsWindow()
    {
        QFETCH(QString, kind);
        QFETCH(bool, deleted);
        // Half of the rows delete the window during the question, so it is watched through a
        // QPointer and kept off the stack.
        QPointer<QDialog> window = new QDialog(&host);
        window->show();
        bool asked = false;
        QPointer<QWidget> question;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            // askOfKind gives every kind this title, so a match shows that the dialog caught here
            // is the one it asked.
            asked = dialog->windowTitle() == "question";
            question = dialog;
            // The handler runs inside the question's loop. deleteLater waits until control is back
            // in the event loop, where a plain delete would destroy the question beneath its own
            // handler.
            if (deleted)
                window->deleteLater();
            else
                window->reject();
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        bool stuck = false;
        // Ends a question that outstays its window, so that the call below returns and the test
        // can report it. The timer is local, so its connection ends with the test.
        QObject::connect(&deadline, &QTimer::timeout, [&] {
            stuck = true;
            if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                open->reject();
        });
        deadline.start(closeDeadlineMs);
        // Blocks until the question ends. False means unanswered, which is expected for both
        // endings.
        QVERIFY(!askOfKind(kind, window));
        QVERIFY(asked);
        QVERIFY2(!stuck, "the question stayed open after its window closed");
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(question.isNull());
        // Deleted rows must find the window gone; in the others reject only hides it, as it is not
        // set to delete on close.
        QCOMPARE(window.isNull(), deleted);
        // Frees the window of the closed rows; in the deleted rows the pointer is null and this
        // does nothing.
        delete window;
    }

    // A window that stays while its account goes closes what it asked, and only that.
    void closeAllClosesWhatWasAskedBelow()
    {
        QDialog window(&host);
        window.show();
        // Has no parent and no children, so closing what was asked below it must not touch the
        // question.
        QWidget elsewhere;
        bool stayedOpen = false;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            Questions::closeAll(&elsewhere);
            // Has to be read between the two calls, since the second one closes the question.
            stayedOpen = dialog->isVisible();
            // The question belongs to window, which belongs to host, so closeAll must reach below
            // direct children.
            Questions::closeAll(&host);
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        bool stuck = false;
        QObject::connect(&deadline, &QTimer::timeout, [&] {
            stuck = true;
            if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                open->reject();
        });
        deadline.start(closeDeadlineMs);
        // The window itself stays open here; only the closeAll for host can end the question in
        // time.
        QVERIFY(!askOfKind("message box", &window));
        QVERIFY(!stuck);
        QVERIFY(stayedOpen);
        QCOMPARE(answers.answered, 1);
    }

    // Sign-out while the group window asks: the window and its question go, nothing
    // asked is done, and the program goes on.
    void groupWindowQuestionAtSignOut_data()
    {
        QTest::addColumn<QString>("setup");   // "owner", "member" (the peer owns) or "alone"
        QTest::addColumn<QString>("trigger"); // a menu action or a button of the window
        QTest::addColumn<bool>("selectPeer");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("title");
        // The three causes take turns down the rows. Crossing each with all 14 triggers would make
        // 42 rows, each with its own registration.
        QTest::newRow("leave") << "member" << "leaveGroup" << false << "device_revoked" << "退出群聊";
        QTest::newRow("disband") << "owner" << "dissolveGroup" << false << "password_changed" << "解散群聊";
        QTest::newRow("remove member") << "owner" << "removeMember" << true << "unauthorized" << "移出成员";
        QTest::newRow("transfer ownership") << "owner" << "transferGroup" << true << "device_revoked" << "转让群主";
        QTest::newRow("mute member") << "owner" << "muteMember" << true << "password_changed" << "禁言成员";
        QTest::newRow("invite friend") << "alone" << "inviteMember" << false << "unauthorized" << "邀请好友";
        QTest::newRow("create group") << "alone" << "createGroup" << false << "device_revoked" << "建群";
        QTest::newRow("mention picker") << "owner" << "mentionMember" << false << "password_changed" << "提及成员";
        QTest::newRow("invitations") << "owner" << "invites" << false << "unauthorized" << "群邀请";
        QTest::newRow("join by link") << "owner" << "joinByLink" << false << "device_revoked" << "申请加入群聊";
        QTest::newRow("group settings") << "owner" << "groupSettings" << false << "password_changed"
                                        << "编辑群资料和权限";
        QTest::newRow("invite link") << "owner" << "groupLinkSettings" << false << "unauthorized" << "群邀请链接";
        QTest::newRow("join requests") << "owner" << "groupApplications" << false << "device_revoked" << "入群申请";
        QTest::newRow("member profile") << "owner" << "groupMemberProfile" << true << "password_changed"
                                        << "用户资料";
    }

    void groupWindowQuestionAtSignOut()
    {
        QFETCH(QString, setup);
        QFETCH(QString, trigger);
        QFETCH(bool, selectPeer);
        QFETCH(QString, cause);
        QFETCH(QString, title);
        auto asker = bed->registeredClient(QString("asker%1").arg(++accounts));
        QVERIFY(asker);
        QVERIFY(bed->makeFriends(*asker, *peer));
        // With "member" the peer creates the group and the asker joins it; otherwise the asker is
        // the owner.
        ChatClient& owner = setup == "member" ? *peer : *asker;
        const QString gid = createGroupAndWait(owner, QString("group %1").arg(accounts));
        QVERIFY(!gid.isEmpty());
        // With "alone" the peer is a friend but stays outside the group, which leaves the invite
        // row somebody to invite.
        if (setup != "alone")
            QVERIFY(joinByInvitation(owner, setup == "member" ? *asker : *peer, gid));

        QPointer<GroupWindow> window = new GroupWindow(*asker, &host);
        // Closing then also destroys the window, which is what the null check on it after the
        // sign-out relies on.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        // Repeated because the window may not know the new group yet.
        QTRY_VERIFY_WITH_TIMEOUT(window->selectGroup(gid), 30000);
        if (selectPeer) {
            auto* members = named<QListWidget>(window, "memberList");
            QTRY_VERIFY_WITH_TIMEOUT(selectRow(members, peer->userId()), 30000);
        }
        // The trigger column does not say which sort of object it names, so both are looked up and
        // one is enough.
        auto* action = window->findChild<QAction*>(trigger);
        auto* button = named<QAbstractButton>(window, trigger.toLatin1().constData());
        QVERIFY(action || button);
        // Waits because triggering a disabled action or clicking a disabled button does nothing,
        // and no question would open.
        QTRY_VERIFY_WITH_TIMEOUT(action ? action->isEnabled() : button->isEnabled(), 30000);
        // Taken once the group is set up and before the question opens, so any later difference
        // comes from the question.
        const QString rolesBefore = serverRoles(gid);

        // Created only now, so failures during the setup are not counted as the report of the
        // sign-out.
        QSignalSpy failed(asker.get(), &ChatClient::failed);
        SignOutDuring seen;
        {
            // The inner scope ends the answering before the checks below, while seen lives on to
            // be read.
            ModalAnswers answers;
            signOutDuringNext(answers, seen, cause, *asker);
            // Either call returns only after the question's own loop has ended.
            if (action)
                action->trigger();
            else
                button->click();
            QCOMPARE(answers.unexpected, 0);
        }
        QVERIFY(seen.opened);
        QCOMPARE(seen.title, title);
        QVERIFY2(!seen.stuck, "the question stayed open after the sign-out");
        // The session ended with the planned answer, reported as the client reports failures.
        QVERIFY(!failed.isEmpty());
        QVERIFY(asker->userId().isEmpty());
        QVERIFY(ChatClientProbe::token(*asker).isEmpty());
        // Waits, because the deletion may still be pending when the trigger returns.
        QTRY_VERIFY(window.isNull());
        QVERIFY(seen.question.isNull());
        // The same members with the same roles: nobody left, was removed or took over the group.
        QCOMPARE(serverRoles(gid), rolesBefore);
    }

    // Sign-out while the moderation cases window asks on the way to a decision: the
    // window and its question go, and nothing is decided.
    void casesQuestionAtSignOut_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("cause");
        // The title picks the step at which the session ends: the first question on the way to a
        // decision, or the second.
        QTest::newRow("disposal input") << "处置方式" << "device_revoked";
        QTest::newRow("confirmation") << "确认提交" << "unauthorized";
    }

    void casesQuestionAtSignOut()
    {
        QFETCH(QString, title);
        QFETCH(QString, cause);
        auto moderator = bed->registeredClient(QString("asker%1").arg(++accounts));
        QVERIFY(moderator);
        bed->server().grantModerator(moderator->userId(), "operator");
        // The peer reports the moderator's own account, so the case needs no third user.
        const QString receipt = bed->server().fileCase(
            peer->userId(), evidenceHex(16),
            {{"reporter", peer->userId()}, {"kind", "user"}, {"target", moderator->userId()}, {"reason", "spam"},
             {"evidence", QJsonArray{QJsonObject{{"from", moderator->userId()}, {"id", "m-spam"},
                                                 {"text", "buy now"}}}}});
        QVERIFY(!receipt.isEmpty());
        // openCases hands back no window, so the new one is found by comparing the host's children
        // before and after.
        const QList<Cases*> before = host.findChildren<Cases*>();
        openCases(&host, *moderator);
        QPointer<Cases> window;
        for (Cases* cases : host.findChildren<Cases*>()) {
            if (!before.contains(cases))
                window = cases;
        }
        QVERIFY(window);
        auto* modes = named<QComboBox>(window, "caseMode");
        // findData gives -1 until the entry has been added, so this waits for the mode to be
        // offered.
        QTRY_VERIFY_WITH_TIMEOUT(modes->findData("operator") >= 0, 30000);
        modes->setCurrentIndex(modes->findData("operator"));
        auto* list = window->findChild<QListWidget*>();
        QTRY_VERIFY_WITH_TIMEOUT(list->count() > 0, 30000);
        for (int row = 0; row < list->count(); ++row) {
            // Picks the case by its receipt, since the shared server may list one filed by an
            // earlier row.
            if (list->item(row)->data(Qt::UserRole).toJsonObject().value("receipt").toString() == receipt)
                list->setCurrentRow(row);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!window->findChild<QPlainTextEdit*>()->toPlainText().isEmpty(), 30000);
        QPushButton* submit = buttonNamed(window, "处置举报");
        QVERIFY(submit);
        QTRY_VERIFY_WITH_TIMEOUT(submit->isEnabled(), 30000);
        // Counted before the question, because the server's record also covers earlier rows.
        const qsizetype decisions = bed->server().receivedFor("mod_decide").size();

        SignOutDuring seen;
        {
            ModalAnswers answers;
            // Answers are used in the order they are queued. This row first answers the input, so
            // that the sign-out queued next meets the confirmation.
            if (title == "确认提交") {
                answers.then([](QWidget* dialog) {
                    auto* input = qobject_cast<QInputDialog*>(dialog);
                    // On failure this leaves the lambda only; the input then stays unanswered.
                    QVERIFY(input);
                    input->setTextValue("结案");
                    input->accept();
                });
            }
            signOutDuringNext(answers, seen, cause, *moderator);
            submit->click();
            QCOMPARE(answers.unexpected, 0);
        }
        QVERIFY(seen.opened);
        QCOMPARE(seen.title, title);
        QVERIFY2(!seen.stuck, "the question stayed open after the sign-out");
        QVERIFY(moderator->userId().isEmpty());
        QTRY_VERIFY(window.isNull());
        QVERIFY(seen.question.isNull());
        // An equal count shows that no decision reached the server, not even one it would have
        // refused.
        QCOMPARE(bed->server().receivedFor("mod_decide").size(), decisions);
    }

    // Sign-out while the main window asks about a friend: the question closes
    // unanswered and the friend stays.
    void mainWindowQuestionAtSignOut_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("title");
        QTest::newRow("delete friend") << "deleteFriend" << "password_changed" << "删除好友";
        QTest::newRow("remark") << "setFriendRemark" << "device_revoked" << "好友备注";
    }

    void mainWindowQuestionAtSignOut()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, cause);
        QFETCH(QString, title);
        // A directory for each row keeps the second window from finding the first one's profile.
        const QString profile = bed->directory() + QString("/window-%1").arg(++profiles);
        QVERIFY(QDir().mkpath(profile));
        // Set before the window is constructed, so the window and its client can see it from the
        // start.
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(registerThroughPage(&window, QString("keeper%1").arg(profiles), ClientTestbed::password));
        // The window owns its client, so the test borrows it to befriend the peer and end the
        // session.
        auto* client = window.findChild<ChatClient*>();
        QVERIFY(client);
        QVERIFY(bed->makeFriends(*client, *peer));
        auto* list = named<QListWidget>(&window, "friendList");
        QTRY_VERIFY_WITH_TIMEOUT(selectRow(list, peer->userId()), 30000);
        // The selected friend must also be the open conversation before a question about that
        // friend is asked.
        QCOMPARE(window.currentConversation(), peer->userId());
        // Both requests are counted whichever row runs, so neither question may lead to the
        // other's request.
        const qsizetype removals = bed->server().receivedFor("friend_remove").size();
        const qsizetype remarks = bed->server().receivedFor("friend_remark").size();

        SignOutDuring seen;
        {
            ModalAnswers answers;
            signOutDuringNext(answers, seen, cause, *client);
            window.findChild<QAction*>(trigger)->trigger();
            QCOMPARE(answers.unexpected, 0);
        }
        QVERIFY(seen.opened);
        QCOMPARE(seen.title, title);
        QVERIFY2(!seen.stuck, "the question stayed open after the sign-out");
        QVERIFY(client->userId().isEmpty());
        // Unlike the group window, the main window outlives the sign-out; the hidden chat panel
        // shows that it has left the account.
        QTRY_VERIFY(!named<QWidget>(&window, "chatPanel")->isVisible());
        QCOMPARE(bed->server().receivedFor("friend_remove").size(), removals);
        QCOMPARE(bed->server().receivedFor("friend_remark").size(), remarks);
    }

    // Sign-out while the device roster asks before revoking a device: the roster and
    // its question close, and the device stays.
    void accountDialogQuestionAtSignOut()
    {
        const QString username = QString("asker%1").arg(++accounts);
        auto asker = bed->registeredClient(username);
        QVERIFY(asker);
        // A second device on the same account gives the roster an entry other than the current
        // one, which can be chosen for revoking.
        auto other = bed->addDevice(*asker, username);
        QVERIFY(other);
        const QString uid = asker->userId();
        // Noted through the uid read above, because the client's own userId is empty after the
        // sign-out.
        const QStringList keysBefore = bed->server().activeKeys(uid);
        QCOMPARE(keysBefore.size(), 2);

        SignOutDuring seen;
        QString rosterTitle;
        {
            ModalAnswers answers;
            // The first answer handles the roster and leaves it open; the second, queued below,
            // handles the question opened from it.
            answers.then([&](QWidget* roster) {
                rosterTitle = roster->windowTitle();
                auto* list = named<QListWidget>(roster, "deviceRoster");
                auto* revoke = named<QPushButton>(roster, "revokeDevice");
                QVERIFY(list && revoke);
                // With two active keys, the row not marked current is the other device.
                for (int row = 0; row < list->count(); ++row) {
                    if (!list->item(row)->data(Qt::UserRole).toJsonObject().value("current").toBool())
                        list->setCurrentRow(row);
                }
                QVERIFY(revoke->isEnabled());
                // Clicked from the roster's own loop: the question opens there.
                QMetaObject::invokeMethod(revoke, &QPushButton::click, Qt::QueuedConnection);
            });
            signOutDuringNext(answers, seen, "password_changed", *asker);
            // Returns only once the roster has closed, and with it the question nested inside.
            openDeviceRoster(asker.get(), &host);
            QCOMPARE(answers.unexpected, 0);
            // Two dialogs were answered, the roster and its question.
            QCOMPARE(answers.answered, 2);
        }
        QCOMPARE(rosterTitle, QString("登录设备"));
        QVERIFY(seen.opened);
        QCOMPARE(seen.title, QString("撤销设备"));
        QVERIFY2(!seen.stuck, "the question stayed open after the sign-out");
        QVERIFY(asker->userId().isEmpty());
        // Both keys are still active: the password change leaves them, and the unanswered question
        // revoked nothing.
        QCOMPARE(bed->server().activeKeys(uid), keysBefore);
    }
};

// Widgets need a QApplication, which this macro creates when the test is built with Qt Widgets.
QTEST_MAIN(QuestionsTest)
#include "tst_questions.moc"
