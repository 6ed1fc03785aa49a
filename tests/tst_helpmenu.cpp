// The main window's "帮助" menu with a real ChatClient on the local chat
// server: what a signed-out person may open, the operator's policy boxes and a
// report sent from the menu with its receipt in the status bar.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "support/clienttestbed.h"
#include "support/mainwindowtesting.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

// Runs one real main window through sign-out, registration, logout, login, the policy boxes and a
// report, and reads the state of the help menu after each step. The tests share the window, its
// client and the test server, and Qt Test runs the slots in the order they are declared. That
// order matters: the first test needs a window nobody has signed in to, followsTheSession
// registers the user and ends signed in, and the last two tests rely on that session.
class HelpMenuTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    std::unique_ptr<MainWindow> window;
    ChatClient* own = nullptr;
    std::unique_ptr<ChatClient> peer;

    QMenu* menu() { return menuTitled(window.get(), "帮助"); }

    // The menu is looked up again on each call. An index past the end gives a null action, so
    // signedOutOnlyTheRules compares the size before it uses the entries.
    QAction* entry(int index) { return menu()->actions().value(index); }

    // Finds boxes by window title among the visible top-level widgets, so a box that is closed but
    // not yet deleted no longer counts.
    QList<QMessageBox*> policyBoxes()
    {
        QList<QMessageBox*> boxes;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible() && box->windowTitle() == QString("本服运营说明"))
                boxes << box;
        }
        return boxes;
    }

    // Lists the states in menu order, so one comparison covers the whole menu and QTRY_COMPARE can
    // call it again until the menu has caught up.
    QList<bool> enabledStates()
    {
        QList<bool> states;
        for (QAction* action : menu()->actions())
            states << action->isEnabled();
        return states;
    }

private slots:
    void initTestCase()
    {
        // A null client fails the check here, and Qt Test then skips the tests and goes straight
        // to cleanupTestCase.
        own = startMainWindow(settingsDirectory, testbed, window);
        QVERIFY(own);
    }

    void signedOutOnlyTheRules()
    {
        QVERIFY(menu());
        const QStringList texts{"本服运营与投诉渠道", "社区规则与隐私", "处置与申诉…", "举报用户或群…"};
        QCOMPARE(menu()->actions().size(), texts.size());
        for (int i = 0; i < texts.size(); ++i)
            QCOMPARE(entry(i)->text(), texts.at(i));
        QCOMPARE(entry(2)->objectName(), QString("moderationCases"));
        QCOMPARE(entry(3)->objectName(), QString("reportAction"));
        // Signed out, index 1, the rules, is the one enabled entry.
        QCOMPARE(enabledStates(), (QList<bool>{false, true, false, false}));

        // The rules open for anyone and close again.
        bool shown = false;
        // The answer has to be registered before the trigger: shown is checked right after it
        // without waiting, so the dialog must open and close inside that call.
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            shown = dialog->windowTitle() == QString("社区规则与隐私");
            qobject_cast<QDialog*>(dialog)->reject();
        });
        entry(1)->trigger();
        QVERIFY(shown);
    }

    void followsTheSession()
    {
        QVERIFY(::registerThroughPage(window.get(), "helpowner", ClientTestbed::password));
        QTRY_COMPARE(enabledStates(), (QList<bool>{true, true, true, true}));
        QTest::mouseClick(::named<QPushButton>(window.get(), "logoutButton"), Qt::LeftButton);
        QTRY_COMPARE(enabledStates(), (QList<bool>{false, true, false, false}));
        auto* identity = ::named<QLineEdit>(window.get(), "identity");
        auto* secret = ::named<QLineEdit>(window.get(), "password");
        // keyClicks adds to the text already in a field, so leftovers from registration would
        // become part of the name or password.
        identity->clear();
        secret->clear();
        QTest::keyClicks(identity, "helpowner");
        QTest::keyClicks(secret, ClientTestbed::password);
        // Registered before the login click, so the answer is ready for a dialog that opens during
        // the click.
        ModalAnswers answers;
        answers.click("切换服务器");
        QTest::mouseClick(::named<QPushButton>(window.get(), "loginButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(::named<QWidget>(window.get(), "chatPanel")->isVisible(), 30000);
        QTRY_COMPARE(enabledStates(), (QList<bool>{true, true, true, true}));
    }

    void everyPolicyRequestGetsItsBox()
    {
        QVERIFY(policyBoxes().isEmpty());
        // Two triggers with no wait between them must end in two boxes, so a second request is
        // neither dropped nor merged with the first.
        entry(0)->trigger();
        entry(0)->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(policyBoxes().size(), 2, 30000);
        // The loop walks a list built once before it starts, so closing a box does not change what
        // is being iterated.
        for (QMessageBox* box : policyBoxes())
            box->close();
        QTRY_VERIFY(policyBoxes().isEmpty());
    }

    void reportShowsItsReceipt()
    {
        peer = testbed->registeredClient("helppeer", "peer");
        QVERIFY(peer);
        QVERIFY(testbed->makeFriends(*own, *peer));
        const QString ownUid = own->userId();
        const QString peerUid = peer->userId();
        // This text is what the report must carry as evidence; it is searched for in the server's
        // copy below.
        QVERIFY(peer->sendText(ownUid, "spam spam spam"));
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(own->messages().begin(), own->messages().end(),
                                             [](const QJsonValue& row) {
                                                 return row.toObject().value("text").toString() == "spam spam spam";
                                             }),
                                 30000);

        // Counted beforehand so that the later check is relative: with 0 reports before, it waits
        // for 1.
        const qsizetype reportsBefore = testbed->server().reports().size();
        QSignalSpy receipts(own, &ChatClient::reportSubmitted);
        bool submitted = false;
        ModalAnswers answers;
        // A failed check in here returns from the lambda alone. Because submitted is set last, it
        // then stays false and the test fails after the trigger.
        answers.then([&](QWidget* dialog) {
            auto* target = ::named<QComboBox>(dialog, "reportTarget");
            // If no entry matches, findData gives -1, nothing is selected and the comparison below
            // fails on an empty target.
            target->setCurrentIndex(target->findData(QJsonObject{{"kind", "user"}, {"target", peerUid}}));
            QCOMPARE(target->currentData().toJsonObject().value("target").toString(), peerUid);
            auto* evidence = ::named<QListWidget>(dialog, "reportEvidence");
            QTRY_VERIFY(evidence->count() > 0);
            evidence->item(0)->setCheckState(Qt::Checked);
            QTest::keyClicks(::named<QLineEdit>(dialog, "reportReason"), "unsolicited advertising");
            auto* submit = ::named<QPushButton>(dialog, "submitReport");
            // click() does nothing on a disabled button, so without this wait submitted could
            // become true with no report sent.
            QTRY_VERIFY(submit->isEnabled());
            submit->click();
            submitted = true;
        });
        QVERIFY(entry(3)->isEnabled());
        entry(3)->trigger();
        QVERIFY(submitted);

        QTRY_COMPARE_WITH_TIMEOUT(testbed->server().reports().size(), reportsBefore + 1, 30000);
        const QJsonObject report = testbed->server().reports().last();
        // Searches the whole report as JSON text, so the check does not depend on which field
        // holds the evidence.
        QVERIFY(QJsonDocument(report).toJson().contains("spam spam spam"));
        QTRY_COMPARE_WITH_TIMEOUT(receipts.size(), 1, 30000);
        const QString receipt = receipts.first().first().toString();
        QVERIFY(!receipt.isEmpty());
        // The number shown must be the one the signal carried: a receipt "7" has to read "举报已提交，编号
        // 7".
        QCOMPARE(window->statusBar()->currentMessage(), QString("举报已提交，编号 %1").arg(receipt));
        // Saves a picture when the variable names a folder. popup() returns at once, unlike
        // exec(), so the test can wait for the menu and grab it.
        if (const QString dir = qEnvironmentVariable("VELMOR_SCREENSHOTS"); !dir.isEmpty()) {
            menu()->popup(window->mapToGlobal(QPoint(20, 20)));
            QTRY_VERIFY(menu()->isVisible());
            menu()->grab().save(dir + "/help-menu.png");
            menu()->hide();
        }
        // A later message replaces the receipt before its 20 seconds are over.
        window->statusBar()->showMessage("later", 1000);
        QCOMPARE(window->statusBar()->currentMessage(), QString("later"));
    }

    void cleanupTestCase()
    {
        // The window and the peer go first, because the testbed holds the server that their
        // clients talk to.
        window.reset();
        peer.reset();
        testbed.reset();
    }
};

QTEST_MAIN(HelpMenuTest)
#include "tst_helpmenu.moc"
