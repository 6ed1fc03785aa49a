// Deleting the signed-in account from its dialog: the button's rules, both
// ways to cancel, a sign-out meanwhile, the deletion on the local chat server,
// and a wrong password that must leave saved credentials alone.

#include "account/openretireaccount.h"
#include "core/chatclient.h"
#include "devices/credentialvault.h"
#include "support/accountpagewindow.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/windowtesting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// Protects the credentials saved on this computer and is separate from the account password. It is
// typed twice when saving and once more when unlocking, so all places must use the same value.
const QString localUnlock = QStringLiteral("unlock-0123");
const QString verifyText = QStringLiteral("核对并继续");

// The button is found by its exact text, so a change of wording or interface language makes this
// return null, which the callers dereference without a check.
QPushButton* verifyButton(QWidget* dialog)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == verifyText)
            return button;
    }
    return nullptr;
}

// Types into the dialog's two lines.
void fill(QWidget* dialog, const QString& uid, const QString& password)
{
    QTest::keyClicks(named<QLineEdit>(dialog, "retireUid"), uid);
    QTest::keyClicks(named<QLineEdit>(dialog, "retirePassword"), password);
}

// Asks the button box for its standard button, which makes the lookup independent of the button's
// text. The dialog must contain a button box.
QPushButton* okButton(QWidget* dialog)
{
    return dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

} // namespace

// Server, client and window are new for each test, so tests do not depend on each other's
// accounts. The temporary directory and the account counter last for the whole run.
class AccountRetirementTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    // Declared in order of dependence: the client talks to the testbed and the window works on the
    // client. Destruction runs the other way round, as cleanup() also does.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<AccountPageWindow> window;
    // The client's own profile directory, remembered so that savedMethods() can look into the same
    // place.
    QString profile;
    // Goes up with each registration and is not reset between tests, so user names do not repeat
    // within a run: leaver1, leaver2 and so on.
    int accounts = 0;

    // Searches only the account page, not the whole window, and needs the window that init()
    // creates.
    template <class T>
    T* field(const char* name)
    {
        return named<T>(window->page, name);
    }
    QString endpoint() const { return QString("127.0.0.1:%1").arg(bed->server().port()); }
    // Counts from the start of this test's server. Registering may itself cause logins, so tests
    // that care about logins take a count beforehand and compare with it.
    qsizetype sentSinceStart(const char* op) const { return bed->server().receivedFor(op).size(); }

    QStringList savedMethods(const QString& identity)
    {
        // Set before the vault is constructed, so that the vault reads this client's profile. The
        // variable keeps its value after the call.
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        return CredentialVault().methods(endpoint(), identity);
    }

    // Registers a fresh account through the page, with its credentials saved on this computer.
    QString registerAndSave()
    {
        const QString username = QString("leaver%1").arg(++accounts);
        QTest::keyClicks(field<QLineEdit>("identity"), username);
        QTest::keyClicks(field<QLineEdit>("password"), ClientTestbed::password);
        // A click toggles the box, so it must be unchecked when this runs, as it is on a newly
        // made page.
        field<QCheckBox>("retainCredential")->click();
        ModalAnswers answers;
        // Both answers are queued before the register button is pressed, in the order in which the
        // dialogs come: first the question with this button, then the new unlock password and its
        // repetition.
        answers.click("切换服务器");
        answers.then([](QWidget* dialog) {
            QTest::keyClicks(named<QLineEdit>(dialog, "localUnlockPassword"), localUnlock);
            QTest::keyClicks(named<QLineEdit>(dialog, "repeatUnlockPassword"), localUnlock);
            okButton(dialog)->click();
        });
        field<QPushButton>("registerButton")->click();
        // The unlock button coming up is the sign that the credentials were saved. isHidden() asks
        // about the button itself, so a hidden parent would not matter.
        if (!QTest::qWaitFor([&] { return !field<QPushButton>("unlockCredential")->isHidden(); }, 30000))
            return {};
        // An empty name reports failure, be it the timeout above or a dialog nobody expected; the
        // caller has to check for it.
        return answers.unexpected == 0 ? username : QString();
    }

    // A fresh account signed in on the window's client; its uid.
    QString signedIn()
    {
        // Registers directly on the client without going through the page, so no dialogs about
        // saving credentials need an answer. An empty result means that registration failed.
        if (!bed->registerAccount(*client, QString("leaver%1").arg(++accounts)))
            return {};
        return client->userId();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        isolateSettings(directory.path() + "/settings");
        // Moves the user's data directory into the temporary one on systems that follow the XDG
        // convention. It is set here because init() creates the first client.
        qputenv("XDG_DATA_HOME", (directory.path() + "/data").toUtf8());
    }

    // Qt Test calls this before each data row as well as before each plain test, so every row
    // starts signed out on a new server.
    void init()
    {
        // The settings live in a directory shared by the whole run; without this, values from one
        // test would reach the next.
        QSettings().clear();
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Has to happen before the window is built, so that it starts out with this test's server.
        bed->pointWindowsHere();
        client = bed->newClient();
        profile = ChatClientProbe::profileDirectory(*client);
        window = std::make_unique<AccountPageWindow>(*client);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup()
    {
        window.reset();
        client.reset();
        bed.reset();
    }

    void signedOutShowsNothing()
    {
        // With no answer queued, a dialog that opened anyway would be counted as unexpected. A sum
        // of 0 means that nothing opened.
        ModalAnswers answers;
        openRetireAccount(*client, window.get());
        QCOMPARE(answers.answered + answers.unexpected, 0);
    }

    // Each step types or erases in one line; the button after every step, and the
    // reason the dialog gives for the UID line at the end.
    void buttonRules_data()
    {
        // For each step there is one entry in the enabled list, giving the button's state right
        // after it. The reason concerns the UID line alone and is therefore empty when the UID is
        // right, even with no password.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<bool>>("enabled");
        QTest::addColumn<QString>("reason");
        // "u:" types into the UID line, "p:" into the password line, "u-"/"p-" erase one character;
        // "=" stands for the uid, "#" for the UID the window header shows and "复制UID" copies.
        const QString blanks = QStringLiteral("请删除 UID 前后的空格。");
        const QString other = QStringLiteral("与当前 UID # 不一致。");
        QTest::newRow("UID then password") << QStringList{"u:=", "p:secret"} << QList<bool>{false, true} << "";
        QTest::newRow("password then UID") << QStringList{"p:secret", "u:="} << QList<bool>{false, true} << "";
        QTest::newRow("shown UID") << QStringList{"u:#", "p:secret"} << QList<bool>{false, true} << "";
        QTest::newRow("shown UID pasted") << QStringList{"p:secret", "u:#"} << QList<bool>{false, true} << "";
        QTest::newRow("trailing blank") << QStringList{"p:secret", "u:= "} << QList<bool>{false, false} << blanks;
        QTest::newRow("leading blank") << QStringList{"p:secret", "u: ="} << QList<bool>{false, false} << blanks;
        QTest::newRow("shown UID, trailing blank") << QStringList{"p:secret", "u:# "} << QList<bool>{false, false}
                                                   << blanks;
        // The complete uid turns the button on, and erasing one character turns it off again: the
        // rule is applied on each edit, not just once.
        QTest::newRow("one digit short") << QStringList{"p:secret", "u:=", "u-"} << QList<bool>{false, true, false}
                                         << other;
        QTest::newRow("lower-case prefix") << QStringList{"p:secret", "u:p="} << QList<bool>{false, false} << other;
        QTest::newRow("another account") << QStringList{"p:secret", "u:P1"} << QList<bool>{false, false} << other;
        // After two erasures part of the UID is still there, so it counts as a different UID and
        // the reason remains.
        QTest::newRow("UID erased") << QStringList{"p:secret", "u:#", "u-", "u-"}
                                    << QList<bool>{false, true, false, false} << other;
        // "ab" is erased one character at a time: with "a" left the button stays on, and only the
        // empty line turns it off.
        QTest::newRow("password cleared") << QStringList{"u:=", "p:ab", "p-", "p-"}
                                          << QList<bool>{false, true, true, false} << "";
        // A single blank is accepted as a password. Unlike the UID, the password is not judged for
        // surrounding blanks.
        QTest::newRow("blank password") << QStringList{"u:=", "p: "} << QList<bool>{false, true} << "";
    }

    void buttonRules()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, enabled);
        QFETCH(QString, reason);
        const QString uid = signedIn();
        QVERIFY(!uid.isEmpty());
        const QString shown = bed->server().account(uid)->publicUid;
        // The two forms must differ, or the rows that type the shown UID would repeat those that
        // type the uid.
        QVERIFY(shown != uid);
        QCOMPARE(client->store().value("publicUid").toString(), shown);
        ModalAnswers answers;
        QList<bool> seen;
        // Starts out as the wrong value, so that the check below fails if the dialog never opened.
        // explanationWhole starts as false for the same reason.
        bool initiallyEnabled = true;
        QString explanation;
        QString shownReason;
        bool explanationWhole = false;
        // Runs while openRetireAccount() is still waiting for the dialog. Results are only
        // collected here and compared afterwards, because a failing QCOMPARE inside the lambda
        // would leave the lambda and not the test.
        answers.then([&](QWidget* dialog) {
            initiallyEnabled = verifyButton(dialog)->isEnabled();
            for (const QString& step : steps) {
                auto* line = named<QLineEdit>(dialog, step.startsWith('u') ? "retireUid" : "retirePassword");
                // The text after the colon is typed with its placeholders filled in: "u:# "
                // becomes the shown UID and one blank. "u-" has no text and sends a single
                // backspace instead.
                if (step.at(1) == '-')
                    QTest::keyClick(line, Qt::Key_Backspace);
                else
                    QTest::keyClicks(line, step.mid(2).replace("=", uid).replace("#", shown));
                seen << verifyButton(dialog)->isEnabled();
            }
            // Takes the first label found in the dialog, so the explanation has to come before the
            // other labels there.
            auto* explanationLabel = dialog->findChild<QLabel*>();
            explanation = explanationLabel->text();
            // A reason line that comes and goes leaves the explanation whole.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // heightForWidth() is the height the wrapped text needs at the present width; a
            // smaller label would cut the text off. The pending layout requests are delivered
            // first so that the sizes are up to date.
            explanationWhole = explanationLabel->height() >= explanationLabel->heightForWidth(explanationLabel->width());
            auto* why = named<QLabel>(dialog, "retireUidReason");
            // A hidden label may still hold old text, so only a visible one counts as a reason
            // given.
            shownReason = why->isVisible() ? why->text() : QString();
            if (QTest::currentDataTag() == QByteArray("UID then password"))
                saveScreenshot(dialog, "retire-dialog.png");
            if (QTest::currentDataTag() == QByteArray("one digit short"))
                saveScreenshot(dialog, "retire-dialog-refused.png");
            static_cast<QDialog*>(dialog)->reject();
        });
        openRetireAccount(*client, window.get());
        QCOMPARE(answers.answered, 1);
        QCOMPARE(answers.titles, QStringList{"永久注销账号"});
        QVERIFY(!initiallyEnabled);
        QCOMPARE(seen, enabled);
        QCOMPARE(shownReason, reason.replace("#", shown));
        QVERIFY(explanationWhole);
        QVERIFY(explanation.startsWith(QString("当前 UID %1。注销后").arg(shown)));
        QCOMPARE(sentSinceStart("account_delete"), 0);
    }

    void cancelSendsNothing_data()
    {
        QTest::addColumn<bool>("atFinalWarning");
        QTest::newRow("first dialog") << false;
        QTest::newRow("final warning") << true;
    }

    void cancelSendsNothing()
    {
        QFETCH(bool, atFinalWarning);
        const QString uid = signedIn();
        QVERIFY(!uid.isEmpty());
        // Counted after registering, so that only logins caused by the dialogs make a difference
        // later.
        const qsizetype logins = sentSinceStart("login");
        ModalAnswers answers;
        QString warning;
        bool cancelDefault = false;
        answers.then([&](QWidget* dialog) {
            // Both rows enter the right UID and password, which leaves the cancellation as the
            // only thing that stops the deletion.
            fill(dialog, uid, ClientTestbed::password);
            if (atFinalWarning)
                verifyButton(dialog)->click();
            else
                clickButton(dialog, "取消");
        });
        // Queued only for the row that reaches the warning. In the other row a second dialog would
        // be counted as unexpected.
        if (atFinalWarning) {
            answers.then([&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                if (!box)
                    return;
                warning = box->windowTitle() + "|" + box->text();
                // With Cancel as the default button, pressing Enter by reflex does not delete the
                // account.
                cancelDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
                box->button(QMessageBox::Cancel)->click();
            });
        }
        openRetireAccount(*client, window.get());
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.answered, atFinalWarning ? 2 : 1);
        if (atFinalWarning) {
            QCOMPARE(warning, QString("最后确认|永久注销 UID %1？此操作无法撤销。").arg(bed->server().account(uid)->publicUid));
            QVERIFY(cancelDefault);
        }
        // The counts are read only after this succeeds and not at the moment the dialog closes, so
        // a request sent slightly later would still be noticed.
        QVERIFY(ClientTestbed::quiesce(*client));
        QCOMPARE(sentSinceStart("login"), logins);
        QCOMPARE(sentSinceStart("account_delete"), 0);
        QCOMPARE(client->userId(), uid);
    }

    // Signed out while the first dialog is open: accepting it leads nowhere.
    void signOutMeanwhile()
    {
        const QString uid = signedIn();
        QVERIFY(!uid.isEmpty());
        const qsizetype logins = sentSinceStart("login");
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            fill(dialog, uid, ClientTestbed::password);
            // The first dialog is still open here; qWaitFor() keeps events running until the
            // sign-out is complete. Only then is the button pressed, with entries that were right
            // when they were typed.
            client->logout();
            if (QTest::qWaitFor([&] { return client->userId().isEmpty(); }, 30000))
                verifyButton(dialog)->click();
        });
        openRetireAccount(*client, window.get());
        // One dialog answered and none unexpected: the final warning did not appear, although the
        // first dialog was accepted.
        QCOMPARE(answers.answered, 1);
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(client->userId().isEmpty());
        QCOMPARE(sentSinceStart("login"), logins);
        QCOMPARE(sentSinceStart("account_delete"), 0);
    }

    // Typed either way, the UID confirms the signed-in account, and the server hears its uid.
    void yesDeletesTheAccount_data()
    {
        QTest::addColumn<bool>("typedAsShown");
        QTest::newRow("uid") << false;
        QTest::newRow("UID as the window shows it") << true;
    }

    void yesDeletesTheAccount()
    {
        QFETCH(bool, typedAsShown);
        const QString uid = signedIn();
        QVERIFY(!uid.isEmpty());
        // Makes sure the account exists beforehand, so that its absence at the end really shows a
        // deletion.
        QVERIFY(bed->server().account(uid));
        // Copied before the deletion, since the server no longer returns an account afterwards.
        const QString typed = typedAsShown ? bed->server().account(uid)->publicUid : uid;
        QSignalSpy retired(client.get(), &ChatClient::accountRetired);
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            fill(dialog, typed, ClientTestbed::password);
            // A refused UID leaves the button off: close, so that the count below fails at once.
            if (!verifyButton(dialog)->isEnabled())
                static_cast<QDialog*>(dialog)->reject();
            // After a rejection this click does nothing, because a disabled button ignores
            // click().
            verifyButton(dialog)->click();
        });
        answers.then([](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                box->button(QMessageBox::Yes)->click();
        });
        openRetireAccount(*client, window.get());
        QCOMPARE(answers.answered, 2);
        QCOMPARE(answers.unexpected, 0);
        // The dialogs have closed by now, but the server's reply is still to come, so the signal
        // is waited for before the account is looked up.
        QTRY_COMPARE_WITH_TIMEOUT(retired.size(), 1, 30000);
        QVERIFY(!bed->server().account(uid));
        QVERIFY(client->userId().isEmpty());
        const QList<LocalChatServer::Received> deletes = bed->server().receivedFor("account_delete");
        QCOMPARE(deletes.size(), 1);
        // The request carries the uid in both rows: what was typed in the shown form is not passed
        // on as it stands.
        QCOMPARE(deletes.first().request.value("confirmUid").toString(), uid);
    }

    // The account signed in with saved credentials; a wrong password here fails
    // as the client reports it, and the saved credentials stay.
    void wrongPasswordKeepsSavedCredentials()
    {
        field<QToolButton>("loginOptions")->click();
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        // Signing out and unlocking again makes the saved credentials the source of the current
        // sign-in, which is the situation this test needs.
        client->logout();
        QTRY_VERIFY(client->userId().isEmpty());
        ModalAnswers unlock;
        unlock.then([](QWidget* dialog) {
            QTest::keyClicks(named<QLineEdit>(dialog, "localUnlockPassword"), localUnlock);
            okButton(dialog)->click();
        });
        field<QPushButton>("unlockCredential")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!client->userId().isEmpty(), 30000);
        const QString uid = client->userId();
        // Establishes that one method is saved under this user name, so the same comparison at the
        // end proves that nothing was removed.
        QCOMPARE(savedMethods(username), QStringList{"password"});

        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy rejected(client.get(), &ChatClient::credentialRejected);
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            // The dialog only asks for some password, so a wrong one still turns the button on and
            // leads to the final warning. It is refused after both dialogs have been accepted.
            fill(dialog, uid, "not the password");
            verifyButton(dialog)->click();
        });
        answers.then([](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                box->button(QMessageBox::Yes)->click();
        });
        openRetireAccount(*client, window.get());
        QCOMPARE(answers.answered, 2);
        // The rejection and the failure message are separate signals. Each has its own wait, so
        // their order does not matter.
        QTRY_COMPARE_WITH_TIMEOUT(rejected.size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 30000);
        const QString reason = failed.first().first().toString();
        QVERIFY(!reason.isEmpty());
        // The status bar must show the very text that the client reported, not a wording of its
        // own.
        QCOMPARE(window->statusBar()->currentMessage(), reason);
        QCOMPARE(client->userId(), uid);
        QVERIFY(bed->server().account(uid));
        // The wrong password ends the attempt before any deletion request goes out, so the account
        // and the sign-in both remain.
        QCOMPARE(sentSinceStart("account_delete"), 0);
        QCOMPARE(savedMethods(username), QStringList{"password"});
        QVERIFY(!field<QPushButton>("unlockCredential")->isHidden());
    }
};

// Provides the QApplication for the widgets and calls init() and cleanup() around each test. The
// included .moc file holds the meta-object code for the class defined above.
QTEST_MAIN(AccountRetirementTest)
#include "tst_accountretirement.moc"
