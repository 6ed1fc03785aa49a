/*
 * Drives the group dialogs as a user would, with real clients against a local server, and checks
 * both what the widgets show and what reaches the server. A slot first registers a step with
 * onDialog for a window title and then opens the dialog; the step works inside it and closes it,
 * or waits for it to close, before the open call returns. Slots share three clients and one main
 * group, whose members and roles change from slot to slot, so their order matters. Saved settings
 * are compared as the list of edits recorded by the server.
 */
#include "conversations/grouplinks.h"
#include "core/chatclient.h"
#include "social/findgroup.h"
#include "social/opengrouplink.h"
#include "social/opengroupsettings.h"
#include "social/openjoingroup.h"
#include "social/openjoinrequests.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

const QString groupName = "读书会";
const QString otherGroupName = "另一个群";
const QString joinQuestion = "你从哪里知道这个群？";
// The link dialog starts with this text in its note label. Tests find the label by it and keep the
// pointer, since the same label later changes to linkShown or linkRevoked.
const QString linkNote = "生成或撤销链接后，原链接和通过它提交的待审申请会失效。";
const QString linkShown = "可复制链接并发送给希望加入的人。";
const QString linkRevoked = "链接已撤销";
const QString firstText = "第一条消息";
// Has a line break and more than 80 characters, to show how such a message is shortened in the
// list of pins.
const QString longText = "line one\nline two " + QString(100, 'x');

// The field of the form row whose label shows this text.
QWidget* fieldOf(QWidget* dialog, const QString& labelText)
{
    for (QFormLayout* form : dialog->findChildren<QFormLayout*>()) {
        for (int row = 0; row < form->rowCount(); ++row) {
            // A form row may lack a label or a field, and itemAt gives null for it; the label item
            // may also hold something other than a QLabel. Such rows are passed over.
            QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            auto* text = label ? qobject_cast<QLabel*>(label->widget()) : nullptr;
            if (text && text->text() == labelText && field)
                return field->widget();
        }
    }
    // Callers check for null, so a renamed label shows up as a failed check and not as a crash.
    return nullptr;
}

// Matches the whole text exactly and returns the first hit, or null. A label whose text has
// changed is no longer found by its old one.
QLabel* labelShowing(QWidget* dialog, const QString& text)
{
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

// The group's policy as the client shows it, without the photo it adds from its cache.
QJsonObject shownPolicy(ChatClient& client, const QString& gid)
{
    QJsonObject policy = findGroup(client, gid).value("policy").toObject();
    policy.remove("avatar");
    return policy;
}

// "from" is the number of edits recorded at an earlier moment and serves as an index into the same
// growing list. This works because the record is not cleared in these tests; with nothing new the
// result is empty.
QJsonArray editsSince(LocalChatServer& server, qsizetype from)
{
    QJsonArray edits;
    const auto received = server.receivedFor("group_edit");
    for (qsizetype i = from; i < received.size(); ++i)
        edits.append(received.at(i).request.value("fields"));
    return edits;
}

} // namespace

// The slots form a sequence. joiningByLink makes the applicant a member, which
// memberSeesReadOnlyForm needs; that slot then promotes him. demotionClosesManagerDialogs needs
// the admin still in office, and dissolvingClosesEveryDialog removes the group and has to be last.
class GroupDialogsTest : public QObject {
    Q_OBJECT

private:
    // Stands before the clients so that the server is destroyed after them.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> owner;
    std::unique_ptr<ChatClient> admin;
    std::unique_ptr<ChatClient> applicant;
    QString ownerUid;
    QString adminUid;
    QString applicantUid;
    QString gid;
    QString otherGid;
    QString firstId;
    // The server's own "groups" handler, taken before a test replaces it. Every patch wraps this
    // one, so patches do not pile up, and setting it again undoes them.
    LocalChatServer::Handler groupsHandler;
    QTemporaryDir files;
    // Counts up for each marker edit, so that no two markers have the same text.
    int markers = 0;

    // The server reports the group's policy with these keys replaced (a null value removes
    // the key), as a server that keeps older or outside records would; waits until the
    // owner's client shows it.
    bool stagePolicy(const QJsonObject& patch)
    {
        // Copied because the handler installed below outlives this call and must not refer to its
        // locals.
        const QString staged = gid;
        const LocalChatServer::Handler original = groupsHandler;
        // Used twice: the handler changes the reply with it, and the wait at the end works out
        // from it what the client should show.
        const auto patched = [staged, patch](QJsonObject policy) {
            for (auto it = patch.begin(); it != patch.end(); ++it) {
                if (it.value().isNull())
                    policy.remove(it.key());
                else
                    policy.insert(it.key(), it.value());
            }
            return policy;
        };
        // The patch is applied to the reply only. The server's own record of the group stays as it
        // is, and other groups pass through unchanged.
        bed->server().setHandler("groups", [original, staged, patched](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = original(request, uid);
            QJsonArray groups = reply.value("groups").toArray();
            for (qsizetype i = 0; i < groups.size(); ++i) {
                QJsonObject group = groups.at(i).toObject();
                if (group.value("gid").toString() != staged)
                    continue;
                group.insert("policy", patched(group.value("policy").toObject()));
                groups.replace(i, group);
            }
            reply.insert("groups", groups);
            return reply;
        });
        return groupsUntil(*owner, [&] {
            // Compares the whole policy, so an empty patch also waits, namely until the traces of
            // an earlier patch have left the client.
            return shownPolicy(*owner, gid) == patched(bed->server().group(gid)->policy);
        }, 30000);
    }

    // Sends one edit of its own after whatever the dialog sent and waits for it to reach the
    // server; the edits the dialog sent before it, in order.
    QJsonArray dialogEditsSince(qsizetype from)
    {
        // That nothing was sent cannot be waited for. The marker is sent after the dialog's edits,
        // so once it is the last one recorded, whatever came before it is complete.
        const QString marker = QString("本周读第 %1 章").arg(++markers);
        owner->editGroup(gid, {{"announcement", marker}});
        const auto markerSeen = [&] {
            const QJsonArray edits = editsSince(bed->server(), from);
            return !edits.isEmpty() && edits.last().toObject() == QJsonObject{{"announcement", marker}};
        };
        // On a timeout the result is a list with a string in it, which equals none of the expected
        // lists of objects.
        if (!QTest::qWaitFor(markerSeen, 30000))
            return {QJsonValue("(marker lost)")};
        QJsonArray edits = editsSince(bed->server(), from);
        edits.removeLast();
        return edits;
    }

    // The role is read from the given client's own view, which can lag behind the server. Pass the
    // client whose dialog depends on it.
    bool waitForRole(ChatClient& client, const QString& uid, const QString& role)
    {
        return groupsUntil(client, [&] { return memberIn(findGroup(client, gid), uid).value("role") == role; }, 30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        groupsHandler = bed->server().handler("groups");
        // Owner and admin start as friends and the admin enters by invitation; the applicant stays
        // outside, to join later through a link.
        std::tie(owner, admin) = bed->registeredFriends("owner", "admin");
        QVERIFY(owner && admin);
        applicant = bed->registeredClient("applicant");
        QVERIFY(applicant);
        ownerUid = ChatClientProbe::uid(*owner);
        adminUid = ChatClientProbe::uid(*admin);
        applicantUid = ChatClientProbe::uid(*applicant);

        gid = createGroupAndWait(*owner, groupName);
        QVERIFY(!gid.isEmpty());
        otherGid = createGroupAndWait(*owner, otherGroupName);
        QVERIFY(!otherGid.isEmpty());
        QVERIFY(joinByInvitation(*owner, *admin, gid));
        owner->setGroupRole(gid, adminUid, true);
        // Waits on the admin's client and not the owner's, because the manager dialogs are later
        // opened on it.
        QVERIFY(waitForRole(*admin, adminUid, "admin"));
        // The question makes an answer necessary, which the join dialog test relies on when it
        // tries a blank one.
        owner->editGroup(gid, {{"joinQuestion", joinQuestion}});
        QVERIFY(groupsUntil(*owner, [&] { return shownPolicy(*owner, gid).value("joinQuestion") == joinQuestion; }));

        QVERIFY(owner->sendGroupText(gid, firstText));
        QVERIFY(owner->sendGroupText(gid, longText));
        // Both messages must be accepted before the id is read; settingsSave later pins the first
        // one by that id.
        QVERIFY(QTest::qWaitFor([&] {
            const QJsonArray rows = owner->groupMessages();
            return rowWithText(rows, firstText).value("status") == "accepted"
                && rowWithText(rows, longText).value("status") == "accepted";
        }, 30000));
        firstId = rowWithText(owner->groupMessages(), firstText).value("id").toString();
    }

    // Ends the clients while the server is still running.
    void cleanupTestCase()
    {
        owner.reset();
        admin.reset();
        applicant.reset();
    }

    // Takes one link through three dialogs: the owner creates it, the applicant applies with it,
    // and the owner approves the application.
    void joiningByLink()
    {
        QString link;
        {
            auto step = onDialog("群邀请链接", [&](QDialog* dialog) {
                auto* field = named<QLineEdit>(dialog, "groupLink");
                QLabel* note = labelShowing(dialog, linkNote);
                // A group without a link shows an empty field that cannot be typed into.
                QVERIFY(field && field->isReadOnly() && field->text().isEmpty());
                QVERIFY(note);
                QTest::mouseClick(named<QPushButton>(dialog, "generateGroupLink"), Qt::LeftButton);
                QTRY_VERIFY_WITH_TIMEOUT(!field->text().isEmpty(), 30000);
                QCOMPARE(note->text(), linkShown);
                link = field->text();
                QVERIFY(saveScreenshot(dialog, "group-link.png"));
                // Closes the dialog, which lets openGroupLink return; link has been filled by
                // then.
                dialog->reject();
            });
            openGroupLink(*owner, nullptr, gid);
        }
        // A failed check inside a step leaves just the lambda, so the slot has to stop by itself
        // before it uses what the step should have produced.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(link, groupLinkText("127.0.0.1", bed->server().port(), gid, bed->server().group(gid)->linkSecret));

        // The blanks at both ends are deliberate: the answer has to reach the server and the
        // request list untrimmed.
        const QString answerText = " a friend told me ";
        {
            auto step = onDialog("申请加入群聊", [&](QDialog* dialog) {
                auto* field = named<QLineEdit>(dialog, "joinLink");
                auto* inspect = named<QPushButton>(dialog, "inspectGroup");
                auto* name = named<QLabel>(dialog, "joinGroupName");
                auto* question = qobject_cast<QLabel*>(fieldOf(dialog, "入群问题"));
                auto* answer = named<QLineEdit>(dialog, "joinAnswer");
                auto* apply = named<QPushButton>(dialog, "applyGroup");
                QVERIFY(field && inspect && name && question && answer && apply);
                // Applying becomes possible once the link has been inspected and the group is
                // known.
                QVERIFY(!apply->isEnabled());
                // Blanks around a pasted link have to be tolerated, although those in the answer
                // are kept.
                QApplication::clipboard()->setText("  " + link + "  ");
                field->setFocus();
                QTest::keySequence(field, QKeySequence::Paste);
                QTest::mouseClick(inspect, Qt::LeftButton);
                QTRY_COMPARE_WITH_TIMEOUT(name->text(), groupName, 30000);
                QCOMPARE(question->text(), joinQuestion);
                // Name and question are written by other people. As plain text, markup in them is
                // displayed and not interpreted.
                QCOMPARE(question->textFormat(), Qt::PlainText);
                QCOMPARE(name->textFormat(), Qt::PlainText);
                QVERIFY(apply->isEnabled());

                // Three blanks count as no answer. The error appears in the dialog and the button
                // stays usable for a second try.
                QTest::keyClicks(answer, "   ");
                QTest::mouseClick(apply, Qt::LeftButton);
                QVERIFY(labelShowing(dialog, "请填写入群问题的回答。"));
                QVERIFY(apply->isEnabled());  // nothing went out

                answer->clear();
                QTest::keyClicks(answer, answerText);
                QVERIFY(saveScreenshot(dialog, "join-group.png"));
                QTest::mouseClick(apply, Qt::LeftButton);
                // Here the dialog closes by itself after the application; the step does not reject
                // it.
                QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 30000);
            });
            openJoinGroup(*applicant, nullptr);
        }
        if (QTest::currentTestFailed())
            return;
        const auto applications = bed->server().group(gid)->applications;
        // One application and not two: the blank attempt left nothing on the server.
        QCOMPARE(applications.size(), 1);
        QCOMPARE(applications.first().uid, applicantUid);
        QCOMPARE(applications.first().answer, answerText);
        QCOMPARE(bed->server().receivedFor("group_apply").last().request.value("secret").toString(),
                 bed->server().group(gid)->linkSecret);

        {
            auto step = onDialog("入群申请", [&](QDialog* dialog) {
                auto* list = named<QListWidget>(dialog, "joinRequests");
                auto* approve = named<QPushButton>(dialog, "approveApplicant");
                auto* reject = named<QPushButton>(dialog, "rejectApplicant");
                QLabel* empty = labelShowing(dialog, "没有待审批的申请。");
                QVERIFY(list && approve && reject && empty);
                QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 30000);
                // The row shows the applicant's name and public uid, which is another field than
                // the uid used in requests, with the answer on a second line.
                QCOMPARE(list->item(0)->text(),
                         "applicant · " + bed->server().account(applicantUid)->publicUid + "\n" + answerText);
                // The first row is selected without a click, which is why both buttons are enabled
                // at once.
                QCOMPARE(list->currentRow(), 0);
                QVERIFY(approve->isEnabled() && reject->isEnabled());
                QVERIFY(list->isVisible() && !empty->isVisible());
                QVERIFY(saveScreenshot(dialog, "join-requests.png"));
                QTest::mouseClick(approve, Qt::LeftButton);
                QTRY_COMPARE_WITH_TIMEOUT(list->count(), 0, 30000);
                // With the last application gone, the list gives way to the label and the buttons
                // have nothing left to act on.
                QVERIFY(!list->isVisible() && empty->isVisible());
                QVERIFY(!approve->isEnabled() && !reject->isEnabled());
                dialog->reject();
            });
            openJoinRequests(*owner, nullptr, gid);
        }
        if (QTest::currentTestFailed())
            return;
        // Waits until the applicant's own client knows of the membership, as the read-only form is
        // opened on it later.
        QVERIFY(groupsUntil(*applicant, [&] { return memberIn(findGroup(*applicant, gid), applicantUid).value("role") == "member"; }, 30000));
    }

    void linkDialogShowsOnlyItsOwnGroup()
    {
        auto step = onDialog("群邀请链接", [&](QDialog* dialog) {
            auto* field = named<QLineEdit>(dialog, "groupLink");
            QLabel* note = labelShowing(dialog, linkNote);
            auto* validity = dialog->findChild<QSpinBox*>();
            QVERIFY(field && note && validity);
            QCOMPARE(validity->value(), 86400);

            // Links of another group, announced while this dialog is open, are not this group's.
            QSignalSpy ready(owner.get(), &ChatClient::groupLinkReady);
            // The other group gets a link first and loses it through the call with 0 seconds. Both
            // announcements arrive at the client, and neither may change this dialog.
            owner->rotateGroupLink(otherGid, 3600);
            QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 30000);
            QVERIFY(!ready.first().first().toString().isEmpty());
            QCOMPARE(field->text(), QString());
            QCOMPARE(note->text(), linkNote);
            owner->rotateGroupLink(otherGid, 0);
            QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 2, 30000);
            QCOMPARE(field->text(), QString());
            QCOMPARE(note->text(), linkNote);

            QTest::mouseClick(named<QPushButton>(dialog, "generateGroupLink"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!field->text().isEmpty(), 30000);
            QVERIFY(field->text().contains("/group/" + gid + "/"));
            // The validity shown at the start, 86400, is what goes out as seconds when the field
            // is left alone.
            QCOMPARE(bed->server().receivedFor("group_link").last().request.value("seconds").toInteger(), 86400);

            // Answering No to the question sends nothing: the next request is the new link.
            {
                // Taken before the question. If No had sent a request, the generate click after it
                // would bring the count to two more instead of one.
                const qsizetype count = bed->server().receivedFor("group_link").size();
                const QString shown = field->text();
                {
                    auto question = answerQuestion("撤销链接", QMessageBox::No);
                    QTest::mouseClick(buttonNamed(dialog, "撤销链接"), Qt::LeftButton);
                    QVERIFY(!question->isActive());
                }
                // A link is already on display, so success is recognised by the text changing and
                // not by the field being filled.
                QTest::mouseClick(named<QPushButton>(dialog, "generateGroupLink"), Qt::LeftButton);
                QTRY_VERIFY_WITH_TIMEOUT(field->text() != shown, 30000);
                QCOMPARE(bed->server().receivedFor("group_link").size(), count + 1);
                QCOMPARE(note->text(), linkShown);
            }

            // Revoking asks first, and sends 0 whatever the validity says.
            validity->setValue(600);
            const qsizetype before = bed->server().receivedFor("group_link").size();
            {
                auto question = answerQuestion("撤销链接", QMessageBox::Yes);
                QTest::mouseClick(buttonNamed(dialog, "撤销链接"), Qt::LeftButton);
                QVERIFY(question->isActive() == false);  // the question came up and was answered
            }
            QTRY_COMPARE_WITH_TIMEOUT(note->text(), linkRevoked, 30000);
            QCOMPARE(field->text(), QString());
            const auto sent = bed->server().receivedFor("group_link");
            QCOMPARE(sent.size(), before + 1);
            QCOMPARE(sent.last().request.value("gid").toString(), gid);
            // The default of -1 would expose a missing key, which otherwise reads as the expected
            // 0.
            QCOMPARE(sent.last().request.value("seconds").toInteger(-1), 0);
            QVERIFY(bed->server().group(gid)->linkSecret.isEmpty());
            dialog->reject();
        });
        openGroupLink(*owner, nullptr, gid);
    }

    void settingsSave_data()
    {
        QTest::addColumn<QJsonObject>("stored");  // replaces keys of the stored policy; null removes
        QTest::addColumn<QString>("action");
        QTest::addColumn<QJsonArray>("expected");  // the edits that reach the server
        // Null tells stagePolicy to take the key out of the policy.
        const QJsonValue removed(QJsonValue::Null);
        QTest::newRow("unchanged") << QJsonObject() << "none" << QJsonArray();
        // A missing key does not equal false, so saving writes the switch out even though nobody
        // touched it.
        QTest::newRow("missing switch key") << QJsonObject{{"memberFiles", removed}} << "none"
                                            << QJsonArray{QJsonObject{{"memberFiles", false}}};
        // The name is trimmed before it is compared, so added blanks are no change. The
        // announcement in the next row keeps its blanks.
        QTest::newRow("same name with blanks") << QJsonObject() << "name with blanks" << QJsonArray();
        QTest::newRow("announcement with blanks") << QJsonObject() << "announcement with blanks"
                                                  << QJsonArray{QJsonObject{{"announcement", "  news  "}}};
        // A pinned message the client does not have is shown as entry 0, "none". Saving must not
        // mistake that for a choice and clear the pin; in the next row the same entry was really
        // chosen, and both pin fields are emptied.
        QTest::newRow("unlisted pin left alone") << QJsonObject{{"pinId", "m-not-synced"}, {"pinFrom", "100000009999"}}
                                                 << "none" << QJsonArray();
        QTest::newRow("stored pin, none chosen") << QJsonObject{{"pinId", "first"}, {"pinFrom", "owner"}}
                                                 << "choose none"
                                                 << QJsonArray{QJsonObject{{"pinId", ""}, {"pinFrom", ""}}};
        QTest::newRow("pin chosen") << QJsonObject() << "choose first"
                                    << QJsonArray{QJsonObject{{"pinId", "first"}, {"pinFrom", "owner"}}};
        // The field stops at its maximum and shows 86400 for the stored 90000. Left untouched,
        // that shown value must not be saved over the stored one.
        QTest::newRow("slow mode above maximum left alone") << QJsonObject{{"slowSeconds", 90000}} << "none"
                                                            << QJsonArray();
        QTest::newRow("slow mode changed") << QJsonObject() << "slow 30"
                                           << QJsonArray{QJsonObject{{"slowSeconds", 30}}};
        QTest::newRow("switch turned on") << QJsonObject() << "admin only"
                                          << QJsonArray{QJsonObject{{"adminOnly", true}}};
    }

    void settingsSave()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(QString, action);
        QFETCH(QJsonArray, expected);
        // The rows name the first message and the owner; fill in their ids.
        const auto resolve = [&](QJsonValue value) {
            if (value == QJsonValue("first"))
                return QJsonValue(firstId);
            if (value == QJsonValue("owner"))
                return QJsonValue(ownerUid);
            return value;
        };
        for (auto it = stored.begin(); it != stored.end(); ++it)
            it.value() = resolve(it.value());
        // Elements of a QJsonArray come out as copies, so each edit is changed and then put back.
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QJsonObject edit = expected.at(i).toObject();
            for (auto it = edit.begin(); it != edit.end(); ++it)
                it.value() = resolve(it.value());
            expected.replace(i, edit);
        }
        // The owner's client has to show the staged policy before the dialog opens, since the form
        // is given the group as that client knows it.
        QVERIFY(stagePolicy(stored));
        // Restores the handler on every way out of the slot, failed checks included.
        const auto restore = qScopeGuard([&] { bed->server().setHandler("groups", groupsHandler); });

        const QJsonObject storedPin = shownPolicy(*owner, gid);
        // Counted after staging and just before the dialog, so that earlier edits are left out.
        const qsizetype before = bed->server().receivedFor("group_edit").size();
        auto step = onDialog("编辑群资料和权限", [&](QDialog* dialog) {
            auto* name = named<QLineEdit>(dialog, "editGroupName");
            auto* announcement = named<QPlainTextEdit>(dialog, "groupAnnouncement");
            auto* pinned = named<QComboBox>(dialog, "pinnedMessage");
            auto* slow = named<QSpinBox>(dialog, "slowSeconds");
            QVERIFY(name && announcement && pinned && slow);
            QCOMPARE(name->text(), groupName);
            // Entry 0 stands for no pin; messages come after it, hence the checks for an index
            // above 0.
            QCOMPARE(pinned->itemText(0), QString("无"));
            QVERIFY(pinned->findText(firstText) > 0);
            // The break becomes a blank and the text is cut at 80 characters: "line one line two "
            // takes 18 of them, leaving 62 of the 100 x.
            QVERIFY(pinned->findText(longText.simplified().left(80)) > 0);
            // A pin is recognised by message id and sender together. Otherwise the box stays at
            // entry 0, also for a stored pin that is not in the list.
            if (storedPin.value("pinId") == QJsonValue(firstId) && storedPin.value("pinFrom") == QJsonValue(ownerUid))
                QCOMPARE(pinned->currentText(), firstText);
            else
                QCOMPARE(pinned->currentIndex(), 0);
            if (stored.contains("slowSeconds"))
                QCOMPARE(slow->value(), 86400);

            if (action == "name with blanks") {
                // Types blanks at both ends, so that trimming just one side would still show up as
                // a changed name.
                name->home(false);
                QTest::keyClicks(name, "  ");
                name->end(false);
                QTest::keyClicks(name, "  ");
                QCOMPARE(name->text(), "  " + groupName + "  ");
            } else if (action == "announcement with blanks") {
                announcement->clear();
                QTest::keyClicks(announcement, "  news  ");
            } else if (action == "choose none") {
                pinned->setCurrentIndex(0);
            } else if (action == "choose first") {
                pinned->setCurrentIndex(pinned->findText(firstText));
            } else if (action == "slow 30") {
                slow->setValue(30);
            } else if (action == "admin only") {
                // Clicks the text and not the switch, which has to react to its label as well.
                QTest::mouseClick(labelShowing(dialog, "仅群主和管理员发言"), Qt::LeftButton);
            }
            QTest::mouseClick(named<QPushButton>(dialog, "saveGroupPolicy"), Qt::LeftButton);
            // Saving closes the dialog within the click, before the server has answered.
            QVERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        });
        openGroupSettings(*owner, nullptr, findGroup(*owner, gid), true);
        if (QTest::currentTestFailed())
            return;
        // An empty expectation means that nothing but the marker arrived.
        QCOMPARE(dialogEditsSince(before), expected);
    }

    void blankNameSavesNothing()
    {
        const qsizetype before = bed->server().receivedFor("group_edit").size();
        auto step = onDialog("编辑群资料和权限", [&](QDialog* dialog) {
            auto* name = named<QLineEdit>(dialog, "editGroupName");
            name->clear();
            QTest::keyClicks(name, "   ");
            QTest::mouseClick(named<QPushButton>(dialog, "saveGroupPolicy"), Qt::LeftButton);
            // A name of blanks is refused by leaving the dialog open; the step has to close it.
            QVERIFY(dialog->isVisible());
            dialog->reject();
        });
        openGroupSettings(*owner, nullptr, findGroup(*owner, gid), true);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(dialogEditsSince(before), QJsonArray());
    }

    void photoIsSentAtOnce()
    {
        QImage picture(300, 200, QImage::Format_RGB32);
        picture.fill(QColor("#3c6b60"));
        // The temporary painter ends with this statement, so it no longer works on the picture
        // when that is saved.
        QPainter(&picture).fillRect(100, 50, 100, 100, QColor("#f0c040"));
        const QString path = files.filePath("photo.png");
        QVERIFY(picture.save(path));

        auto step = onDialog("编辑群资料和权限", [&](QDialog* dialog) {
            QLabel* photo = nullptr;
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                // The photo label is recognised by its tooltip, as its text gives way to a picture
                // later on.
                if (label->toolTip() == "头像由在线设备传送，离线时显示本机缓存。")
                    photo = label;
            }
            QVERIFY(photo);
            QCOMPARE(photo->text(), QString("未设置"));

            const qsizetype before = bed->server().receivedFor("group_edit").size();
            {
                // Both steps are registered before the click, because the file dialog and the
                // cropper come up while the click is being handled. The parameter files hides the
                // temporary directory of the same name, so path was built beforehand.
                auto pick = onDialog("选择群头像", [&](QDialog* files) {
                    auto* chooser = qobject_cast<QFileDialog*>(files);
                    QVERIFY(chooser);
                    QVERIFY(chooser->nameFilters().join(";").contains("*.webp"));
                    chooser->selectFile(path);
                    files->accept();
                });
                auto crop = onDialog("裁剪头像", [](QDialog* cropper) {
                    // Leaves the click to the event loop, so the cropper closes after this step
                    // has returned.
                    QTimer::singleShot(0, named<QPushButton>(cropper, "avatarCropConfirm"), &QPushButton::click);
                });
                QTest::mouseClick(named<QPushButton>(dialog, "chooseGroupAvatar"), Qt::LeftButton);
                // Both steps have been used up, so both dialogs really appeared.
                QVERIFY(!pick->isActive() && !crop->isActive());
            }
            // Sent while the dialog is still open, as a hash of the cropped picture.
            QTRY_COMPARE_WITH_TIMEOUT(editsSince(bed->server(), before).size(), 1, 30000);
            const QJsonObject sent = editsSince(bed->server(), before).first().toObject();
            // The edit holds the hash alone: the picture itself is not part of it, nor are other
            // fields of the form.
            QCOMPARE(sent.keys(), QStringList{"avatarHash"});
            QCOMPARE(sent.value("avatarHash").toString().size(), 64);
            QVERIFY(dialog->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!photo->pixmap().isNull(), 30000);
            QVERIFY(saveScreenshot(dialog, "group-settings.png"));

            {
                auto question = answerQuestion("清除头像", QMessageBox::Yes);
                QTest::mouseClick(buttonNamed(dialog, "清除头像"), Qt::LeftButton);
            }
            QTRY_COMPARE_WITH_TIMEOUT(editsSince(bed->server(), before).size(), 2, 30000);
            // Clearing is sent at once too, as an empty hash.
            QCOMPARE(editsSince(bed->server(), before).last().toObject(), QJsonObject({{"avatarHash", ""}}));
            QTRY_COMPARE_WITH_TIMEOUT(photo->text(), QString("未设置"), 30000);
            // Closing without saving takes nothing back, as both photo edits are already with the
            // server.
            dialog->reject();
        });
        openGroupSettings(*owner, nullptr, findGroup(*owner, gid), true);
    }

    void memberSeesReadOnlyForm()
    {
        auto step = onDialog("群资料和权限", [&](QDialog* dialog) {
            // The checks are in a lambda because they run twice, before and after the promotion. A
            // failure leaves just this lambda, so the step looks at currentTestFailed after the
            // first run.
            const auto checkReadOnly = [&] {
                // The buttons for changes are missing altogether, while the fields exist and are
                // read-only or disabled.
                QVERIFY(!named<QPushButton>(dialog, "saveGroupPolicy"));
                QVERIFY(!named<QPushButton>(dialog, "chooseGroupAvatar"));
                QVERIFY(!buttonNamed(dialog, "清除头像"));
                QVERIFY(named<QLineEdit>(dialog, "editGroupName")->isReadOnly());
                QVERIFY(named<QPlainTextEdit>(dialog, "groupAnnouncement")->isReadOnly());
                QVERIFY(named<QLineEdit>(dialog, "groupQuestion")->isReadOnly());
                QVERIFY(!named<QComboBox>(dialog, "pinnedMessage")->isEnabled());
                QVERIFY(!named<QSpinBox>(dialog, "slowSeconds")->isEnabled());
                for (const char* key : {"adminOnly", "memberInvite", "memberFiles", "memberAll"})
                    QVERIFY(!named<QWidget>(dialog, key)->isEnabled());
            };
            checkReadOnly();
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(named<QLineEdit>(dialog, "groupQuestion")->text(), joinQuestion);
            QVERIFY(saveScreenshot(dialog, "group-settings-readonly.png"));
            // The member becomes an admin while the form is open. A form opened as read-only stays
            // so.
            owner->setGroupRole(gid, applicantUid, true);
            QVERIFY(waitForRole(*applicant, applicantUid, "admin"));
            // One more poll gives the open dialog a further group list with the new role to react
            // to.
            QVERIFY(pollGroupsOnce(*applicant));
            QVERIFY(dialog->isVisible());
            checkReadOnly();
            dialog->reject();
        });
        openGroupSettings(*applicant, nullptr, findGroup(*applicant, gid), false);
    }

    void demotionClosesManagerDialogs()
    {
        // Set at the end of the inner step. A failed check there leaves just the inner lambda, so
        // the slot asks for this flag at the end.
        bool linkClosed = false;
        // The demotion reaches the admin with the next group list: a wait longer than that has failed.
        auto outer = onDialog("入群申请", [&](QDialog* requests) {
            auto inner = onDialog("群邀请链接", [&](QDialog* link) {
                owner->setGroupRole(gid, adminUid, false);
                QVERIFY2(QTest::qWaitFor([&] { return !link->isVisible(); }, 20000),
                         "the demotion left the link dialog open");
                QCOMPARE(link->result(), int(QDialog::Rejected));
                linkClosed = true;
            });
            openGroupLink(*admin, nullptr, gid);
            // Looked at after the inner dialog has closed: the outer one has to follow without
            // being rejected by the test.
            QVERIFY2(QTest::qWaitFor([&] { return !requests->isVisible(); }, 20000),
                     "the demotion left the join requests open");
        });
        openJoinRequests(*admin, nullptr, gid);
        QVERIFY(linkClosed);
        QCOMPARE(memberIn(findGroup(*admin, gid), adminUid).value("role").toString(), QString("member"));
    }

    void dissolvingClosesEveryDialog()
    {
        // A QPointer turns null when its dialog is deleted, so dialogs already deleted count as
        // closed and are not touched.
        QList<QPointer<QDialog>> open;
        auto requests = onDialog("入群申请", [&](QDialog* first) {
            open.append(first);
            auto link = onDialog("群邀请链接", [&](QDialog* second) {
                open.append(second);
                auto settings = onDialog("编辑群资料和权限", [&](QDialog* third) {
                    open.append(third);
                    // The innermost of four nested dialogs. It belongs to the admin, a plain
                    // member since the demotion, so his client has to close its window as well as
                    // the owner's three.
                    auto readOnly = onDialog("群资料和权限", [&](QDialog* fourth) {
                        open.append(fourth);
                        owner->dissolveGroup(gid);
                        // Waits here for all four, while the calls that opened them are still in
                        // progress; these return one after another afterwards.
                        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(open.begin(), open.end(),
                                                              [](const QPointer<QDialog>& dialog) {
                                                                  return dialog && dialog->isVisible();
                                                              }),
                                                 30000);
                    });
                    openGroupSettings(*admin, nullptr, findGroup(*admin, gid), false);
                });
                openGroupSettings(*owner, nullptr, findGroup(*owner, gid), true);
            });
            openGroupLink(*owner, nullptr, gid);
        });
        openJoinRequests(*owner, nullptr, gid);
        // Shows that each of the four steps ran, since the wait would also succeed with fewer
        // dialogs.
        QCOMPARE(open.size(), 4);
        QVERIFY(!bed->server().group(gid));
    }
};

QTEST_MAIN(GroupDialogsTest)
#include "tst_groupdialogs.moc"
