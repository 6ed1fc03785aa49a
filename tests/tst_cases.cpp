// The moderation cases window end to end: a user's decisions and appeals, an
// operator's decisions on reports (group cases too), a reviewer's answers, and
// the replies and export results a window must ignore.

#include "core/chatclient.h"
#include "social/cases.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/evidencefixture.h"
#include "support/grouptesthelpers.h"
#include "support/windowtesting.h"

#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Upper limit in milliseconds for each wait on the window or the server. A wait ends as soon as
// its condition holds, so a passing run doesn't spend this time.
const int slow = 30000;

// Searches every level of children for an exact label and gives nullptr when nothing matches.
// submitButton() depends on that null to try the next label.
QPushButton* buttonShowing(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Chooses this text in an item input.
ModalAnswers::Handler choose(const QString& text, QStringList* offered = nullptr)
{
    // The handler runs later, while the dialog is open, so it holds offered as a plain pointer and
    // the caller's list must outlive the click that opens the dialog. A QVERIFY that fails in here
    // returns from the handler only, leaving the dialog unaccepted and the test function still
    // running.
    return [text, offered](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        QVERIFY(input);
        if (offered)
            *offered = input->comboBoxItems();
        input->setTextValue(text);
        input->accept();
    };
}

// Enters a number in an integer input; the proposed value and range go to *shown.
ModalAnswers::Handler enter(int value, QList<int>* shown = nullptr)
{
    return [value, shown](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        QVERIFY(input);
        // Read before setIntValue() replaces the proposal. The order is value, minimum, maximum: a
        // decision's duration dialog yields {24, 1, 2160}.
        if (shown)
            *shown = {input->intValue(), input->intMinimum(), input->intMaximum()};
        input->setIntValue(value);
        input->accept();
    };
}

// Types free text into a text input exactly as given, outer spaces included, so a test can tell
// whether the window trims it.
ModalAnswers::Handler write(const QString& text)
{
    return [text](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        QVERIFY(input);
        input->setTextValue(text);
        input->accept();
    };
}

// Clicks the button itself, so the box closes with that button as its result. The box has to offer
// the button, because button() gives null for one it lacks.
ModalAnswers::Handler answer(QMessageBox::StandardButton button)
{
    return [button](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box);
        box->button(button)->click();
    };
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and they share one server, so
// later tests build on what earlier ones leave there. userAppeals() needs the mute from
// operatorDecides(), the dismissal from dismiss() and the warning from the "one" row of
// groupSubjects(); reviewerAnswers() needs the two appeals userAppeals() sends. accountCheck()
// signs Bob out and therefore comes last. Moving or running a test alone can break it.
class CasesTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients and so destroyed after them: the server they talk to outlives
    // them.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;  // reports
    std::unique_ptr<ChatClient> bob;    // reported
    std::unique_ptr<ChatClient> carol;  // reported in a group
    std::unique_ptr<ChatClient> moderator;
    std::unique_ptr<ChatClient> reviewer;
    // The group Alice builds with Bob and Carol; groupCase() names it as the target of its
    // reports.
    QString gid;
    QTemporaryDir saves;
    // Parent of the cases windows, which is how open() finds them. Being the last field it is
    // destroyed first, so windows still open go before the clients they were opened with.
    QMainWindow window;

    LocalChatServer& server() { return bed->server(); }

    // Picks out the new window by comparing the children before and after openCases(). Taking the
    // first child found would not do, since refusals() and exportResult() keep two windows open at
    // once. Gives nullptr if no window was added.
    Cases* open(ChatClient& client)
    {
        const QList<Cases*> before = window.findChildren<Cases*>();
        openCases(&window, client);
        for (Cases* cases : window.findChildren<Cases*>()) {
            if (!before.contains(cases))
                return cases;
        }
        return nullptr;
    }
    // Waits until no call of the client is under way, across one more turn of the event loop.
    static bool settle(ChatClient& client)
    {
        // Remembers the previous poll, so that one idle moment between two calls doesn't count.
        // Polls that see busy, idle, busy, idle, idle give false four times and then true. Tests
        // call this before checking that something did not happen.
        bool idleBefore = false;
        return QTest::qWaitFor([&] {
            const bool idle = ChatClientProbe::callsUnderWay(client) == 0;
            const bool settled = idle && idleBefore;
            idleBefore = idle;
            return settled;
        }, slow);
    }
    static QComboBox* modes(Cases* w) { return named<QComboBox>(w, "caseMode"); }
    // Looked up by type alone, as is the text below, so both rely on the first such widget in the
    // window being the one meant.
    static QListWidget* list(Cases* w) { return w->findChild<QListWidget*>(); }
    static QPlainTextEdit* text(Cases* w) { return w->findChild<QPlainTextEdit*>(); }
    static QLabel* status(Cases* w) { return named<QLabel>(w, "caseStatus"); }
    // The label follows the mode: an appeal for "user", a decision for "operator", a review for
    // "reviewer". Trying all three lets a test fetch the button first and then check which label
    // it carries.
    static QPushButton* submitButton(Cases* w)
    {
        for (const char* t : {"提交申诉", "处置举报", "提交复核"}) {
            if (QPushButton* button = buttonShowing(w, QString::fromUtf8(t)))
                return button;
        }
        return nullptr;
    }
    // Shows the mode with this data and waits for its list.
    static bool showMode(Cases* w, const QString& mode)
    {
        // A moderator's extra mode is added some time after the window opens, so its entry may not
        // be there yet. An account without that role runs into the timeout and gets false.
        if (!QTest::qWaitFor([&] { return modes(w)->findData(mode) >= 0; }, slow))
            return false;
        modes(w)->setCurrentIndex(modes(w)->findData(mode));
        // The first check is made at once, so this counts on the mode change putting the loading
        // text in place before setCurrentIndex() returns. Otherwise the old status would end the
        // wait before the new list arrived.
        return QTest::qWaitFor([&] { return status(w)->text() != "正在读取…"; }, slow);
    }
    // Makes the entry with this receipt current.
    static bool pick(Cases* w, const QString& receipt)
    {
        // Returns without waiting for the case text, which lateReplies() needs: there the reply is
        // held back on purpose and selectCase() would wait until its timeout. Choosing the row
        // that is already current changes nothing and so makes no new request.
        for (int i = 0; i < list(w)->count(); ++i) {
            if (list(w)->item(i)->data(Qt::UserRole).toJsonObject().value("receipt").toString() == receipt) {
                list(w)->setCurrentRow(i);
                return true;
            }
        }
        return false;
    }
    // Makes the entry with this receipt current and waits for its text.
    static bool selectCase(Cases* w, const QString& receipt)
    {
        // The wait accepts any text, not just this entry's, so it relies on the window dropping
        // the old text when the selection changes. False means either that no entry has the
        // receipt or that no text came in time.
        for (int i = 0; i < list(w)->count(); ++i) {
            if (list(w)->item(i)->data(Qt::UserRole).toJsonObject().value("receipt").toString() == receipt) {
                list(w)->setCurrentRow(i);
                return QTest::qWaitFor([&] { return !text(w)->toPlainText().isEmpty(); }, slow);
            }
        }
        return false;
    }
    // Files Alice's report on Bob straight at the server, without her client, and returns its
    // receipt. The reason also marks the single message of evidence: userCase("threats") carries
    // message m-threats with the text "said threats", so a test can recognise which case a window
    // shows.
    QString userCase(const QString& reason)
    {
        return server().fileCase(alice->userId(), evidenceHex(16),
                                 {{"reporter", alice->userId()}, {"kind", "user"}, {"target", bob->userId()},
                                  {"reason", reason},
                                  {"evidence", QJsonArray{QJsonObject{{"from", bob->userId()}, {"id", "m-" + reason},
                                                                      {"text", "said " + reason}}}}});
    }
    // Puts a message of Alice's own before and after those of the senders. With Bob given twice
    // the evidence runs Alice, Bob, Bob, Alice, so code that took the first or the last sender as
    // the subject would name the reporter and fail.
    QString groupCase(const QStringList& senders)
    {
        QJsonArray evidence{QJsonObject{{"from", alice->userId()}, {"id", evidenceHex(8)}, {"text", "mine"}}};
        for (const QString& sender : senders)
            evidence.append(QJsonObject{{"from", sender}, {"id", evidenceHex(8)}, {"text", "by " + sender}});
        evidence.append(QJsonObject{{"from", alice->userId()}, {"id", evidenceHex(8)}, {"text", "mine again"}});
        return server().fileCase(alice->userId(), evidenceHex(16),
                                 {{"reporter", alice->userId()}, {"kind", "group"}, {"target", gid},
                                  {"reason", "group trouble"}, {"evidence", evidence}});
    }
    // Looks without touching the selection, so it can be polled while the list reloads;
    // selectCase() would start requests of its own.
    static bool listsCase(Cases* w, const QString& receipt)
    {
        for (int i = 0; i < list(w)->count(); ++i) {
            if (list(w)->item(i)->data(Qt::UserRole).toJsonObject().value("receipt").toString() == receipt)
                return true;
        }
        return false;
    }
    // Needs at least one decision received, because last() on an empty list is invalid; callers
    // first wait for the count to grow. It goes through bed since the server() helper isn't const.
    QJsonObject lastDecision() const
    {
        return bed->server().receivedFor("mod_decide").last().request;
    }

private slots:
    // Runs once before the tests, and a failed check here keeps them all from running.
    void initTestCase()
    {
        QVERIFY(saves.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        carol = bed->registeredClient("carol");
        moderator = bed->registeredClient("moderator");
        reviewer = bed->registeredClient("reviewer");
        QVERIFY(alice && bob && carol && moderator && reviewer);
        // Alice and Bob come as friends from registeredFriends(), so only Carol still has to be
        // befriended before Alice puts both into the group.
        QVERIFY(bed->makeFriends(*alice, *carol));
        gid = buildGroup(*alice, "读书会", {bob.get(), carol.get()});
        QVERIFY(!gid.isEmpty());
        // The role decides which second mode a window offers: "operator" lists reports, "reviewer"
        // lists appeals. Alice, Bob and Carol get no role and so have the user mode alone.
        server().grantModerator(moderator->userId(), "operator");
        server().grantModerator(reviewer->userId(), "reviewer");
    }

    // The operator mode appears once, lists pending reports and decides them.
    void operatorDecides()
    {
        const QString receipt = userCase("threats");
        Cases* w = open(*moderator);
        QVERIFY(w);
        QCOMPARE(w->objectName(), QString("caseWindow"));
        QCOMPARE(w->windowTitle(), QString("处置与申诉"));
        QTRY_COMPARE_WITH_TIMEOUT(modes(w)->count(), 2, slow);
        QCOMPARE(modes(w)->itemText(1), QString("待处理举报"));
        // The window starts in the user mode, and no decision has been made on the moderator's own
        // account, so the list is empty.
        QTRY_COMPARE_WITH_TIMEOUT(status(w)->text(), QString("没有记录"), slow);
        // Counted before the click so the wait below can prove that the refresh asked for the
        // status again. Only then does the mode count further down show that a repeated answer
        // doesn't add the operator mode a second time.
        const qsizetype listed = server().receivedFor("mod_status").size();
        buttonShowing(w, "刷新")->click();
        QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_status").size(), listed + 1, slow);
        QTRY_COMPARE_WITH_TIMEOUT(status(w)->text(), QString("没有记录"), slow);
        QCOMPARE(modes(w)->count(), 2);

        QVERIFY(showMode(w, "operator"));
        QVERIFY(submitButton(w));
        QCOMPARE(submitButton(w)->text(), QString("处置举报"));
        QVERIFY(selectCase(w, receipt));
        // Only the first four lines are compared; the window may add others after them.
        const QStringList lines = text(w)->toPlainText().split('\n');
        QCOMPARE(lines.mid(0, 4), (QStringList{"对象 " + bob->userId(), "举报原因 threats",
                                               "附证消息 m-threats · 发送人 " + bob->userId(), "said threats"}));
        QVERIFY(submitButton(w)->isEnabled());
        QVERIFY(saveScreenshot(w, "cases-operator.png"));

        QStringList offered;
        QList<int> duration;
        ModalAnswers answers;
        // Answers are used in the order they are queued and must all be in place before the click,
        // because the dialogs are modal and run inside click(). When it returns, the titles and
        // offered values are complete, while the request itself still has to be waited for.
        answers.then(choose("禁言", &offered));
        answers.then(choose("骚扰"));
        answers.then(enter(2160, &duration));
        answers.then(answer(QMessageBox::Yes));
        const qsizetype decided = server().receivedFor("mod_decide").size();
        submitButton(w)->click();
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.titles, (QStringList{"处置方式", "处置依据", "期限", "确认提交"}));
        QCOMPARE(offered, (QStringList{"结案", "警告", "限流", "禁言", "暂停账号", "封禁"}));
        QCOMPARE(duration, (QList<int>{24, 1, 2160}));
        QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_decide").size(), decided + 1, slow);
        const QJsonObject request = lastDecision();
        QCOMPARE(request.value("receipt").toString(), receipt);
        QCOMPARE(request.value("action").toString(), QString("mute"));
        QCOMPARE(request.value("policy").toString(), QString("harassment"));
        // The dialog takes hours and the request carries seconds: 2160 × 3600 = 7776000, the
        // longest duration the dialog allows.
        QCOMPARE(request.value("seconds").toInteger(), qint64(7776000));
        // In a report on a user the target is already the person decided on, so the request names
        // no separate subject.
        QVERIFY(!request.contains("subject"));
        // A decided case leaves the pending list.
        QTRY_COMPARE_WITH_TIMEOUT(status(w)->text(), QString("没有记录"), slow);
        w->close();
    }

    // Dismissing asks for neither policy nor duration.
    void dismiss()
    {
        const QString receipt = userCase("dismissed");
        Cases* w = open(*moderator);
        QVERIFY(showMode(w, "operator"));
        QVERIFY(selectCase(w, receipt));
        ModalAnswers answers;
        answers.then(choose("结案"));
        answers.then(answer(QMessageBox::Yes));
        const qsizetype decided = server().receivedFor("mod_decide").size();
        submitButton(w)->click();
        QCOMPARE(answers.titles, (QStringList{"处置方式", "确认提交"}));
        QCOMPARE(answers.unexpected, 0);
        QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_decide").size(), decided + 1, slow);
        QCOMPARE(lastDecision().value("action").toString(), QString("dismiss"));
        // The request still carries a policy and a duration. The window fills in both itself, and
        // 3600 seconds is one hour.
        QCOMPARE(lastDecision().value("policy").toString(), QString("unsubstantiated"));
        QCOMPARE(lastDecision().value("seconds").toInteger(), qint64(3600));
        w->close();
    }

    // Group cases: the subject is the sender of the evidence, never the reporter.
    void groupSubjects_data()
    {
        QTest::addColumn<int>("senders");  // 0: none, 1: Bob, 2: Bob and Carol
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("subject");  // empty: nothing sent
        QTest::newRow("one") << 1 << "警告" << QStringList{"处置方式", "处置依据", "期限", "确认提交"} << "bob";
        // Nothing is sent for this row, so its case stays pending. Later tests therefore find
        // cases by receipt and don't expect an otherwise empty operator list.
        QTest::newRow("none") << 0 << "禁言" << QStringList{"处置方式"} << "";
        QTest::newRow("several") << 2 << "限流"
                                 << QStringList{"处置方式", "被处置的发送者 UID", "处置依据", "期限", "确认提交"}
                                 << "carol";
        // "-" stands for a decision that is sent without a subject. It isn't empty, so the test
        // takes the branch that expects a request, and it is neither "bob" nor "carol", so the
        // expected subject comes out empty.
        QTest::newRow("none, dismissed") << 0 << "结案" << QStringList{"处置方式", "确认提交"} << "-";
    }
    void groupSubjects()
    {
        QFETCH(int, senders);
        QFETCH(QString, action);
        QFETCH(QStringList, titles);
        QFETCH(QString, subject);
        QStringList from;
        // Bob appears twice so that repeated senders must be merged: with him alone no subject
        // dialog may open, and with Carol added the choice must hold two entries, not three.
        if (senders >= 1)
            from << bob->userId() << bob->userId();
        if (senders >= 2)
            from << carol->userId();
        const QString receipt = groupCase(from);
        Cases* w = open(*moderator);
        QVERIFY(showMode(w, "operator"));
        QVERIFY(selectCase(w, receipt));

        QStringList offered;
        QStringList subjects;
        ModalAnswers answers;
        answers.then(choose(action, &offered));
        if (senders == 2)
            answers.then(choose(carol->userId(), &subjects));
        // The expected titles tell which answers to queue. One title means the window stops after
        // the action, two add just the confirmation, and four or five also need a policy and a
        // duration. A leftover mismatch shows up in the titles or in unexpected.
        if (titles.size() > 2) {
            answers.then(choose("垃圾消息"));
            answers.then(enter(24));
        }
        if (titles.size() > 1)
            answers.then(answer(QMessageBox::Yes));
        const qsizetype decided = server().receivedFor("mod_decide").size();
        submitButton(w)->click();
        QCOMPARE(answers.titles, titles);
        QCOMPARE(answers.unexpected, 0);
        // Group cases offer four actions; suspending and banning the account, which a report on a
        // user offers, are left out.
        QCOMPARE(offered, (QStringList{"结案", "警告", "限流", "禁言"}));
        if (subject.isEmpty()) {
            QCOMPARE(status(w)->text(), QString("群内处置需要附上对方的消息。"));
            // A request sent by mistake could still be on its way, so the unchanged count proves
            // something only once the client is idle.
            QVERIFY(settle(*moderator));
            QCOMPARE(server().receivedFor("mod_decide").size(), decided);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_decide").size(), decided + 1, slow);
            if (senders == 2)
                QCOMPARE(subjects, (QStringList{bob->userId(), carol->userId()}));
            const QString expected = subject == "bob" ? bob->userId() : subject == "carol" ? carol->userId() : "";
            QCOMPARE(lastDecision().value("subject").toString(), expected);
            // Also tells a missing subject from one sent as an empty string, which value() alone
            // would report alike.
            QCOMPARE(lastDecision().contains("subject"), !expected.isEmpty());
            // The server took it: the case left the pending list.
            QTRY_VERIFY_WITH_TIMEOUT(!listsCase(w, receipt) && status(w)->text() != "正在读取…", slow);
            QVERIFY(!status(w)->text().startsWith("操作失败"));
        }
        w->close();
    }

    // The user lists decisions on the account and appeals those that can be.
    void userAppeals()
    {
        Cases* w = open(*bob);
        // An empty status means the list has loaded and holds something: while loading it shows
        // the loading text, and an empty list shows its own message.
        QTRY_COMPARE_WITH_TIMEOUT(status(w)->text(), QString(), slow);
        QCOMPARE(modes(w)->count(), 1);
        QCOMPARE(submitButton(w)->text(), QString("提交申诉"));
        QVERIFY(list(w)->count() >= 3);
        // Receipts differ from run to run, so the three decisions left by earlier tests are found
        // by their action. The rate limit isn't among them, because it was set on Carol.
        QString mute;
        QString dismissed;
        QString warned;
        for (int i = 0; i < list(w)->count(); ++i) {
            const QJsonObject decision = list(w)->item(i)->data(Qt::UserRole).toJsonObject();
            const QString action = decision.value("action").toString();
            QCOMPARE(list(w)->item(i)->text(), caseLabel(decision));
            if (action == "mute")
                mute = decision.value("receipt").toString();
            else if (action == "dismiss")
                dismissed = decision.value("receipt").toString();
            else if (action == "warn")
                warned = decision.value("receipt").toString();
        }
        QVERIFY(!mute.isEmpty() && !dismissed.isEmpty() && !warned.isEmpty());
        QVERIFY(selectCase(w, dismissed));
        // A dismissal imposes nothing on Bob, so it is listed but can't be appealed.
        QVERIFY(!submitButton(w)->isEnabled());
        QVERIFY(selectCase(w, mute));
        QVERIFY(text(w)->toPlainText().startsWith("编号 " + mute + "\n处置 禁言 · 骚扰\n范围 本服务器\n期限 "));
        QVERIFY(submitButton(w)->isEnabled());
        QVERIFY(saveScreenshot(w, "cases-user.png"));

        // Both appeals are needed later: reviewerAnswers() lifts one and upholds the other.
        for (const QString& receipt : {mute, warned}) {
            QVERIFY(selectCase(w, receipt));
            ModalAnswers answers;
            answers.then(write("  it was a joke  "));
            answers.then(answer(QMessageBox::Yes));
            const qsizetype appealed = server().receivedFor("mod_appeal").size();
            submitButton(w)->click();
            QCOMPARE(answers.titles, (QStringList{"申诉", "确认提交"}));
            QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_appeal").size(), appealed + 1, slow);
            QCOMPARE(server().receivedFor("mod_appeal").last().request.value("text").toString(), QString("it was a joke"));
            // The list reloads after an appeal. The next selectCase() needs its entries back, and
            // an empty list would make it fail at once.
            QTRY_VERIFY_WITH_TIMEOUT(list(w)->count() > 0 && status(w)->text().isEmpty(), slow);
        }
        // An appealed decision cannot be appealed again.
        QVERIFY(selectCase(w, mute));
        QVERIFY(text(w)->toPlainText().endsWith("申诉已提交"));
        QVERIFY(!submitButton(w)->isEnabled());
        w->close();
    }

    // The reviewer lifts one appealed decision and upholds another.
    void reviewerAnswers()
    {
        Cases* w = open(*reviewer);
        QVERIFY(showMode(w, "reviewer"));
        QCOMPARE(modes(w)->itemText(1), QString("待复核申诉"));
        // Exactly the two appeals sent by userAppeals(). Their order doesn't matter here, since
        // both carry the same text and the test takes whichever comes first.
        QCOMPARE(list(w)->count(), 2);
        QCOMPARE(submitButton(w)->text(), QString("提交复核"));
        const QString first = list(w)->item(0)->data(Qt::UserRole).toJsonObject().value("receipt").toString();
        QVERIFY(selectCase(w, first));
        QVERIFY(text(w)->toPlainText().contains("申诉说明 it was a joke"));

        ModalAnswers lift;
        lift.then(choose("解除"));
        // Lifting asks for a ground, which goes out as the finding; this choice becomes
        // scope_error.
        lift.then(choose("处置范围有误"));
        lift.then(answer(QMessageBox::Yes));
        submitButton(w)->click();
        QCOMPARE(lift.titles, (QStringList{"复核结果", "解除依据", "确认提交"}));
        // A fixed count works because no earlier test sends a review.
        QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_review").size(), 1, slow);
        QCOMPARE(server().receivedFor("mod_review").last().request.value("outcome").toString(), QString("lift"));
        QCOMPARE(server().receivedFor("mod_review").last().request.value("finding").toString(), QString("scope_error"));
        QTRY_COMPARE_WITH_TIMEOUT(list(w)->count(), 1, slow);

        QVERIFY(selectCase(w, list(w)->item(0)->data(Qt::UserRole).toJsonObject().value("receipt").toString()));
        ModalAnswers uphold;
        uphold.then(choose("维持"));
        // Upholding skips the ground dialog, and the window sends policy_confirmed by itself.
        uphold.then(answer(QMessageBox::Yes));
        submitButton(w)->click();
        QCOMPARE(uphold.titles, (QStringList{"复核结果", "确认提交"}));
        QTRY_COMPARE_WITH_TIMEOUT(server().receivedFor("mod_review").size(), 2, slow);
        QCOMPARE(server().receivedFor("mod_review").last().request.value("finding").toString(),
                 QString("policy_confirmed"));
        QTRY_COMPARE_WITH_TIMEOUT(status(w)->text(), QString("没有记录"), slow);
        w->close();
    }

    // Refusals the server gives, shown as text whatever they hold.
    void refusals()
    {
        // Two windows on one case: the second decision finds it closed.
        const QString receipt = userCase("twice");
        Cases* first = open(*moderator);
        Cases* second = open(*moderator);
        // Both windows must have listed and selected the case before either decides, because a
        // decided case leaves the pending list and the second window could no longer choose it.
        QVERIFY(showMode(first, "operator") && showMode(second, "operator"));
        QVERIFY(selectCase(first, receipt) && selectCase(second, receipt));
        for (Cases* w : {first, second}) {
            ModalAnswers answers;
            answers.then(choose("结案"));
            answers.then(answer(QMessageBox::Yes));
            submitButton(w)->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(status(second)->text(), QString("操作失败 · 案件已结案"), slow);

        // A moderator's own report goes to somebody else.
        const QString own = server().fileCase(moderator->userId(), evidenceHex(16),
                                              {{"reporter", moderator->userId()}, {"kind", "user"},
                                               {"target", bob->userId()}, {"reason", "mine"}, {"evidence", QJsonArray{}}});
        buttonShowing(first, "刷新")->click();
        // The refresh has only just started, so selectCase() returns false at once while the list
        // lacks the new case, and the outer wait tries again until it is there.
        QTRY_VERIFY_WITH_TIMEOUT(selectCase(first, own), slow);
        ModalAnswers answers;
        answers.then(choose("结案"));
        answers.then(answer(QMessageBox::Yes));
        submitButton(first)->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(first)->text(), QString("操作失败 · 本案需要其他审核员处理"), slow);

        // An unknown code is shown as it came, never as markup.
        LocalChatServer::Fault fault;
        fault.error = "<b>odd</b>";
        // The fault answers one call, here the list request made by the refresh below.
        server().injectFault("mod_cases", fault);
        buttonShowing(second, "刷新")->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(second)->text(), QString("操作失败 · <b>odd</b>"), slow);
        // text() returns the same string whatever the format, so the comparison above would pass
        // even if the label rendered the tags. This check is what rules that out.
        QCOMPARE(status(second)->textFormat(), Qt::PlainText);
        first->close();
        second->close();
    }

    // A case whose evidence has expired still shows its decision and can be decided.
    void expiredEvidence()
    {
        const QString receipt = userCase("expired");
        server().expireCaseEvidence(receipt);
        Cases* w = open(*moderator);
        QVERIFY(showMode(w, "operator"));
        QVERIFY(selectCase(w, receipt));
        // Compared as a whole: neither the reason nor any message of the report is left beside the
        // notice.
        QCOMPARE(text(w)->toPlainText(), QString("原举报材料已过期"));
        QVERIFY(submitButton(w)->isEnabled());
        w->close();
    }

    // A "mod_case" reply that arrives after the selection or the mode moved on is ignored.
    void lateReplies()
    {
        const QString early = userCase("early");
        const QString later = userCase("later");
        Cases* w = open(*moderator);
        QVERIFY(showMode(w, "operator"));
        // Starting on another entry makes the next pick() a real change of row, which sends a
        // request.
        QVERIFY(selectCase(w, later));

        LocalChatServer::Fault held;
        held.hold = true;
        server().injectFault("mod_case", held);
        const qsizetype asked = server().receivedFor("mod_case").size();
        QVERIFY(pick(w, early));
        QTRY_COMPARE_WITH_TIMEOUT(server().heldCount("mod_case"), 1, slow);
        // The hold applied to one call, so this request is answered at once while the earlier one
        // still waits.
        QVERIFY(selectCase(w, later));
        QVERIFY(text(w)->toPlainText().contains("举报原因 later"));
        // One request for each change of selection: going back to a case already shown asks for it
        // again.
        QCOMPARE(server().receivedFor("mod_case").size(), asked + 2);
        QCOMPARE(server().releaseHeld("mod_case"), 1);
        // Lets the released reply reach the window first; without this the checks below would pass
        // simply because it had not arrived.
        QVERIFY(settle(*moderator));
        QVERIFY(text(w)->toPlainText().contains("举报原因 later"));
        QVERIFY(!text(w)->toPlainText().contains("举报原因 early"));

        // So is a reply from before a refresh, even for the same case.
        const QString first = list(w)->item(0)->data(Qt::UserRole).toJsonObject().value("receipt").toString();
        // The current row must differ from the first one, or pick() would change nothing and no
        // request would be held.
        QVERIFY(first != later);
        server().injectFault("mod_case", held);
        QVERIFY(pick(w, first));
        QTRY_COMPARE_WITH_TIMEOUT(server().heldCount("mod_case"), 1, slow);
        buttonShowing(w, "刷新")->click();
        QTRY_VERIFY_WITH_TIMEOUT(text(w)->toPlainText().contains("举报原因 "), slow);
        // The refresh keeps the same case selected, so the held reply and the shown text have the
        // same receipt. Comparing receipts is thus not enough to drop the late reply.
        QCOMPARE(list(w)->currentItem()->data(Qt::UserRole).toJsonObject().value("receipt").toString(), first);
        const QString shown = text(w)->toPlainText();
        // The held reply is worked out only now.
        server().expireCaseEvidence(first);
        QCOMPARE(server().releaseHeld("mod_case"), 1);
        QVERIFY(settle(*moderator));
        // With the evidence now expired, the late reply would replace the text with the expiry
        // notice, so unchanged text proves that it was ignored.
        QCOMPARE(text(w)->toPlainText(), shown);

        // A mode change drops the reply too.
        server().injectFault("mod_case", held);
        QVERIFY(pick(w, later));
        QTRY_COMPARE_WITH_TIMEOUT(server().heldCount("mod_case"), 1, slow);
        QVERIFY(showMode(w, "user"));
        QCOMPARE(server().releaseHeld("mod_case"), 1);
        QVERIFY(settle(*moderator));
        // The moderator has no decisions of their own, so nothing is selected in the user mode and
        // any text here could only come from the late reply.
        QCOMPARE(text(w)->toPlainText(), QString());
        QVERIFY(!submitButton(w)->isEnabled());
        w->close();
    }

    // An evidence file saved from one window; the result shows only where that case is current.
    void exportResult()
    {
        const EvidenceFile file = sealEvidence(server(), 70000);
        QVERIFY(!file.plain.isEmpty());
        const QString receipt = reportAttachment(*alice, bob->userId(), file.manifest);
        QVERIFY(!receipt.isEmpty());
        const QString other = userCase("other");
        // Both windows belong to the same client and so to the same export signal, but they stand
        // on different cases. That shows whether each one checks the result against its current
        // case.
        Cases* saving = open(*moderator);
        Cases* watching = open(*moderator);
        QVERIFY(showMode(saving, "operator") && showMode(watching, "operator"));
        QVERIFY(selectCase(saving, receipt));
        QVERIFY(selectCase(watching, other));
        auto* files = named<QComboBox>(saving, "caseAttachments");
        auto* save = named<QPushButton>(saving, "saveCaseAttachment");
        QVERIFY(files->isVisible() && save->isVisible());
        QCOMPARE(files->count(), 1);
        QVERIFY(files->currentText().startsWith("evidence.pdf · "));
        QVERIFY(text(saving)->toPlainText().contains("附件 " + files->currentText() + " · SHA-256 "
                                                     + file.manifest.value("sha256").toString()));
        QVERIFY(!named<QComboBox>(watching, "caseAttachments")->isVisible());

        const QString path = saves.filePath("saved.pdf");
        ModalAnswers answers;
        // The captured path is still alive when this runs, because the file dialog opens inside
        // click(). The cast is needed since QFileDialog makes accept() protected while QDialog has
        // it public; the call is virtual and still reaches the file dialog's own version.
        answers.then([&](QWidget* dialog) {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            QVERIFY(chooser);
            chooser->selectFile(path);
            static_cast<QDialog*>(chooser)->accept();
        });
        // Set up before the click so the signal can't be missed. Waiting for it also keeps the
        // file from being read before it is written.
        QSignalSpy exported(moderator.get(), &ChatClient::caseAttachmentExported);
        save->click();
        QCOMPARE(answers.titles, QStringList{"另存审核附件"});
        QTRY_COMPARE_WITH_TIMEOUT(exported.size(), 1, slow);
        QCOMPARE(status(saving)->text(), QString("已核验并保存审核附件。"));
        QCOMPARE(status(watching)->text(), QString());
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Byte for byte the content that was sealed, so the saved file is the decrypted one and
        // complete.
        QCOMPARE(saved.readAll(), file.plain);
        saving->close();
        watching->close();
    }

    // Signing out closes the window.
    void accountCheck()
    {
        // QPointer turns null when its object is deleted, so the wait below demands that the
        // window is destroyed and not merely hidden.
        QPointer<Cases> w = open(*bob);
        QVERIFY(w);
        bob->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!w, slow);
    }

private:
    // Builds the expected list entry independently of the window: a mute reads "禁言 · " followed by
    // its receipt.
    static QString caseLabel(const QJsonObject& decision)
    {
        return caseTextOf(decision.value("action").toString()) + " · " + decision.value("receipt").toString();
    }
    static QString caseTextOf(const QString& action)
    {
        // An action missing from this table comes back unchanged, so "ban" would stay "ban".
        const QHash<QString, QString> texts{{"mute", "禁言"}, {"dismiss", "结案"}, {"warn", "警告"}, {"rate", "限流"}};
        return texts.value(action, action);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in this source and not in a header.
QTEST_MAIN(CasesTest)
#include "tst_cases.moc"
