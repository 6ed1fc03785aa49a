// Sign-in credentials kept on this computer, from the sign-in page: the
// chooser that protects them, the store after a successful sign-in, the
// unlock that signs in with them, and when they are forgotten.

#include "account/accountpage.h"
#include "account/unlockchooser.h"
#include "core/chatclient.h"
#include "devices/credentialvault.h"
#include "support/accountpagewindow.h"
#include "support/accountpageprobe.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <memory>

namespace {

// Eleven characters, which fillStoringChooser splits at nine into "unlock-01" and "23". A
// replacement must have a first part too short for the chooser, be long enough as a whole, and not
// end in x, because x is typed over the last character to make the repetition differ.
const QString localUnlock = QStringLiteral("unlock-0123");
const QString switchServer = QStringLiteral("切换服务器");

// The dialog must contain a button box with an Ok button, as the lookup result is used without a
// check.
QPushButton* okButton(QWidget* dialog)
{
    return dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

// What the chooser showed while it was filled in.
struct ChooserSeen {
    QString title;
    QStringList methods;
    bool repeatShown = false;
    // One entry for each checkpoint in fillStoringChooser, in typing order. saveThenUnlock
    // compares the whole list, so a new checkpoint there needs a matching value in that test.
    QList<bool> okStates;
};

} // namespace

// Drives the real sign-in page against a local server and checks what the credential vault then
// holds. For each test, init builds a new server, client and window, and cleanup takes them down,
// while the temporary directory and the account counter last for the whole run. Tests that need
// saved credentials start with registerAndSave and usually signOut, then act on the page through
// its named widgets. Results are read from the page, from the requests the server received, and
// from a separate vault opened on the same profile.
class SavedCredentialsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    // Server, client and window are declared in the order they depend on each other, so
    // destruction in reverse order takes the window first, as cleanup does.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<AccountPageWindow> window;
    // Taken from the page's client in init, so that a vault made later in a test can be pointed at
    // the same profile.
    QString profile;
    // Not reset between tests, because the data directory is shared by them: the names run saver1,
    // saver2 and so on without repeating.
    int accounts = 0;

    // Valid from init until cleanup, since the window that owns the page is replaced for each
    // test.
    AccountPage& page() { return *window->page; }
    template <class T>
    T* field(const char* name)
    {
        return named<T>(window->page, name);
    }
    QString status() { return field<QLabel>("authStatus")->text(); }
    // Saved credentials are looked up by server address and identity together, so this text has to
    // match the address under which the page stored them.
    QString endpoint() const { return QString("127.0.0.1:%1").arg(bed->server().port()); }

    // The saved methods for an identity, as a fresh vault of this profile sees them.
    QStringList savedMethods(const QString& identity)
    {
        // The variable applies to the whole process, so it is set again on each call, before the
        // temporary vault is built and asked.
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        return CredentialVault().methods(endpoint(), identity);
    }

    // Fills the chooser for saving: typing nine characters, then ten twice.
    static ChooserSeen fillStoringChooser(QWidget* dialog)
    {
        ChooserSeen seen;
        seen.title = dialog->windowTitle();
        auto* methods = named<QComboBox>(dialog, "unlockMethod");
        // Text and data are joined so that one comparison covers both what the user reads and the
        // key behind it, as in "本机解锁密码=password".
        for (int i = 0; i < methods->count(); ++i)
            seen.methods << methods->itemText(i) + "=" + methods->itemData(i).toString();
        auto* first = named<QLineEdit>(dialog, "localUnlockPassword");
        auto* repeat = named<QLineEdit>(dialog, "repeatUnlockPassword");
        seen.repeatShown = repeat->isVisible();
        seen.okStates << okButton(dialog)->isEnabled();
        // Both fields hold the same nine characters, so if OK stays disabled it is the length that
        // is refused and not a difference.
        QTest::keyClicks(first, localUnlock.left(9));
        QTest::keyClicks(repeat, localUnlock.left(9));
        seen.okStates << okButton(dialog)->isEnabled();
        // The first field now has eleven characters and the repetition nine: long enough, but not
        // equal.
        QTest::keyClicks(first, localUnlock.mid(9));
        seen.okStates << okButton(dialog)->isEnabled();
        QTest::keyClicks(repeat, localUnlock.mid(9));
        seen.okStates << okButton(dialog)->isEnabled();
        // The repetition becomes "unlock-012x", which has the right length but the wrong last
        // character. A check that compared lengths alone would leave OK enabled here.
        QTest::keyClick(repeat, Qt::Key_Backspace);
        QTest::keyClick(repeat, Qt::Key_X);
        seen.okStates << okButton(dialog)->isEnabled();
        // Restores the matching repetition, so the dialog is left ready for the callers, which
        // click OK straight after this returns.
        QTest::keyClick(repeat, Qt::Key_Backspace);
        QTest::keyClicks(repeat, localUnlock.right(1));
        seen.okStates << okButton(dialog)->isEnabled();
        saveScreenshot(dialog, "unlock-chooser.png");
        return seen;
    }

    // For the unlocking form of the chooser, which hides the repetition field, so one entry is
    // enough. It has to run from a ModalAnswers handler, while the dialog is open.
    static void unlockWith(QWidget* dialog, const QString& secret)
    {
        QTest::keyClicks(named<QLineEdit>(dialog, "localUnlockPassword"), secret);
        okButton(dialog)->click();
    }

    // Registers a fresh account on the page with "save credentials" on, and
    // waits until the vault has stored them.
    QString registerAndSave()
    {
        const QString username = QString("saver%1").arg(++accounts);
        QTest::keyClicks(field<QLineEdit>("identity"), username);
        QTest::keyClicks(field<QLineEdit>("password"), ClientTestbed::password);
        field<QCheckBox>("retainCredential")->click();
        // The answers are queued before the button is clicked, because the dialogs run inside that
        // click: first the server question, then the chooser.
        ModalAnswers answers;
        answers.click(switchServer);
        answers.then([](QWidget* dialog) {
            fillStoringChooser(dialog);
            okButton(dialog)->click();
        });
        field<QPushButton>("registerButton")->click();
        // The unlock button appears once the credentials are stored, which makes it the signal to
        // wait for. QVERIFY cannot be used in a function that returns a value, so a timeout gives
        // an empty name, and so does an unexpected dialog; callers check for it.
        if (!QTest::qWaitFor([&] { return !field<QPushButton>("unlockCredential")->isHidden(); }, 30000))
            return {};
        return answers.unexpected == 0 ? username : QString();
    }

    // Logging out finishes later, so this waits until the user id is gone; the steps that follow
    // need a page that is signed out.
    void signOut()
    {
        client->logout();
        QTRY_VERIFY(client->userId().isEmpty());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        isolateSettings(directory.path() + "/settings");
        // Set before the first client exists, so that data kept under this location lands in the
        // temporary directory.
        qputenv("XDG_DATA_HOME", (directory.path() + "/data").toUtf8());
    }

    void init()
    {
        // Settings outlive a single test, so they are cleared first. Clearing them after
        // pointWindowsHere could undo what that call sets up.
        QSettings().clear();
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        bed->pointWindowsHere();
        client = bed->newClient();
        profile = ChatClientProbe::profileDirectory(*client);
        window = std::make_unique<AccountPageWindow>(*client);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        field<QToolButton>("loginOptions")->click();
    }

    // The window was built on the client and the client talks to the server, so they go in that
    // order.
    void cleanup()
    {
        window.reset();
        client.reset();
        bed.reset();
    }

    // Repeats the steps of registerAndSave by hand, because it needs to see what the chooser
    // showed.
    void saveThenUnlock()
    {
        QVERIFY(field<QPushButton>("unlockCredential")->isHidden());
        QVERIFY(field<QPushButton>("deleteCredential")->isHidden());
        const QString username = QString("saver%1").arg(++accounts);
        QTest::keyClicks(field<QLineEdit>("identity"), username);
        QTest::keyClicks(field<QLineEdit>("password"), ClientTestbed::password);
        field<QCheckBox>("retainCredential")->click();
        ModalAnswers answers;
        answers.click(switchServer);
        ChooserSeen seen;
        answers.then([&seen](QWidget* dialog) {
            seen = fillStoringChooser(dialog);
            okButton(dialog)->click();
        });
        field<QPushButton>("registerButton")->click();
        // Can be compared at once: both dialogs were opened and closed before click returned.
        QCOMPARE(answers.answered, 2);
        QCOMPARE(seen.title, QString("保留登录凭据"));
        QCOMPARE(seen.methods, QStringList{"本机解锁密码=password"});
        QVERIFY(seen.repeatShown);
        // Empty; nine characters twice; ten and nine; ten twice; a differing
        // repetition; ten twice again.
        QCOMPARE(seen.okStates, (QList<bool>{false, false, false, true, false, true}));

        // Stored only once the sign-in succeeded, then offered on the page.
        QTRY_VERIFY_WITH_TIMEOUT(!field<QPushButton>("unlockCredential")->isHidden(), 30000);
        QVERIFY(!client->userId().isEmpty());
        QVERIFY(!field<QPushButton>("deleteCredential")->isHidden());
        QCOMPARE(savedMethods(username), QStringList{"password"});
        QCOMPARE(window->statusBar()->currentMessage(), QString("登录凭据已保存到本机。"));
        // After the save the page no longer keeps the chosen method, so a later sign-in does not
        // store again by itself.
        QVERIFY(AccountPageProbe::retainMethod(page()).isEmpty());

        // Signed out, the local password signs in again without the account password.
        signOut();
        // The identity stays, which tells the unlock whose credentials to open, while the empty
        // password field shows that the next sign-in cannot be using typed text.
        QCOMPARE(field<QLineEdit>("identity")->text(), username);
        QVERIFY(field<QLineEdit>("password")->text().isEmpty());
        QVERIFY(!field<QPushButton>("unlockCredential")->isHidden());
        ModalAnswers unlock;
        QString unlockTitle;
        // Starts as true so that the check below fails if the handler never runs.
        bool repeatShown = true;
        unlock.then([&](QWidget* dialog) {
            unlockTitle = dialog->windowTitle();
            repeatShown = named<QLineEdit>(dialog, "repeatUnlockPassword")->isVisible();
            unlockWith(dialog, localUnlock);
        });
        field<QPushButton>("unlockCredential")->click();
        QCOMPARE(unlock.answered, 1);
        QCOMPARE(unlockTitle, QString("解锁已保存的登录凭据"));
        QVERIFY(!repeatShown);
        // The click returns while the key is still being derived, so the progress text is visible
        // here and the sign-in itself has to be waited for.
        QCOMPARE(status(), QString("正在验证本机身份…"));
        QTRY_VERIFY_WITH_TIMEOUT(!client->userId().isEmpty(), 30000);
        // Unlocking does not use the credentials up; they can be opened again next time.
        QCOMPARE(savedMethods(username), QStringList{"password"});
    }

    void wrongLocalPasswordIsTheVaultsToReport()
    {
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        signOut();
        ModalAnswers unlock;
        unlock.then([](QWidget* dialog) { unlockWith(dialog, "not-the-unlock"); });
        field<QPushButton>("unlockCredential")->click();
        // Waits for the progress text to go before comparing, so that a wrong final message is
        // reported with its actual text.
        QTRY_VERIFY_WITH_TIMEOUT(status() != QString("正在验证本机身份…"), 30000);
        QCOMPARE(status(), QString("本机验证失败。可重试、选择其他方式，或手动输入账号口令。"));
        QVERIFY(client->userId().isEmpty());
        // The server is new for this test and the one login belongs to the sign-in made while
        // registering, so the failed unlock sent none.
        QVERIFY(bed->server().receivedFor("login").size() == 1);
        QCOMPARE(savedMethods(username), QStringList{"password"});
    }

    // The server refuses the password: saved credentials are forgotten only
    // when they were the ones used.
    void rejectedPassword_data()
    {
        // The flag picks the way of signing in and is also the expected outcome: true means the
        // credentials must be gone afterwards, false that they must remain.
        QTest::addColumn<bool>("unlocked");
        QTest::newRow("typed by hand") << false;
        QTest::newRow("unlocked") << true;
    }

    void rejectedPassword()
    {
        QFETCH(bool, unlocked);
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        signOut();
        // Injected after registering and signing out, so that it meets the login under test and
        // not the one that set up the account.
        LocalChatServer::Fault refused;
        refused.error = "invalid_credentials";
        bed->server().injectFault("login", refused);
        QSignalSpy rejected(client.get(), &ChatClient::credentialRejected);
        if (unlocked) {
            ModalAnswers unlock;
            unlock.then([](QWidget* dialog) { unlockWith(dialog, localUnlock); });
            field<QPushButton>("unlockCredential")->click();
        } else {
            QTest::keyClicks(field<QLineEdit>("password"), "a wrong password");
            field<QPushButton>("loginButton")->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(rejected.size(), 1, 30000);
        // The rejection signal can come before the page is usable again, so the card is awaited
        // before the status and buttons are read.
        QTRY_VERIFY_WITH_TIMEOUT(field<QWidget>("accountCard")->isEnabled(), 20000);
        QVERIFY(!status().isEmpty());
        QVERIFY(client->userId().isEmpty());
        // With unlocked false the list must still hold "password", so isEmpty is false; with true
        // it must be empty.
        QCOMPARE(savedMethods(username).isEmpty(), unlocked);
        QCOMPARE(field<QPushButton>("unlockCredential")->isHidden(), unlocked);
    }

    void passwordChangedElsewhereForgetsThem()
    {
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        auto other = bed->addDevice(*client, username);
        QVERIFY(other);
        // The vault of the page lives in the page's profile.
        qputenv("VL_PROFILE_DIR", profile.toUtf8());
        // The spy is in place before the other device changes the password, so the notice cannot
        // slip by unseen.
        QSignalSpy revoked(client.get(), &ChatClient::savedCredentialRevoked);
        other->changePassword(ClientTestbed::password, "a brand new password 42");
        QTRY_COMPARE_WITH_TIMEOUT(revoked.size(), 1, 30000);
        // Needs no waiting: by the time the signal has been seen, the vault must already be empty.
        // The sign-out that follows may take longer and is awaited.
        QVERIFY(savedMethods(username).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(client->userId().isEmpty(), 20000);
        QVERIFY(field<QPushButton>("unlockCredential")->isHidden());
    }

    void failedSignInZeroFillsTheKeptPassword()
    {
        // This name is never registered, so the login fails after the page has taken over both
        // secrets.
        QTest::keyClicks(field<QLineEdit>("identity"), "nobody-here");
        QTest::keyClicks(field<QLineEdit>("password"), "the password to keep");
        field<QCheckBox>("retainCredential")->click();
        ModalAnswers answers;
        answers.click(switchServer);
        answers.then([](QWidget* dialog) {
            fillStoringChooser(dialog);
            okButton(dialog)->click();
        });
        field<QPushButton>("loginButton")->click();
        QCOMPARE(answers.answered, 2);
        // The reply has not been handled yet, which is the moment when the kept secrets can still
        // be inspected.
        QCOMPARE(status(), QString("正在登录…"));

        // Kept in storage of its own, not shared with the field it came from.
        QString& kept = AccountPageProbe::retainPassword(page());
        QCOMPARE(kept, QString("the password to keep"));
        // A reference is used throughout, because a QString copy would share the buffer: the
        // string would no longer be detached, and overwriting it would write to a new buffer
        // instead of this one.
        QVERIFY(kept.isDetached());
        const QChar* password = kept.constData();
        // Saved now because the string will report a size of zero once it is emptied, and the loop
        // below needs the original 20 characters.
        const qsizetype passwordSize = kept.size();
        QString& secret = AccountPageProbe::retainSecret(page());
        QCOMPARE(secret, localUnlock);
        const QChar* unlockSecret = secret.constData();

        QTRY_VERIFY_WITH_TIMEOUT(field<QWidget>("accountCard")->isEnabled(), 30000);
        QVERIFY(!status().isEmpty());
        QVERIFY(kept.isEmpty());
        QVERIFY(secret.isEmpty());
        QVERIFY(AccountPageProbe::retainMethod(page()).isEmpty());
        // Overwritten where they lay before they were let go.
        QCOMPARE(kept.constData(), password);
        // An unchanged address shows that the string was emptied without giving up its buffer, so
        // the old pointers may still be read in the loops below.
        QCOMPARE(secret.constData(), unlockSecret);
        // Emptying a string puts a terminator at index 0 and leaves the rest alone, so it is the
        // zeros from index 1 on that prove the overwriting.
        for (qsizetype i = 0; i < passwordSize; ++i)
            QCOMPARE(password[i], QChar(0));
        for (qsizetype i = 0; i < localUnlock.size(); ++i)
            QCOMPARE(unlockSecret[i], QChar(0));
        QVERIFY(savedMethods("nobody-here").isEmpty());
    }

    void chooserCancelledStartsNothing()
    {
        QTest::keyClicks(field<QLineEdit>("identity"), "someone");
        QTest::keyClicks(field<QLineEdit>("password"), ClientTestbed::password);
        field<QCheckBox>("retainCredential")->click();
        ModalAnswers answers;
        answers.click(switchServer);
        answers.then([](QWidget* dialog) { dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click(); });
        field<QPushButton>("loginButton")->click();
        QCOMPARE(answers.answered, 2);
        QCOMPARE(status(), QString("未保存凭据，可取消勾选后手动登录。"));
        QVERIFY(field<QWidget>("accountCard")->isEnabled());
        // Looks at requests of any kind, not just logins, so cancelling must come before the first
        // contact with the server.
        QVERIFY(bed->server().received().isEmpty());

        // Editing the identity unchecks the box again.
        QVERIFY(field<QCheckBox>("retainCredential")->isChecked());
        // The choice to save was made for the earlier name, so a single typed character is enough
        // to withdraw it.
        QTest::keyClick(field<QLineEdit>("identity"), Qt::Key_X);
        QVERIFY(!field<QCheckBox>("retainCredential")->isChecked());
    }

    // Editing the identity while the vault derives the key abandons the unlock:
    // typed back to the same name, the late result still signs nobody in.
    void editDuringUnlockAbandonsIt()
    {
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        signOut();
        // Counted after signing out, so the login made while registering is part of the baseline
        // and a later increase could come only from the unlock.
        const qsizetype logins = bed->server().receivedFor("login").size();
        ModalAnswers unlock;
        unlock.then([](QWidget* dialog) { unlockWith(dialog, localUnlock); });
        field<QPushButton>("unlockCredential")->click();
        QCOMPARE(unlock.answered, 1);
        QCOMPARE(status(), QString("正在验证本机身份…"));
        auto* identity = field<QLineEdit>("identity");
        // The text ends up as it began, so a page that merely compared names when the result
        // arrived would not notice the edit.
        QTest::keyClick(identity, Qt::Key_X);
        QTest::keyClick(identity, Qt::Key_Backspace);
        QCOMPARE(identity->text(), username);
        // Once no derivation runs, its result is queued: deliver it.
        QTRY_COMPARE_WITH_TIMEOUT(CredentialVault::runningDerivations(), 0, 30000);
        // Runs the queued handlers now, so the checks below see the page after the late result was
        // delivered and not before.
        QCoreApplication::sendPostedEvents();
        QVERIFY(field<QWidget>("accountCard")->isEnabled());
        QVERIFY(client->userId().isEmpty());
        QCOMPARE(bed->server().receivedFor("login").size(), logins);
    }

    // An unlock result that reaches the page after the identity was edited is
    // not the page's to use.
    void unlockResultAfterAnEditIsIgnored()
    {
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        signOut();
        const qsizetype logins = bed->server().receivedFor("login").size();
        ModalAnswers unlock;
        unlock.then([](QWidget* dialog) { unlockWith(dialog, localUnlock); });
        field<QPushButton>("unlockCredential")->click();
        QCOMPARE(unlock.answered, 1);
        QTest::keyClick(field<QLineEdit>("identity"), Qt::Key_X);
        auto* vault = page().findChild<CredentialVault*>();
        QVERIFY(vault);
        // Sends the result by hand, with the right name and password, so timing plays no part: a
        // page that accepted it would have all it needs to sign in.
        emit vault->unlocked(username, ClientTestbed::password);
        QVERIFY(field<QWidget>("accountCard")->isEnabled());
        // The real derivation is still under way and delivers a result of its own, which must be
        // ignored as well.
        QTRY_COMPARE_WITH_TIMEOUT(CredentialVault::runningDerivations(), 0, 30000);
        QCoreApplication::sendPostedEvents();
        QVERIFY(field<QWidget>("accountCard")->isEnabled());
        QVERIFY(client->userId().isEmpty());
        QCOMPARE(bed->server().receivedFor("login").size(), logins);
    }

    void deleteAsksFirst()
    {
        const QString username = registerAndSave();
        QVERIFY(!username.isEmpty());
        signOut();
        {
            // Confined to its own block so that this set of answers is gone before the next one is
            // created for the second dialog.
            ModalAnswers answers;
            answers.then([](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
            field<QPushButton>("deleteCredential")->click();
            QCOMPARE(answers.answered, 1);
        }
        QCOMPARE(savedMethods(username), QStringList{"password"});
        ModalAnswers answers;
        QString question;
        answers.then([&question](QWidget* dialog) {
            // This is the object name Qt itself gives to the text label of a QMessageBox.
            question = named<QLabel>(dialog, "qt_msgbox_label")->text();
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Yes)->click();
        });
        field<QPushButton>("deleteCredential")->click();
        QCOMPARE(question, QString("删除此服务器上账号 %1 的本机登录凭据？").arg(username));
        QCOMPARE(status(), QString("本机登录凭据已删除。"));
        QVERIFY(savedMethods(username).isEmpty());
        QVERIFY(field<QPushButton>("unlockCredential")->isHidden());
    }

    // The pad's square is the centred 180 x 180 of 300 x 180, cells of 60;
    // a dot is hit closer than 180 / 7 (about 25.7 px) to its centre.
    void gesturePadHits_data()
    {
        // Angles are in degrees with y growing downwards, so 90 points below the dot and 225 up
        // and to the left. A hit of -1 means no dot.
        QTest::addColumn<int>("dot");
        QTest::addColumn<double>("angle");
        QTest::addColumn<double>("distance");
        QTest::addColumn<int>("hit");
        QTest::newRow("centre of 0") << 0 << 0.0 << 0.0 << 0;
        QTest::newRow("25 px right of 0") << 0 << 0.0 << 25.0 << 0;
        QTest::newRow("26 px right of 0") << 0 << 0.0 << 26.0 << -1;
        QTest::newRow("25 px up-left of 4") << 4 << 225.0 << 25.0 << 4;
        QTest::newRow("26 px up-left of 4") << 4 << 225.0 << 26.0 << -1;
        QTest::newRow("25 px below 8") << 8 << 90.0 << 25.0 << 8;
        QTest::newRow("26 px below 8") << 8 << 90.0 << 26.0 << -1;
        QTest::newRow("25 px left of 3") << 3 << 180.0 << 25.0 << 3;
    }

    void gesturePadHits()
    {
        QFETCH(int, dot);
        QFETCH(double, angle);
        QFETCH(double, distance);
        QFETCH(int, hit);
        const QSizeF pad(300, 180);
        const QPointF centre = gestureDotCentre(pad, dot);
        // Dots are numbered row by row from 0. The square starts at x = (300 - 180) / 2 = 60, so
        // dot 5, in column 2 and row 1, lies at (60 + 2.5 * 60, 1.5 * 60) = (210, 90).
        QCOMPARE(centre, QPointF(60 + (dot % 3 + 0.5) * 60, (dot / 3 + 0.5) * 60));
        const double radians = angle * M_PI / 180;
        // For dot 4 at (150, 90), angle 225 and distance 25 move the point by about -17.7 on both
        // axes, to (132.3, 72.3), which still counts as dot 4.
        const QPointF point = centre + QPointF(std::cos(radians), std::sin(radians)) * distance;
        QCOMPARE(gestureDotAt(pad, point), hit);
    }
};

// Creates a full QApplication, which the widgets and dialogs in these tests need.
QTEST_MAIN(SavedCredentialsTest)
#include "tst_savedcredentials.moc"
