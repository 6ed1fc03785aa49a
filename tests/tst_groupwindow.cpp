/*
 * Plays a group's life through real GroupWindow instances, with several accounts signed in to one
 * local test server. Input goes through widgets, actions and modal dialogs; results are read from
 * the windows, the clients' lists and the server's own records. The cases build on each other and
 * need the order in which they are declared: the first creates the windows and the group, later
 * ones reuse both, and the last two hand over ownership and sign the member out. Since clients
 * learn of changes by polling, most checks wait for a state instead of expecting it at once.
 */
#include "conversation_view/transcript.h"
#include "kit/interfacelanguage.h"
#include "core/chatclient.h"
#include "social/groupwindow.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextEdit>
#include <QScopeGuard>
#include <QToolButton>

#include <memory>

namespace {

// Typed into the dialog with blanks around it; later lookups by this exact name show that the
// blanks were trimmed.
const QString groupName = "周末徒步";
const QString secondName = "second";
// enabledActions() reports names in this order, so the lists expected in
// enablesActionsByRole_data() must follow it.
const QStringList memberActions = {"groupMemberProfile", "messageMember", "inviteMember", "groupApplications",
                                   "groupLinkSettings", "muteMember", "unmuteMember", "promoteMember",
                                   "demoteMember", "transferGroup", "removeMember", "leaveGroup", "dissolveGroup"};

// These helpers reach the widgets by object name, so renaming one in the window breaks the cases
// here.
QListWidget* groupList(QWidget* window) { return named<QListWidget>(window, "groupList"); }
QListWidget* memberList(QWidget* window) { return named<QListWidget>(window, "memberList"); }
QTextEdit* editor(QWidget* window) { return named<QTextEdit>(window, "groupEditor"); }
QLabel* banner(QWidget* window) { return named<QLabel>(window, "groupBanner"); }
QToolButton* mentionButton(QWidget* window) { return named<QToolButton>(window, "mentionMember"); }

// Compares the id kept in the item's user role, not the visible text, so names and labels play no
// part.
bool listed(QListWidget* list, const QString& id)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(Qt::UserRole).toString() == id)
            return true;
    }
    return false;
}

// An action that does not exist counts the same as a disabled one: it is left out of the result.
QStringList enabledActions(QWidget* window)
{
    QStringList enabled;
    for (const QString& name : memberActions) {
        auto* action = window->findChild<QAction*>(name);
        if (action && action->isEnabled())
            enabled.append(name);
    }
    return enabled;
}

// The transcript is a direct child of the history browser; gives null when there is none.
Transcript* transcriptOf(QWidget* window)
{
    for (QObject* child : named<QTextBrowser>(window, "groupHistory")->children()) {
        if (auto* transcript = dynamic_cast<Transcript*>(child))
            return transcript;
    }
    return nullptr;
}

// The place among the shown rows of the newest row, when it shows this text; else -1.
int newestRowWith(QWidget* window, const QString& text)
{
    // Each shown message is a text frame directly under the document's root frame, so the frame's
    // index is the row number.
    const QList<QTextFrame*> rows = named<QTextBrowser>(window, "groupHistory")->document()->rootFrame()->childFrames();
    if (rows.isEmpty())
        return -1;
    // Selects from the frame's first to its last position to read the row's text. With five rows
    // and a match in the last, the result is 4, the number a "#recall4" link uses.
    QTextCursor cursor = rows.last()->firstCursorPosition();
    cursor.setPosition(rows.last()->lastPosition(), QTextCursor::KeepAnchor);
    return cursor.selection().toPlainText().contains(text) ? int(rows.size() - 1) : -1;
}

// The id must be listed: item() gives null for a row of -1, so callers wait for the row first.
QPixmap rowPicture(QListWidget* list, const QString& id)
{
    return list->item(rowOf(list, id))->data(Qt::DecorationRole).value<QPixmap>();
}

// Gives -1 when the group has no row, which keeps "not listed" apart from "nothing unread". The
// group flag is checked because private chats are in the same list.
int unreadOf(ChatClient& client, const QString& gid)
{
    for (const QJsonValue& value : client.conversationList()) {
        const QJsonObject row = value.toObject();
        if (row.value("group").toBool() && row.value("id").toString() == gid)
            return row.value("unread").toInt();
    }
    return -1;
}

// Encodes a plain square in memory, so that no image file is needed.
QByteArray pngOf(int side, QRgb colour)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Points into the server's own member list and is null when the uid is not a member. The retrying
// macros evaluate the call anew on each attempt, so no pointer is kept across a change.
const LocalChatServer::GroupMember* serverMember(ClientTestbed& bed, const QString& gid, const QString& uid)
{
    for (const LocalChatServer::GroupMember& member : bed.server().group(gid)->members) {
        if (member.uid == uid)
            return &member;
    }
    return nullptr;
}

// Finds a message by its exact text, blanks included, so each case uses a text of its own. An
// empty object means it has not arrived.
QJsonObject messageWithText(ChatClient& client, const QString& gid, const QString& text)
{
    for (const QJsonValue& value : client.groupMessages()) {
        const QJsonObject row = value.toObject();
        if (row.value("gid").toString() == gid && row.value("text").toString() == text)
            return row;
    }
    return {};
}

} // namespace

// Holds one set of accounts and windows for the whole run. A case run alone would find neither the
// windows nor the group that createsInvitesAndJoins() makes.
class GroupWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    // Declared before the clients, so the server is still there when they are destroyed.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> owner;
    std::unique_ptr<ChatClient> admin;
    std::unique_ptr<ChatClient> member;
    std::unique_ptr<ChatClient> namesake;
    QString ownerUid;
    QString adminUid;
    QString memberUid;
    QString gid;
    // Filled by keepsDraftsAndSelection() and used again by showsGroupAvatars().
    QString secondGid;
    // Parent of all the group windows. Declared after the clients, it is destroyed before them,
    // along with any window still open.
    QMainWindow host;
    // Guarded pointers, because a window deletes itself when closed. They then read as null, and
    // deleting null does nothing.
    QPointer<GroupWindow> ownerWindow;
    QPointer<GroupWindow> adminWindow;
    QPointer<GroupWindow> memberWindow;

    GroupWindow* windowFor(ChatClient& client)
    {
        auto* window = new GroupWindow(client, &host);
        // Closing destroys the window, which is what closesOnSignOut() observes.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        return window;
    }

    // The member list is filled from polled data, so the row may not be there yet. The selection
    // made here decides which member the window's actions apply to.
    bool selectMember(QWidget* window, const QString& uid)
    {
        QListWidget* list = memberList(window);
        if (!QTest::qWaitFor([&] { return rowOf(list, uid) >= 0; }, 30000))
            return false;
        list->setCurrentRow(rowOf(list, uid));
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        // Comes before the first client or window, so that nothing reads or writes the settings of
        // the user running the tests.
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // The owner is a friend of both others, while admin and member are not friends of each
        // other. The messageMember action and the message requests tested later depend on that.
        std::tie(owner, admin) = bed->registeredFriends("owner", "admin");
        member = bed->registeredClient("member");
        QVERIFY(owner && admin && member);
        ownerUid = owner->userId();
        adminUid = admin->userId();
        memberUid = member->userId();
        QVERIFY(bed->makeFriends(*owner, *member));
        // Whatever is meant for the member names it by uid: this account, whose user name
        // is the member's uid, must get none of it.
        namesake = bed->registeredClient(memberUid);
        QVERIFY(namesake);
        host.show();
    }

    void cleanupTestCase()
    {
        // The windows were built on the clients, so they go first.
        for (GroupWindow* window : {ownerWindow.data(), adminWindow.data(), memberWindow.data()})
            delete window;
        owner.reset();
        admin.reset();
        member.reset();
        namesake.reset();
    }

    // Takes the group from creation through an invitation accepted in the member's window to a
    // second member made admin, and leaves three windows on it for the cases that follow.
    void createsInvitesAndJoins()
    {
        ownerWindow = windowFor(*owner);
        QCOMPARE(named<QLabel>(ownerWindow, "heading")->text(), QString("选择一个群聊"));
        {
            // The trigger below does not return until the modal dialog is closed, so its answer
            // has to be queued first. The count checked afterwards shows that the dialog did
            // appear.
            ModalAnswers answers;
            answers.then([](QWidget* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                QVERIFY(input);
                QCOMPARE(input->windowTitle(), QString("建群"));
                input->setTextValue("  " + groupName + " ");
                input->accept();
            });
            QVERIFY(clickButton(ownerWindow, "建群"));
            QCOMPARE(answers.answered, 1);
        }
        QVERIFY(groupsUntil(*owner, [&] { return !groupNamed(owner->groups(), groupName).isEmpty(); }, 30000));
        gid = groupNamed(owner->groups(), groupName).value("gid").toString();
        // The client may know the group a moment before the window has listed it, hence a wait of
        // its own.
        QTRY_VERIFY_WITH_TIMEOUT(listed(groupList(ownerWindow), gid), 30000);
        QVERIFY(ownerWindow->selectGroup(gid));
        QCOMPARE(ownerWindow->currentGroupId(), gid);
        // An unknown id is refused and leaves the current selection alone.
        QVERIFY(!ownerWindow->selectGroup("no-such-group"));
        QCOMPARE(ownerWindow->currentGroupId(), gid);
        QCOMPARE(named<QLabel>(ownerWindow, "heading")->text(), groupName);

        {
            ModalAnswers answers;
            bool picked = false;
            answers.then([&](QWidget* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                QVERIFY(input);
                // The owner's friends are admin and member; the namesake is not among them.
                QCOMPARE(input->comboBoxItems().size(), 2);
                // Friends are named as the window header names accounts.
                for (const QString& item : input->comboBoxItems()) {
                    // The visible text joins the name and the public uid, so the choice does not
                    // rest on the name alone.
                    if (item == "member · " + bed->server().account(memberUid)->publicUid) {
                        input->setTextValue(item);
                        // Without a match the dialog would still be accepted with its preset
                        // entry, so the flag tells the two apart.
                        picked = true;
                    }
                }
                input->accept();
            });
            ownerWindow->findChild<QAction*>("inviteMember")->trigger();
            QCOMPARE(answers.answered, 1);
            QVERIFY(picked);
        }
        memberWindow = windowFor(*member);
        QVERIFY(groupsUntil(*member, [&] { return !groupIn(member->groupInvites(), gid).isEmpty(); }, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(named<QPushButton>(memberWindow, "invites")->text(), QString("邀请 (1)"), 30000);
        {
            ModalAnswers answers;
            answers.then([](QWidget* dialog) {
                auto* accept = named<QPushButton>(dialog, "acceptGroup");
                QVERIFY(accept && accept->isEnabled());
                accept->click();
            });
            QVERIFY(clickButton(memberWindow, "邀请 (1)"));
            QCOMPARE(answers.answered, 1);
        }
        QVERIFY(groupsUntil(*member, [&] { return !memberIn(groupIn(member->groups(), gid), memberUid).isEmpty(); }, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(listed(groupList(memberWindow), gid), 30000);
        // The count belongs to pending invitations and disappears with the last one.
        QCOMPARE(named<QPushButton>(memberWindow, "invites")->text(), QString("邀请"));

        QVERIFY(joinByInvitation(*owner, *admin, gid));
        owner->setGroupRole(gid, adminUid, true);
        // All three clients must see the admin's role and the member before the windows are
        // compared; each polls at its own pace.
        for (ChatClient* client : {owner.get(), admin.get(), member.get()}) {
            QVERIFY(groupsUntil(*client, [&] {
                return memberIn(groupIn(client->groups(), gid), adminUid).value("role") == "admin"
                    && !memberIn(groupIn(client->groups(), gid), memberUid).isEmpty();
            }, 30000));
        }
        adminWindow = windowFor(*admin);
        QVERIFY(memberWindow->selectGroup(gid));
        QVERIFY(adminWindow->selectGroup(gid));
        // Owner, member and admin.
        QTRY_COMPARE_WITH_TIMEOUT(memberList(ownerWindow)->count(), 3, 30000);
        QCOMPARE(memberList(ownerWindow)->item(rowOf(memberList(ownerWindow), adminUid))->text(),
                 QString("admin · 管理员"));
    }

    // The member's profile, not its namesake's.
    void memberProfileIsThatMember()
    {
        QVERIFY(selectMember(ownerWindow, memberUid));
        QString shown;
        // The step answers the dialog from inside the trigger call below, so the captured name is
        // set by the time that call returns.
        auto profile = onDialog("用户资料", [&](QDialog* dialog) {
            auto* username = named<QTextEdit>(dialog, "profileUsername");
            // The profile is fetched after the dialog opens, so its name field is empty at first.
            QTRY_VERIFY_WITH_TIMEOUT(!username->toPlainText().isEmpty(), 30000);
            shown = username->toPlainText();
            dialog->reject();
        });
        ownerWindow->findChild<QAction*>("groupMemberProfile")->trigger();
        // The namesake's user name equals the member's uid, so a lookup that took the uid for a
        // name would show that account instead.
        QCOMPARE(shown, QString("@member"));
    }

    // Sends a mention from the member and a quoted reply from the owner, and reads each on another
    // account's client to check what really travelled.
    void sendsMentionsAndQuotes()
    {
        const QString ownerName = "owner";
        {
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                QCOMPARE(dialog->windowTitle(), QString("提及成员"));
                auto* list = named<QListWidget>(dialog, "mentionList");
                QVERIFY(list);
                QStringList texts;
                for (int row = 0; row < list->count(); ++row)
                    texts.append(list->item(row)->text());
                // Neither the user nor everyone: a plain member without "memberAll".
                QCOMPARE(texts, QStringList({"owner", "admin"}));
                // Ticks the owner, the first entry, so one mention is expected on the button and
                // in the message.
                list->item(0)->setCheckState(Qt::Checked);
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
            mentionButton(memberWindow)->click();
            QCOMPARE(answers.answered, 1);
        }
        QCOMPARE(mentionButton(memberWindow)->text(), QString("@ (1)"));
        // Blanks around a message are kept as typed, unlike those around a group's name.
        const QString text = "  hello owner  ";
        editor(memberWindow)->setFocus();
        QTest::keyClicks(editor(memberWindow), text);
        named<QPushButton>(memberWindow, "groupSend")->click();
        // Composer and mention count are checked without waiting: sending clears both at once.
        QCOMPARE(editor(memberWindow)->toPlainText(), QString());
        QCOMPARE(mentionButton(memberWindow)->text(), QString("@"));
        QTRY_VERIFY_WITH_TIMEOUT(!messageWithText(*owner, gid, text).isEmpty(), 30000);
        const QJsonObject received = messageWithText(*owner, gid, text);
        // Mentions travel as uids, not as the names shown in the picker.
        QCOMPARE(received.value("mentions").toArray(), QJsonArray({ownerUid}));

        Transcript* transcript = transcriptOf(ownerWindow);
        QVERIFY(transcript);
        // Sets the quote on the transcript directly; what is tested is that the composer sends it
        // along.
        transcript->setQuote(received);
        const QString reply = "welcome";
        QTest::keyClicks(editor(ownerWindow), reply);
        named<QPushButton>(ownerWindow, "groupSend")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!messageWithText(*admin, gid, reply).isEmpty(), 30000);
        QCOMPARE(messageWithText(*admin, gid, reply).value("quoteId").toString(), received.value("id").toString());
        // The quote belongs to one message and is dropped once that is sent.
        QVERIFY(transcript->quotedMessageId().isEmpty());

        // Only white space is not sent.
        QTest::keyClicks(editor(ownerWindow), "   ");
        QVERIFY(!named<QPushButton>(ownerWindow, "groupSend")->isEnabled());
        editor(ownerWindow)->clear();
    }

    // Past two minutes the server keeps the message: the window says so after the
    // question, and the row stays as it was.
    void lateRecallIsRefused()
    {
        const QString text = "too late to take back";
        QTest::keyClicks(editor(ownerWindow), text);
        named<QPushButton>(ownerWindow, "groupSend")->click();
        QTRY_COMPARE_WITH_TIMEOUT(messageWithText(*owner, gid, text).value("status").toString(), QString("accepted"),
                                  30000);
        const QString id = messageWithText(*owner, gid, text).value("id").toString();
        // 210 seconds is 90 past the two minutes, so a slow run does not affect the outcome.
        bed->server().advanceClock(210);
        // Puts the clock back even when a check below returns early, since the later cases use the
        // same server.
        auto backInTime = qScopeGuard([this] { bed->server().advanceClock(-210); });
        // The link further down is made from this row number, so the message has to be shown as
        // the newest row first.
        QTRY_VERIFY_WITH_TIMEOUT(newestRowWith(ownerWindow, text) >= 0, 30000);
        // Earlier requests stay in the server's log, so the check below is for one more than
        // before.
        const qsizetype withdraws = bed->server().receivedFor("withdraw").size();
        ModalAnswers answers;
        answers.then([](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            box->button(QMessageBox::Yes)->click();
        });
        transcriptOf(ownerWindow)->activateLink(QUrl(QString("#recall%1").arg(newestRowWith(ownerWindow, text))));
        // Exactly one dialog, the question; the refusal appears in the status line instead of a
        // second dialog.
        QCOMPARE(answers.titles, QStringList{"撤回消息"});
        QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(ownerWindow, "groupStatus")->text(), QString("服务器返回 forbidden"),
                                  30000);
        // The window asks the server and does not decide from its own clock that the time is over.
        QCOMPARE(bed->server().receivedFor("withdraw").size(), withdraws + 1);
        QCOMPARE(bed->server().receivedFor("withdraw").last().request.value("id").toString(), id);
        QCOMPARE(messageWithText(*owner, gid, text).value("status").toString(), QString("accepted"));
        QVERIFY(named<QTextBrowser>(ownerWindow, "groupHistory")->toPlainText().contains(text));
    }

    // With no group selected the attach menu greys what needs one, as the
    // window's style greys it, and the dialogs it opens belong to the window.
    void attachMenuTakesTheWindowStyle()
    {
        QListWidget* list = groupList(memberWindow);
        const int row = list->currentRow();
        // Deselects the group, so that sending a file has no target.
        list->setCurrentRow(-1);
        QMenu* menu = named<QToolButton>(memberWindow, "groupMedia")->menu();
        QVERIFY(menu);
        // Whatever fails, the next test finds the group selected and no menu open.
        const auto restore = qScopeGuard([&] {
            menu->hide();
            list->setCurrentRow(row);
        });
        // popup() returns at once, unlike exec(), so the open menu can be examined from here.
        menu->popup(memberWindow->mapToGlobal(QPoint(0, 0)));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        auto* file = memberWindow->findChild<QAction*>("groupMediaFile");
        auto* transfers = memberWindow->findChild<QAction*>("groupMediaTransfers");
        // Sending a file needs a group, the list of transfers does not.
        QVERIFY(!file->isEnabled() && transfers->isEnabled());
        const QColor disabledInk = entryInk(menu, file);
        const QColor enabledInk = entryInk(menu, transfers);
        // Compares the colours actually drawn and asks for a clear distance between them, so the
        // case is not tied to particular colour values.
        QVERIFY2(colourDistance(disabledInk, enabledInk) > 60,
                 qPrintable(disabledInk.name() + " " + enabledInk.name()));
        QCOMPARE(menu->parentWidget(), memberWindow.data());
        menu->hide();
        // The dialog step would simply not run if no dialog opened; the flag turns that into a
        // failure.
        bool ran = false;
        auto dialogStep = onDialog("文件传输", [&](QDialog* dialog) {
            ran = true;
            QCOMPARE(dialog->parentWidget(), memberWindow.data());
            dialog->reject();
        });
        transfers->trigger();
        QVERIFY(ran);
    }

    // Ctrl+Return sends what the composer holds, as the private composer does,
    // and only while the composer has the focus.
    void sendsWithControlReturn()
    {
        auto* send = named<QPushButton>(memberWindow, "groupSend");
        QCOMPARE(send->toolTip(), QString("按 Ctrl+Enter 发送"));
        // Keyboard focus depends on the window being active, so this has to be reached before keys
        // are sent.
        memberWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(memberWindow));

        const QString elsewhere = "not from the list";
        editor(memberWindow)->setFocus();
        QTest::keyClicks(editor(memberWindow), elsewhere);
        // First half: the composer holds text but the group list has the focus, so the key must
        // neither send nor clear it.
        groupList(memberWindow)->setFocus();
        QTRY_VERIFY(groupList(memberWindow)->hasFocus());
        QTest::keyClick(groupList(memberWindow), Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(editor(memberWindow)->toPlainText(), elsewhere);
        editor(memberWindow)->clear();

        const QString text = "sent from the keyboard";
        editor(memberWindow)->setFocus();
        QTRY_VERIFY(editor(memberWindow)->hasFocus());
        QTest::keyClicks(editor(memberWindow), text);
        QTest::keyClick(editor(memberWindow), Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(editor(memberWindow)->toPlainText(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!messageWithText(*owner, gid, text).isEmpty(), 30000);
        // Checked after the later message has arrived, so an earlier one sent by mistake has had
        // time to show up as well.
        QVERIFY(messageWithText(*owner, gid, elsewhere).isEmpty());
    }

    // The banner has up to three lines: announcement, pinned message and speaking interval. The
    // case sets all of them, then removes them one after another.
    void showsBannerLines()
    {
        QVERIFY(owner->sendGroupText(gid, "pin me " + QString(100, 'p')));
        // The pin refers to the message by id, so wait until the server has accepted it.
        QTRY_COMPARE_WITH_TIMEOUT(
            messageWithText(*owner, gid, "pin me " + QString(100, 'p')).value("status").toString(), QString("accepted"),
            30000);
        const QJsonObject pinned = messageWithText(*owner, gid, "pin me " + QString(100, 'p'));
        // Line breaks and repeated blanks collapse: "line one line two " takes 18 characters, so
        // the cut at 160 keeps 142 of the 200 letters.
        const QString announcement = "line one\n\n  line two " + QString(200, 'a');
        owner->editGroup(gid, {{"announcement", announcement},
                               {"pinId", pinned.value("id").toString()},
                               {"pinFrom", ownerUid},
                               {"slowSeconds", 5}});
        // The pinned text is cut at 80 characters: the 7 of "pin me " and 73 of the 100 letters.
        const QString expected = "公告 · " + announcement.simplified().left(160) + "\n置顶 · "
            + pinned.value("text").toString().left(80) + "\n发言间隔 5 秒";
        QVERIFY(groupsUntil(*owner, [&] { return banner(ownerWindow)->text() == expected; }, 30000));
        QVERIFY(banner(ownerWindow)->isVisible());
        // Applies pending layout changes now, so the picture does not show the size from before
        // the banner appeared.
        ownerWindow->layout()->activate();
        QVERIFY(saveScreenshot(ownerWindow, "group-window.png"));

        // Taking the message back removes the pinned line without an edit of the group; the other
        // two lines stay.
        owner->retractGroupMessage(gid, pinned.value("id").toString());
        QVERIFY(groupsUntil(*owner, [&] {
            return banner(ownerWindow)->text() == "公告 · " + announcement.simplified().left(160) + "\n发言间隔 5 秒";
        }, 30000));
        // A line without blanks wraps inside the word instead of widening the window.
        const int width = ownerWindow->width();
        const QString unbroken(200, 'w');
        owner->editGroup(gid, {{"announcement", unbroken}});
        QVERIFY(groupsUntil(*owner, [&] {
            return banner(ownerWindow)->text() == "公告 · " + unbroken.left(160) + "\n发言间隔 5 秒";
        }, 30000));
        ownerWindow->layout()->activate();
        QCOMPARE(ownerWindow->width(), width);
        QVERIFY(ownerWindow->minimumWidth() < width);
        // The text is wider on one line than the label, so it can fit only by breaking inside the
        // word.
        QVERIFY(banner(ownerWindow)->width() < banner(ownerWindow)->fontMetrics().horizontalAdvance(unbroken.left(160)));
        // At least two lines for the broken word and one for the interval.
        QVERIFY(banner(ownerWindow)->minimumHeight() >= 3 * banner(ownerWindow)->fontMetrics().lineSpacing());

        // An empty announcement and an interval of 0 each drop their line, and a banner without
        // lines is hidden.
        owner->editGroup(gid, {{"announcement", ""}, {"slowSeconds", 0}});
        QVERIFY(groupsUntil(*owner, [&] { return banner(ownerWindow)->text().isEmpty(); }, 30000));
        QVERIFY(!banner(ownerWindow)->isVisible());
    }

    void followsAdminOnlyAndEveryone()
    {
        // Both flags go in one edit: the first silences plain members, the second lets them
        // mention everyone once they may write again.
        owner->editGroup(gid, {{"adminOnly", true}, {"memberAll", true}});
        QVERIFY(groupsUntil(*member, [&] {
            return editor(memberWindow)->placeholderText() == "此群仅管理员可发言";
        }, 30000));
        QVERIFY(!editor(memberWindow)->isEnabled());
        QVERIFY(!mentionButton(memberWindow)->isEnabled());
        QVERIFY(!named<QPushButton>(memberWindow, "groupSend")->isEnabled());
        // The same policy leaves the admin's composer open.
        QVERIFY(groupsUntil(*admin, [&] { return editor(adminWindow)->placeholderText() == "输入群消息…"; }, 30000));
        QVERIFY(editor(adminWindow)->isEnabled());

        // memberAll is still on, so the member's picker now has a third entry after the two other
        // members.
        owner->editGroup(gid, {{"adminOnly", false}});
        QVERIFY(groupsUntil(*member, [&] { return editor(memberWindow)->isEnabled(); }, 30000));
        {
            ModalAnswers answers;
            answers.then([](QWidget* dialog) {
                auto* list = named<QListWidget>(dialog, "mentionList");
                QVERIFY(list && list->count() == 3);
                QCOMPARE(list->item(2)->text(), QString("全体成员"));
                list->item(2)->setCheckState(Qt::Checked);
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
            mentionButton(memberWindow)->click();
            QCOMPARE(answers.answered, 1);
        }
        // Everyone counts as one mention, not as one for each member.
        QCOMPARE(mentionButton(memberWindow)->text(), QString("@ (1)"));
        // Taking the permission away also drops the mention of everyone that was already picked,
        // without a click from the member.
        owner->editGroup(gid, {{"memberAll", false}});
        QVERIFY(groupsUntil(*member, [&] { return mentionButton(memberWindow)->text() == "@"; }, 30000));
    }

    // Each row pairs a viewer with the member selected in the viewer's window and lists the
    // enabled actions. Friends do not get messageMember, which is why it is absent for the owner
    // and present between admin and member. Nobody is muted here, so unmuteMember does not appear.
    void enablesActionsByRole_data()
    {
        QTest::addColumn<QString>("viewer");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("enabled");
        // On one's own row the actions aimed at another member are off, and an owner can disband
        // but not leave.
        QTest::newRow("owner on own row")
            << "owner" << "owner"
            << QStringList{"groupMemberProfile", "inviteMember", "groupApplications", "groupLinkSettings",
                           "dissolveGroup"};
        QTest::newRow("owner on admin")
            << "owner" << "admin"
            << QStringList{"groupMemberProfile", "inviteMember", "groupApplications", "groupLinkSettings",
                           "muteMember", "demoteMember", "transferGroup", "removeMember", "dissolveGroup"};
        QTest::newRow("owner on member")
            << "owner" << "member"
            << QStringList{"groupMemberProfile", "inviteMember", "groupApplications", "groupLinkSettings",
                           "muteMember", "promoteMember", "transferGroup", "removeMember", "dissolveGroup"};
        QTest::newRow("admin on owner")
            << "admin" << "owner"
            << QStringList{"groupMemberProfile", "inviteMember", "groupApplications", "groupLinkSettings",
                           "leaveGroup"};
        QTest::newRow("admin on member")
            << "admin" << "member"
            << QStringList{"groupMemberProfile", "messageMember", "inviteMember", "groupApplications",
                           "groupLinkSettings", "muteMember", "removeMember", "leaveGroup"};
        QTest::newRow("member on admin")
            << "member" << "admin" << QStringList{"groupMemberProfile", "messageMember", "leaveGroup"};
        // The same pair as the row before; inviteMember is the one difference, brought by the
        // policy.
        QTest::newRow("member on admin, members invite")
            << "member" << "admin"
            << QStringList{"groupMemberProfile", "messageMember", "inviteMember", "leaveGroup"};
    }

    void enablesActionsByRole()
    {
        QFETCH(QString, viewer);
        QFETCH(QString, selected);
        QFETCH(QStringList, enabled);
        const QHash<QString, QWidget*> windows{{"owner", ownerWindow}, {"admin", adminWindow}, {"member", memberWindow}};
        const QHash<QString, QString> uids{{"owner", ownerUid}, {"admin", adminUid}, {"member", memberUid}};
        const QHash<QString, ChatClient*> clients{{"owner", owner.get()}, {"admin", admin.get()}, {"member", member.get()}};
        // The end of the row's name switches the policy on, so renaming that row would change what
        // it tests.
        const bool memberInvite = QByteArray(QTest::currentDataTag()).endsWith("members invite");
        // The owner makes the change, but the viewer's client must have polled it before the
        // viewer's actions can reflect it.
        const auto invitesAre = [&](bool on) {
            owner->editGroup(gid, {{"memberInvite", on}});
            ChatClient& client = *clients.value(viewer);
            return groupsUntil(client, [&] {
                return groupIn(client.groups(), gid).value("policy").toObject().value("memberInvite").toBool() == on;
            }, 30000);
        };
        if (memberInvite)
            QVERIFY(invitesAre(true));
        QVERIFY(selectMember(windows.value(viewer), uids.value(selected)));
        // Read before the policy is put back and compared after it, so a mismatch does not leave
        // memberInvite on for the next case.
        const QStringList shown = enabledActions(windows.value(viewer));
        if (memberInvite)
            QVERIFY(invitesAre(false));
        QCOMPARE(shown, enabled);
    }

    // What each role may do in the composer and the group's dialogs: the mention picker offers
    // everyone to managers, the settings are read-only for a plain member, and a mute
    // silences whoever it names, owner and admin alike.
    void composerAndDialogsByRole_data()
    {
        QTest::addColumn<QString>("viewer");
        QTest::addColumn<bool>("manager");
        QTest::newRow("owner") << "owner" << true;
        QTest::newRow("admin") << "admin" << true;
        QTest::newRow("member") << "member" << false;
    }

    void composerAndDialogsByRole()
    {
        QFETCH(QString, viewer);
        QFETCH(bool, manager);
        const QHash<QString, GroupWindow*> windows{{"owner", ownerWindow}, {"admin", adminWindow}, {"member", memberWindow}};
        const QHash<QString, ChatClient*> clients{{"owner", owner.get()}, {"admin", admin.get()}, {"member", member.get()}};
        GroupWindow* window = windows.value(viewer);
        ChatClient& client = *clients.value(viewer);
        const QString uid = client.userId();
        QVERIFY(window->selectGroup(gid));
        // Everyone may not be mentioned by all: the last test's change may still be on its way here.
        QVERIFY(groupsUntil(client, [&] {
            return !groupIn(client.groups(), gid).value("policy").toObject().value("memberAll").toBool();
        }, 30000));

        QStringList offered;
        QString settingsTitle;
        bool nameReadOnly = false;
        {
            // The answers are used in the order queued: the mention picker first, then the
            // settings dialog.
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                // Without a list the offer stays empty, which the comparison with the expected
                // role then judges.
                if (auto* list = named<QListWidget>(dialog, "mentionList")) {
                    for (int row = 0; row < list->count(); ++row)
                        offered.append(list->item(row)->text());
                }
                // Both dialogs are dismissed, so nothing is picked or saved here.
                static_cast<QDialog*>(dialog)->reject();
            });
            answers.then([&](QWidget* dialog) {
                settingsTitle = dialog->windowTitle();
                if (auto* name = named<QLineEdit>(dialog, "editGroupName"))
                    nameReadOnly = name->isReadOnly();
                static_cast<QDialog*>(dialog)->reject();
            });
            mentionButton(window)->click();
            window->findChild<QAction*>("groupSettings")->trigger();
            QCOMPARE(answers.answered, 2);
        }
        QCOMPARE(offered.contains("全体成员"), manager);
        QCOMPARE(settingsTitle, manager ? QString("编辑群资料和权限") : QString("群资料和权限"));
        QCOMPARE(nameReadOnly, !manager);

        // The server names this account muted for ten minutes.
        const LocalChatServer::Handler groups = bed->server().handler("groups");
        // Wraps the server's real answer and adds a mute on the way out. The group kept by the
        // server is not changed, so restoring the handler ends the mute.
        bed->server().setHandler("groups", [this, groups, uid](const QJsonObject& request, const QString& caller) {
            QJsonObject reply = groups(request, caller);
            QJsonArray list = reply.value("groups").toArray();
            for (qsizetype i = 0; i < list.size(); ++i) {
                QJsonObject entry = list.at(i).toObject();
                if (entry.value("gid").toString() != gid)
                    continue;
                QJsonObject mutes = entry.value("mutes").toObject();
                // Mutes are stored as an end time in seconds. It is worked out anew for each
                // reply, so it stays ten minutes ahead however long the case takes.
                mutes.insert(uid, QDateTime::currentSecsSinceEpoch() + 600);
                entry.insert("mutes", mutes);
                // The JSON values taken out are copies, so the entry goes back into the list and
                // the list into the reply.
                list.replace(i, entry);
            }
            reply.insert("groups", list);
            return reply;
        });
        auto restore = qScopeGuard([&] { bed->server().setHandler("groups", groups); });
        QVERIFY(groupsUntil(client, [&] { return editor(window)->placeholderText() == "你已被禁言"; }, 30000));
        QVERIFY(!editor(window)->isEnabled());
        QVERIFY(!mentionButton(window)->isEnabled());
        QVERIFY(!named<QPushButton>(window, "groupSend")->isEnabled());
        // The handler has to be restored before the last wait, so the guard, which covers early
        // returns up to here, is released and the work done by hand.
        restore.dismiss();
        bed->server().setHandler("groups", groups);
        QVERIFY(groupsUntil(client, [&] { return editor(window)->isEnabled(); }, 30000));
        QCOMPARE(editor(window)->placeholderText(), QString("输入群消息…"));
    }

    // Triggers the option actions and reads the effect from the client's options for this group,
    // where they are kept, not from the action's own tick.
    void countsJoinRequestsAndChecksOptions()
    {
        auto* requests = ownerWindow->findChild<QAction*>("groupApplications");
        // With no applications pending the label carries no count.
        QCOMPARE(requests->text(), QString("入群申请"));
        auto* typing = ownerWindow->findChild<QAction*>("groupTyping");
        typing->trigger();
        QVERIFY(owner->conversationOptions(true, gid).value("typing").toBool());
        auto* pinned = ownerWindow->findChild<QAction*>("group_pinned");
        pinned->trigger();
        QVERIFY(owner->conversationOptions(true, gid).value("pinned").toBool());
        // A second trigger takes the option back, so the group is not left pinned to the top for
        // the cases that check the order of the list.
        pinned->trigger();
        QVERIFY(!owner->conversationOptions(true, gid).value("pinned").toBool());
    }

    void followsLanguageChange()
    {
        QVERIFY(ownerWindow->selectGroup(gid));
        QVERIFY(setInterfaceLanguage("en"));
        // Looked up again on each attempt, because a poll may rebuild the rows and destroy an item
        // held from before.
        const auto adminRow = [&] { return memberList(ownerWindow)->item(rowOf(memberList(ownerWindow), adminUid)); };
        QTRY_COMPARE_WITH_TIMEOUT(adminRow()->text(), QString("admin · Admin"), 30000);
        // A poll may rebuild the member rows before the window's own turn renames the actions.
        QTRY_COMPARE(ownerWindow->findChild<QAction*>("groupApplications")->text(), QString("Join requests"));
        QTRY_COMPARE(ownerWindow->findChild<QAction*>("inviteMember")->text(), QString("Invite friends"));
        QTRY_COMPARE(named<QPushButton>(ownerWindow, "invites")->text(), QString("Invites"));
        // Back to Chinese, which the texts in the later cases expect, and a check that the change
        // works in both directions.
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE_WITH_TIMEOUT(adminRow()->text(), QString("admin · 管理员"), 30000);
        QTRY_COMPARE(named<QPushButton>(ownerWindow, "invites")->text(), QString("邀请"));
        QTRY_COMPARE(ownerWindow->findChild<QAction*>("inviteMember")->text(), QString("邀请好友"));
    }

    void asksBeforeLeavingOrDisbanding()
    {
        // A group's name is user text: the question must show the tags as typed instead of drawing
        // bold letters.
        const QString markup = "<b>粗体</b>";
        const QString markupGid = createGroupAndWait(*owner, markup);
        QVERIFY(!markupGid.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(listed(groupList(ownerWindow), markupGid), 30000);
        QVERIFY(ownerWindow->selectGroup(markupGid));
        {
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                QCOMPARE(box->windowTitle(), QString("解散群聊"));
                QCOMPARE(box->text(), "确定解散群聊「" + markup + "」？");
                QCOMPARE(box->textFormat(), Qt::PlainText);
                // Answering no must leave the group in place; the second round below needs it
                // still there to disband.
                box->button(QMessageBox::No)->click();
            });
            ownerWindow->findChild<QAction*>("dissolveGroup")->trigger();
            QCOMPARE(answers.answered, 1);
        }
        {
            ModalAnswers answers;
            answers.then([](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                box->button(QMessageBox::Yes)->click();
            });
            ownerWindow->findChild<QAction*>("dissolveGroup")->trigger();
            QCOMPARE(answers.answered, 1);
        }
        QVERIFY(groupsUntil(*owner, [&] { return !listed(groupList(ownerWindow), markupGid); }, 30000));
        // With the selected group gone, the window moves on to the first row instead of showing
        // nothing.
        QCOMPARE(ownerWindow->currentGroupId(), groupList(ownerWindow)->item(0)->data(Qt::UserRole).toString());

        QVERIFY(selectMember(memberWindow, memberUid));
        // A member can leave but not disband, the reverse of what the owner has.
        QVERIFY(memberWindow->findChild<QAction*>("leaveGroup")->isEnabled());
        QVERIFY(!memberWindow->findChild<QAction*>("dissolveGroup")->isEnabled());
        {
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                QCOMPARE(box->text(), "确定退出群聊「" + groupName + "」？");
                // Declined on purpose: the later cases need the member in the group.
                box->button(QMessageBox::No)->click();
            });
            memberWindow->findChild<QAction*>("leaveGroup")->trigger();
            QCOMPARE(answers.answered, 1);
        }
        QVERIFY(!groupIn(member->groups(), gid).isEmpty());
    }

    // Drafts belong to a group and are kept by the client, not by the window, so they survive
    // switching groups and even the window itself.
    void keepsDraftsAndSelection()
    {
        secondGid = createGroupAndWait(*owner, secondName);
        QVERIFY(!secondGid.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(listed(groupList(ownerWindow), secondGid), 30000);
        QVERIFY(ownerWindow->selectGroup(gid));
        editor(ownerWindow)->clear();
        QTest::keyClicks(editor(ownerWindow), "first draft");
        QVERIFY(ownerWindow->selectGroup(secondGid));
        // The second group has no draft, and the first group's text must not be carried over.
        QCOMPARE(editor(ownerWindow)->toPlainText(), QString());
        QTest::keyClicks(editor(ownerWindow), "second draft");
        QVERIFY(ownerWindow->selectGroup(gid));
        QCOMPARE(editor(ownerWindow)->toPlainText(), QString("first draft"));
        // Leaving the second group has stored its text among that conversation's options.
        QCOMPARE(owner->conversationOptions(true, secondGid).value("draft").toString(), QString("second draft"));

        // A newer message reorders the list; the selection follows the group.
        const int before = rowOf(groupList(ownerWindow), gid);
        // Sent through the client and not the composer, so the draft is not touched by it.
        QVERIFY(owner->sendGroupText(secondGid, "bump"));
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(groupList(ownerWindow), secondGid) == 0
                                     && rowOf(groupList(ownerWindow), gid) != 0, 30000);
        Q_UNUSED(before);
        // The row has moved, so a selection held by row number would now point at another group.
        QCOMPARE(ownerWindow->currentGroupId(), gid);
        QCOMPARE(editor(ownerWindow)->toPlainText(), QString("first draft"));

        // Deleted and opened again on the same client; the new window has to find the draft in the
        // client's options.
        delete ownerWindow;
        ownerWindow = windowFor(*owner);
        QVERIFY(ownerWindow->selectGroup(gid));
        QCOMPARE(editor(ownerWindow)->toPlainText(), QString("first draft"));
        // Leaves no draft behind for the cases that follow.
        editor(ownerWindow)->clear();
    }

    void reopensComposerWhenMuteEnds()
    {
        // A mute of two seconds, short enough to run out within the case.
        owner->muteGroupMember(gid, memberUid, 2);
        QVERIFY(groupsUntil(*member, [&] { return editor(memberWindow)->placeholderText() == "你已被禁言"; }, 30000));
        QVERIFY(!editor(memberWindow)->isEnabled());
        QVERIFY(selectMember(ownerWindow, memberUid));
        QTRY_VERIFY_WITH_TIMEOUT(ownerWindow->findChild<QAction*>("unmuteMember")->isEnabled(), 30000);
        // From here on the member's client asks the server nothing: only the clock reopens the composer.
        QVERIFY(ClientTestbed::quiesce(*member));
        // Compared again at the end: the group's record is the same, so the composer opened
        // because the end time passed and not because new data came in.
        const QJsonObject record = groupIn(member->groups(), gid);
        QTRY_COMPARE_WITH_TIMEOUT(editor(memberWindow)->placeholderText(), QString("输入群消息…"), 30000);
        QVERIFY(editor(memberWindow)->isEnabled());
        QCOMPARE(groupIn(member->groups(), gid), record);
    }

    // Activation marks the shown group read, even one marked unread by hand; away, it stays unread.
    void marksReadWhenActivated()
    {
        QVERIFY(ownerWindow->selectGroup(gid));
        ownerWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(ownerWindow));
        // The active conversation is what the client treats as being read; it is set while the
        // window is active and emptied when it is not.
        QTRY_COMPARE_WITH_TIMEOUT(ChatClientProbe::activeConversation(*owner), gid, 30000);
        // A second top-level window, there to take the activation away.
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QTRY_COMPARE(ChatClientProbe::activeConversation(*owner), QString());
        QVERIFY(!ownerWindow->isShowingGroup(gid));

        // Arrives while the owner's window is inactive, so it has to count as unread although its
        // group is the one selected.
        QVERIFY(admin->sendGroupText(gid, "while away"));
        QTRY_VERIFY_WITH_TIMEOUT(unreadOf(*owner, gid) > 0, 30000);
        ownerWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(ownerWindow));
        QVERIFY(ownerWindow->isShowingGroup(gid));
        QTRY_COMPARE_WITH_TIMEOUT(unreadOf(*owner, gid), 0, 30000);
        QCOMPARE(ChatClientProbe::activeConversation(*owner), gid);

        // Marked unread by hand, the group stays unread while shown, until the next activation.
        ownerWindow->findChild<QAction*>("groupMarkUnread")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(unreadOf(*owner, gid) > 0, 30000);
        // A poll refreshes the window; that alone must not mark the group read again.
        QVERIFY(pollGroupsOnce(*owner, 30000));
        QVERIFY(unreadOf(*owner, gid) > 0);
        // Going away and coming back is what clears the mark, as the window was active all along
        // until here.
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        ownerWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(ownerWindow));
        QTRY_COMPARE_WITH_TIMEOUT(unreadOf(*owner, gid), 0, 30000);
    }

    // A group's picture shows as its row's icon; a group without one has none.
    void showsGroupAvatars()
    {
        const QByteArray png = pngOf(16, qRgb(200, 40, 40));
        // The picture is part of the group's policy, as Base64 text.
        owner->editGroup(secondGid, {{"avatar", QString::fromLatin1(png.toBase64())}});
        QListWidget* list = groupList(ownerWindow);
        // The row is checked first, since rowPicture() needs a listed id.
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(list, secondGid) >= 0
                                     && !rowPicture(list, secondGid).isNull(), 30000);
        QVERIFY(rowPicture(list, gid).isNull());
    }

    // The owner's moderation reaches the server: mute with its duration, unmute, roles, and
    // a message request to a member who is no friend.
    void moderationReachesTheServer()
    {
        QVERIFY(ownerWindow->selectGroup(gid));
        QVERIFY(selectMember(ownerWindow, memberUid));
        {
            ModalAnswers answers;
            answers.then([](QWidget* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                QVERIFY(input);
                QCOMPARE(input->windowTitle(), QString("禁言成员"));
                // The duration is entered in seconds, from 1 to 604800, which is seven days of
                // 86400.
                QCOMPARE(input->intMinimum(), 1);
                QCOMPARE(input->intMaximum(), 604800);
                input->setIntValue(120);
                input->accept();
            });
            QTRY_VERIFY(ownerWindow->findChild<QAction*>("muteMember")->isEnabled());
            ownerWindow->findChild<QAction*>("muteMember")->trigger();
            QCOMPARE(answers.answered, 1);
        }
        const qint64 asked = QDateTime::currentSecsSinceEpoch();
        // The server keeps an end time. If the request took 3 seconds it is asked + 123, well
        // inside the 10 seconds allowed either way around 120.
        QTRY_VERIFY_WITH_TIMEOUT(bed->server().group(gid)->mutes.value(memberUid) >= asked + 110, 30000);
        QVERIFY(bed->server().group(gid)->mutes.value(memberUid) <= asked + 130);
        QTRY_VERIFY_WITH_TIMEOUT(ownerWindow->findChild<QAction*>("unmuteMember")->isEnabled(), 30000);
        ownerWindow->findChild<QAction*>("unmuteMember")->trigger();
        // value() gives 0 for a missing entry, so a mute that was removed and one set to end now
        // both pass.
        QTRY_VERIFY_WITH_TIMEOUT(bed->server().group(gid)->mutes.value(memberUid) <= QDateTime::currentSecsSinceEpoch(),
                                 30000);

        ownerWindow->findChild<QAction*>("promoteMember")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(serverMember(*bed, gid, memberUid)->role, QString("admin"), 30000);
        // The new role has to come back through a poll before the window offers the opposite
        // action.
        QTRY_VERIFY_WITH_TIMEOUT(ownerWindow->findChild<QAction*>("demoteMember")->isEnabled(), 30000);
        ownerWindow->findChild<QAction*>("demoteMember")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(serverMember(*bed, gid, memberUid)->role, QString("member"), 30000);

        // The admin and the member are no friends: the request goes to the member's inbox,
        // once the member takes requests; before, the server's refusal shows in the window.
        QVERIFY(adminWindow->selectGroup(gid));
        QVERIFY(selectMember(adminWindow, memberUid));
        QTRY_VERIFY_WITH_TIMEOUT(adminWindow->findChild<QAction*>("messageMember")->isEnabled(), 30000);
        // Opens the request dialog for the selected member and sends the given text; used once for
        // the refusal and once for the delivery.
        const auto messageMember = [&](const QString& text) {
            ModalAnswers answers;
            answers.then([text](QWidget* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                QVERIFY(input);
                QCOMPARE(input->windowTitle(), QString("向同群成员发消息"));
                input->setTextValue(text);
                input->accept();
            });
            adminWindow->findChild<QAction*>("messageMember")->trigger();
            QCOMPARE(answers.answered, 1);
        };
        auto* status = adminWindow->findChild<QLabel*>("groupStatus");
        QVERIFY(status);
        // Refused first: the status line must say so and the server must hold no request.
        // Otherwise the later check could be met by the first attempt.
        QVERIFY(ClientTestbed::allowStrangers(*member, false));
        messageMember("are you taking requests?");
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("已屏蔽联系，操作未送达。"), 30000);
        QVERIFY(bed->server().strangerRequests().isEmpty());
        QVERIFY(ClientTestbed::allowStrangers(*member, true));
        messageMember("hello from the group");
        // Matches sender and receiver by uid, so a request that went to the namesake would not
        // count.
        const auto requested = [&] {
            for (const QJsonObject& request : bed->server().strangerRequests()) {
                if (request.value("from").toString() == adminUid && request.value("to").toString() == memberUid)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(requested(), 30000);

        // Ownership goes to the admin after the question.
        QVERIFY(selectMember(ownerWindow, adminUid));
        {
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                // The question names the new owner by public uid, not by the user name.
                QCOMPARE(box->text(), "将群主权限转让给 " + bed->server().account(adminUid)->publicUid + "？");
                box->button(QMessageBox::Yes)->click();
            });
            QTRY_VERIFY(ownerWindow->findChild<QAction*>("transferGroup")->isEnabled());
            ownerWindow->findChild<QAction*>("transferGroup")->trigger();
            QCOMPARE(answers.answered, 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverMember(*bed, gid, adminUid)->role, QString("owner"), 30000);
        // The former owner stays in the group as an admin, so there is again a single owner.
        QCOMPARE(serverMember(*bed, gid, ownerUid)->role, QString("admin"));
    }

    void closesOnSignOut()
    {
        // A guarded pointer turns null once the window is destroyed, so this waits for the
        // deletion and not merely for the window to be hidden.
        QPointer<GroupWindow> window = memberWindow;
        member->logout();
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 30000);
    }
};

// Supplies main(); the .moc is included below it because the class with Q_OBJECT is defined in
// this source file.
QTEST_MAIN(GroupWindowTest)
#include "tst_groupwindow.moc"
