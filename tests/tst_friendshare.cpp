// The friend share dialog end to end, opened from the account menu of a window
// with a real client on the local chat server: no link is asked for until the
// person wants one, the cached link, links too long for a QR code, refusals and
// signing out.

#include "app/accountmenu.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

const int slow = 30000;

// What one open share dialog shows.
struct ShareView {
    // The pointers stay null for whatever is not found. Call complete() before using them, since
    // showsCode() reads qr without a check.
    QDialog* dialog = nullptr;
    QLabel* qr = nullptr;
    QLineEdit* link = nullptr;
    QLabel* note = nullptr;
    QPushButton* rotate = nullptr;
    QPushButton* copy = nullptr;
    QPushButton* nearby = nullptr;

    explicit ShareView(QWidget* widget)
        : dialog(qobject_cast<QDialog*>(widget))
        , qr(named<QLabel>(widget, "shareQr"))
        , link(named<QLineEdit>(widget, "shareLink"))
        , rotate(named<QPushButton>(widget, "rotateShare"))
    {
        // The note is recognised as the label with word wrap that is not the QR label. If several
        // matched, the last one would be taken.
        for (QLabel* label : widget->findChildren<QLabel*>()) {
            if (label != qr && label->wordWrap())
                note = label;
        }
        // These two buttons are found by their visible text, so rewording them in the dialog makes
        // complete() fail.
        for (QPushButton* button : widget->findChildren<QPushButton*>()) {
            if (button->text() == QString("复制链接"))
                copy = button;
            if (button->text() == QString("分享给附近设备"))
                nearby = button;
        }
    }
    bool complete() const { return dialog && qr && link && note && rotate && copy && nearby; }
    bool showsCode() const { return !qr->pixmap().isNull(); }
};

// Waits until every call the client has started has ended (its poll tick may start more
// later): a request it was about to make has reached the server by then.
bool callsEnded(ChatClient& client)
{
    // Asks for two idle looks in a row. qWaitFor tries its condition once before it processes
    // events, so a single look could succeed before a call just triggered has started. Idle, busy,
    // idle, idle ends at the fourth look.
    bool idleBefore = false;
    return QTest::qWaitFor([&] {
        const bool idle = ChatClientProbe::callsUnderWay(client) == 0;
        const bool settled = idle && idleBefore;
        idleBefore = idle;
        return settled;
    }, slow);
}

} // namespace

// One client and one window go through the tests in declaration order, and the link is carried
// along in the client's uiShareLink property. The first test needs it unset, the second creates
// it, the refusal test needs it present, and the last one checks that signing out removes it.
class FriendShareTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<QMainWindow> window;

    // Counts over the whole run, so tests compare with a number taken at their start.
    qsizetype rotations() const { return bed->server().receivedFor("share_rotate").size(); }

    QString expectedLink() const
    {
        // Built from the server's current ticket for this user, so it has to be evaluated after
        // the rotation it is compared with.
        return QString("velmor://127.0.0.1:%1/add/%2")
            .arg(bed->server().port())
            .arg(bed->server().shareTicket(client->userId()));
    }

    // Opens the dialog from the menu and runs step on it; false when it never opened or step
    // left the dialog open.
    bool withShareDialog(const std::function<void(ShareView&)>& step)
    {
        bool ran = false;
        // A guarded pointer, because the dialog may be deleted when it closes; it then reads as
        // null and counts as closed.
        QPointer<QDialog> opened;
        ModalAnswers answers;
        // The answer is registered before the action is triggered, because the step has to run
        // while trigger() is still showing the dialog. The locals it captures by reference are
        // read as soon as trigger() returns.
        answers.then([&](QWidget* widget) {
            ShareView view(widget);
            opened = view.dialog;
            ran = true;
            if (!view.complete()) {
                QTest::qFail("the share dialog lacks a widget", __FILE__, __LINE__);
                widget->close();
                return;
            }
            step(view);
            // A failed check inside the step leaves only the step, not the test. Without this the
            // dialog would stay open and hold up the run.
            if (QTest::currentTestFailed() && view.dialog->isVisible())
                view.dialog->reject();
        });
        named<QAction>(window.get(), "myShare")->trigger();
        return ran && answers.unexpected == 0 && (!opened || !opened->isVisible());
    }

    // Presses "生成或重置链接" and gives the question this answer.
    static void answerRotate(ShareView& view, QMessageBox::StandardButton answer, QStringList* seen = nullptr)
    {
        // Registered before the click for the same reason as in withShareDialog: the question
        // comes up while click() is still running.
        ModalAnswers question;
        question.then([&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // Some other dialog came up instead of the question. It is dismissed so that click()
            // can return.
            if (!box) {
                static_cast<QDialog*>(widget)->reject();
                return;
            }
            if (seen)
                *seen << box->windowTitle() << box->text();
            box->button(answer)->click();
        });
        view.rotate->click();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        // Done before the client and window exist, so that they start on the temporary settings.
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        client = bed->newClient("sharer");
        window = std::make_unique<QMainWindow>();
        installAccountMenu(*client, window.get());
        window->resize(640, 480);
        window->show();
        QVERIFY(bed->registerAccount(*client, "sharer"));
        // The share action is enabled some time after registration, and triggering it while
        // disabled would open nothing.
        QTRY_VERIFY_WITH_TIMEOUT(named<QAction>(window.get(), "myShare")->isEnabled(), slow);
    }

    void firstOpeningAsksNothing()
    {
        const qsizetype before = rotations();
        QStringList question;
        QVERIFY(withShareDialog([&](ShareView& view) {
            QCOMPARE(view.dialog->windowTitle(), QString("我的好友二维码"));
            QVERIFY(view.link->isReadOnly());
            QVERIFY(view.link->text().isEmpty());
            QVERIFY(!view.showsCode());
            QVERIFY(!view.copy->isEnabled());
            QVERIFY(!view.nearby->isEnabled());
            QVERIFY(view.rotate->isEnabled());
            // A request sent late would slip past the count, so the client has to come to rest
            // before the two numbers are compared.
            QVERIFY(callsEnded(*client));
            QCOMPARE(rotations(), before);
            // No leaves it all as it was.
            answerRotate(view, QMessageBox::No, &question);
            QVERIFY(callsEnded(*client));
            QCOMPARE(rotations(), before);
            QVERIFY(view.link->text().isEmpty());
            QVERIFY(!view.copy->isEnabled());
            view.dialog->reject();
        }));
        // The title comes first and the text second, in the order answerRotate records them.
        QCOMPARE(question, (QStringList{"重置分享链接", "生成新的好友链接和二维码？此前分享的链接和二维码会立即失效。"}));
        QCOMPARE(rotations(), before);
        QVERIFY(!client->property("uiShareLink").isValid());
    }

    void yesGivesALinkKeptForReopening()
    {
        const qsizetype before = rotations();
        QString shown;
        QVERIFY(withShareDialog([&](ShareView& view) {
            answerRotate(view, QMessageBox::Yes);
            QTRY_VERIFY_WITH_TIMEOUT(!view.link->text().isEmpty(), slow);
            shown = view.link->text();
            QCOMPARE(shown, expectedLink());
            QVERIFY(view.showsCode());
            QVERIFY(view.copy->isEnabled());
            QVERIFY(view.nearby->isEnabled());
            QVERIFY(view.note->text().isEmpty());
            // Emptied first, so that text left from earlier cannot pass for the copied link.
            QGuiApplication::clipboard()->clear();
            view.copy->click();
            QCOMPARE(QGuiApplication::clipboard()->text(), shown);
            QVERIFY(saveScreenshot(view.dialog, "friend-share.png"));
            view.dialog->reject();
        }));
        // Opening the dialog and copying the link cost no request; the one rotation comes from the
        // confirmed question.
        QCOMPARE(rotations(), before + 1);
        QCOMPARE(client->property("uiShareLink").toString(), shown);

        // Reopening shows the same link and asks the server for nothing.
        QVERIFY(withShareDialog([&](ShareView& view) {
            QCOMPARE(view.link->text(), shown);
            QVERIFY(view.showsCode());
            QVERIFY(view.copy->isEnabled());
            view.dialog->reject();
        }));
        QCOMPARE(rotations(), before + 1);
    }

    void refusalKeepsTheLink()
    {
        const QString cached = client->property("uiShareLink").toString();
        QVERIFY(!cached.isEmpty());
        LocalChatServer::Fault fault;
        fault.error = "invalid_input";
        bed->server().injectFault("share_rotate", fault);
        QSignalSpy failures(client.get(), &ChatClient::failed);
        QVERIFY(withShareDialog([&](ShareView& view) {
            answerRotate(view, QMessageBox::Yes);
            QTRY_VERIFY_WITH_TIMEOUT(!failures.isEmpty(), slow);
            // The dialog shows the very text the client reported, while the link and its code stay
            // as they were.
            QCOMPARE(view.note->text(), failures.last().first().toString());
            QVERIFY(!view.note->text().isEmpty());
            QCOMPARE(view.link->text(), cached);
            QVERIFY(view.showsCode());
            view.dialog->reject();
        }));
        QCOMPARE(client->property("uiShareLink").toString(), cached);
    }

    void tooLongForACode()
    {
        // A server that hands out an oversized ticket: the link goes beyond what a QR code carries.
        const LocalChatServer::Handler normal = bed->server().handler("share_rotate");
        // The ticket alone is 2100 characters, so the link passes the 2048 bytes checked below
        // whatever stands before it.
        const QString longTicket(2100, QChar('7'));
        // Replies with a ticket of its own making and leaves the server's real one alone, so
        // expectedLink() does not describe this link.
        bed->server().setHandler("share_rotate", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", true}, {"ticket", QString(2100, QChar('7'))}};
        });
        QVERIFY(withShareDialog([&](ShareView& view) {
            answerRotate(view, QMessageBox::Yes);
            QTRY_VERIFY_WITH_TIMEOUT(view.link->text().endsWith(longTicket), slow);
            QVERIFY(view.link->text().toUtf8().size() > 2048);
            QVERIFY(!view.showsCode());
            QCOMPARE(view.note->text(), QString("地址过长，请复制好友链接。"));
            QVERIFY(view.copy->isEnabled());
            view.copy->click();
            QCOMPARE(QGuiApplication::clipboard()->text(), view.link->text());

            // A shorter link gets its code back; the note stays until something replaces it.
            bed->server().setHandler("share_rotate", normal);
            // Rotates again in the same open dialog, which shows that the code comes back without
            // reopening it.
            answerRotate(view, QMessageBox::Yes);
            QTRY_VERIFY_WITH_TIMEOUT(!view.link->text().endsWith(longTicket), slow);
            QCOMPARE(view.link->text(), expectedLink());
            QVERIFY(view.showsCode());
            QCOMPARE(view.note->text(), QString("地址过长，请复制好友链接。"));
            view.dialog->reject();
        }));
        // Needed when the step fails before it restores the handler itself: withShareDialog then
        // closes the dialog and still returns true, so control reaches this line.
        bed->server().setHandler("share_rotate", normal);
    }

    void signingOutClosesAndForgets()
    {
        QVERIFY(!client->property("uiShareLink").toString().isEmpty());
        // Set only if the dialog closed by itself. A dialog that stayed open would be rejected by
        // withShareDialog, whose result would still be true.
        bool closed = false;
        QVERIFY(withShareDialog([&](ShareView& view) {
            QVERIFY(!view.link->text().isEmpty());
            // Signs out while the dialog is open. The step does not reject the dialog, so the
            // sign-out has to close it.
            client->logout();
            QTRY_VERIFY_WITH_TIMEOUT(!view.dialog->isVisible(), slow);
            closed = true;
        }));
        QVERIFY(closed);
        QVERIFY(!client->property("uiShareLink").isValid());

        // The next account on this window starts without a link.
        QVERIFY(bed->registerAccount(*client, "nextsharer"));
        QTRY_VERIFY_WITH_TIMEOUT(named<QAction>(window.get(), "myShare")->isEnabled(), slow);
        QVERIFY(withShareDialog([&](ShareView& view) {
            QVERIFY(view.link->text().isEmpty());
            QVERIFY(!view.showsCode());
            QVERIFY(!view.copy->isEnabled());
            view.dialog->reject();
        }));
    }

    void cleanupTestCase()
    {
        // The window goes first because its menu was installed with a reference to the client, and
        // the test server goes last, after the client that talks to it.
        window.reset();
        client.reset();
        bed.reset();
    }
};

QTEST_MAIN(FriendShareTest)
#include "tst_friendshare.moc"
