// The account's device roster: row texts, key approval of a waiting device,
// revocation of another device, and the way to the sign-in requests.

#include "account/authorizationcontroller.h"
#include "account/opendeviceroster.h"
#include "core/chatclient.h"
#include "nearby/verificationlink.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Makes the row whose entry has this key current; false when there is none.
bool selectKey(QWidget* dialog, const QString& key)
{
    auto* list = named<QListWidget>(dialog, "deviceRoster");
    for (int row = 0; row < list->count(); ++row) {
        // Each row carries its whole device entry as JSON under Qt::UserRole, so rows are found by
        // key and not by their text. When no row matches, the current row stays as it was.
        if (list->item(row)->data(Qt::UserRole).toJsonObject().value("key").toString() == key) {
            list->setCurrentRow(row);
            return true;
        }
    }
    return false;
}

// Gives an empty string when no row is current, so the checks on the text report a fault instead
// of following a null item.
QString currentText(QWidget* dialog)
{
    QListWidgetItem* item = named<QListWidget>(dialog, "deviceRoster")->currentItem();
    return item ? item->text() : QString();
}

} // namespace

// openDeviceRoster() returns only when its dialog is closed, so each test queues its answers
// first. They run while the dialogs are open, and what they found is compared after the call.
class DeviceRosterTest : public QObject {
    Q_OBJECT

private:
    // A member, so that the directory lasts as long as the test object and is removed with it.
    QTemporaryDir settings;

private slots:
    void initTestCase() { isolateSettings(settings.path()); }

    // Sets up four devices on one account: alice's own, a second active one, one waiting by key
    // and one waiting with a sign-in request. The first answer walks through their rows and
    // approves the waiting key, the second confirms the revocation of the active device.
    void rosterActions()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        const QString aliceUid = ChatClientProbe::uid(*alice);
        auto other = bed.addDevice(*alice, "alice");
        QVERIFY(other);
        const QString otherKey = other->devicePublicKey();

        // A device that asks by key, and one that asks with a sign-in request.
        bed.server().setPairingVersion(1);
        // The server's pairing version decides which kind of request is made, so it is 1 for this
        // device and is raised to 2 before the next one asks.
        auto byKey = bed.newClient();
        QSignalSpy keyRequested(byKey.get(), &ChatClient::deviceRequested);
        byKey->requestDeviceApproval("alice", ClientTestbed::password, "laptop");
        QTRY_COMPARE_WITH_TIMEOUT(keyRequested.size(), 1, 30000);
        const QString pendingKey = keyRequested.first().first().toString();
        bed.server().setPairingVersion(2);
        auto byRequest = bed.newClient();
        QSignalSpy requestRequested(byRequest.get(), &ChatClient::deviceRequested);
        byRequest->login("alice", ClientTestbed::password);
        QTRY_COMPARE_WITH_TIMEOUT(requestRequested.size(), 1, 30000);
        const QString requestKey = requestRequested.first().first().toString();
        // The condition is run again on every poll, so the list is asked for anew until it holds
        // all four devices.
        QVERIFY(QTest::qWaitFor([&] {
            alice->refreshDevices();
            return alice->devices().size() == 4;
        }, 30000));

        QMainWindow window;
        // The window owns the controller. It is declared after alice and so destroyed before her,
        // which keeps the controller from outliving its client. With a controller the roster
        // offers the sign-in requests button; the second test has none.
        new AuthorizationController(alice.get(), &window);
        // As wide as a desktop window, so that the roster keeps its own size.
        window.resize(900, 700);
        window.show();
        // A failing QVERIFY inside an answer would only leave the lambda, with the dialog still
        // open. Faults are collected instead and compared at the end.
        QStringList faults;
        QPointer<QDialog> roster;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            auto* approve = named<QPushButton>(dialog, "approveDevice");
            auto* revoke = named<QPushButton>(dialog, "revokeDevice");
            auto* comparison = named<QLineEdit>(dialog, "verifyDeviceKey");
            if (!named<QPushButton>(dialog, "viewDeviceLoginRequests"))
                faults.append("no login requests button");

            // Rows differ at a glance, by the start of each device's safety code, never by a raw key.
            auto* rows = named<QListWidget>(dialog, "deviceRoster");
            QSet<QString> texts;
            for (int row = 0; row < rows->count(); ++row) {
                const QString text = rows->item(row)->text();
                const QString key = rows->item(row)->data(Qt::UserRole).toJsonObject().value("key").toString();
                texts.insert(text);
                if (text.contains(key) || !text.contains("安全码 " + safetyCode(alice->endpoint(), aliceUid, key).left(4)))
                    faults.append("row " + text);
            }
            // The set drops duplicates, so two equal rows would leave three texts instead of four.
            if (texts.size() != 4)
                faults.append("rows alike");
            selectKey(dialog, pendingKey);
            if (!currentText(dialog).startsWith("laptop · " + thisPlatformLabel + " · 安全码 "))
                faults.append("named row: " + currentText(dialog));

            // The device in use is marked in its text and can't be revoked from its own row.
            selectKey(dialog, alice->devicePublicKey());
            if (!currentText(dialog).endsWith(" · 已批准 · 本机") || revoke->isEnabled())
                faults.append("own row: " + currentText(dialog));

            // This device also waits, but its approval goes through the sign-in requests, so the
            // fields for comparing keys stay hidden.
            selectKey(dialog, requestKey);
            if (!currentText(dialog).endsWith(" · 待审批") || comparison->isVisible() || approve->isVisible())
                faults.append("request row offers key approval");

            selectKey(dialog, pendingKey);
            if (!comparison->isVisible() || approve->isEnabled())
                faults.append("pending row");
            // Typed key by key up to all but the last character, so approval must stay off through
            // every partial input.
            QTest::keyClicks(comparison, pendingKey.chopped(1));
            if (approve->isEnabled())
                faults.append("part of the key approves");
            comparison->setText("  " + pendingKey + "\n");
            if (!approve->isEnabled())
                faults.append("key with blanks refused");
            // A refill keeps the selection and what was pasted for it.
            emit alice->changed();
            // The pasted text is trimmed before comparing because it was entered with blanks
            // around it.
            if (named<QLineEdit>(dialog, "deviceKey")->text() != pendingKey || comparison->text().trimmed() != pendingKey)
                faults.append("refill lost the selection");
            saveScreenshot(dialog, "device-roster.png");
            QTest::mouseClick(approve, Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return bed.server().activeKeys(aliceUid).contains(pendingKey); }, 30000))
                faults.append("not approved");

            // Fills in a matching key and then moves to another row: a comparison made for one
            // device must not count for the next.
            comparison->setText(pendingKey);
            selectKey(dialog, otherKey);
            if (!comparison->text().isEmpty())
                faults.append("comparison kept for another device");
            if (!revoke->isEnabled())
                faults.append("other device not revocable");
            // Kept for the second answer, which has to close the roster once the question is dealt
            // with.
            roster = static_cast<QDialog*>(dialog);
            // The question opens after this answer has returned.
            QTimer::singleShot(0, revoke, &QPushButton::click);
        });
        answers.then([&](QWidget* dialog) {
            // Queued before the checks, so the roster is also closed when the early return below
            // is taken.
            QTimer::singleShot(0, roster, &QDialog::reject);
            auto* box = qobject_cast<QMessageBox*>(dialog);
            if (!box || box->text() != QString("撤销设备 %1？撤销后该密钥将不能登录。").arg(otherKey)) {
                faults.append("revoke question");
                return;
            }
            box->button(QMessageBox::Yes)->click();
        });
        openDeviceRoster(alice.get(), &window);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(faults, QStringList());
        // Nothing here asks the revoked device to refresh; it has to notice by itself and drop its
        // user id.
        QTRY_VERIFY_WITH_TIMEOUT(!bed.server().activeKeys(aliceUid).contains(otherKey), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(other->userId().isEmpty(), 30000);
    }

    void declinedRevocationAndNoController()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        auto other = bed.addDevice(*alice, "alice");
        QVERIFY(other);
        QWidget window;
        window.show();
        // Starts as true, so the check below also fails if the answer never ran.
        bool requestsButton = true;
        QPointer<QDialog> roster;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            requestsButton = named<QPushButton>(dialog, "viewDeviceLoginRequests") != nullptr;
            selectKey(dialog, other->devicePublicKey());
            roster = static_cast<QDialog*>(dialog);
            QTimer::singleShot(0, named<QPushButton>(dialog, "revokeDevice"), &QPushButton::click);
        });
        // Declines the question. The roster is closed afterwards just as in the first test.
        answers.then([&](QWidget* dialog) {
            QTimer::singleShot(0, roster, &QDialog::reject);
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                box->button(QMessageBox::No)->click();
        });
        // Taken before the dialog opens, so that only a revoke sent from it could raise the count.
        const int revokes = bed.server().receivedFor("device_revoke").size();
        openDeviceRoster(alice.get(), &window);
        QCOMPARE(answers.unexpected, 0);
        // Proves that the question was really asked; without it, a button that did nothing would
        // pass as a declined revocation.
        QCOMPARE(answers.waiting(), 0);
        QVERIFY(!requestsButton);
        // The client is brought to rest before counting, since a revoke still on its way would be
        // missed.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QCOMPARE(bed.server().receivedFor("device_revoke").size(), revokes);
    }
};

// With Qt Widgets linked, this macro creates the QApplication that the dialogs need.
QTEST_MAIN(DeviceRosterTest)
#include "tst_deviceroster.moc"
