// Approving a new device from its pairing link: the question with the
// device's account and safety code, and the answers that send nothing.

#include "account/confirmpairing.h"
#include "core/chatclient.h"
#include "nearby/verificationlink.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QJsonArray>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Each row of answers_data() runs confirmPairing() once on a testbed of its own with the accounts
// alice and bob. A fresh device asks for approval through pairingLinkOf(), and its link is then
// pasted into alice's dialog. The dialogs are modal, so their answers are queued in ModalAnswers
// before the call, and the checks start once it has returned. What was sent is judged on the
// server's side, by the recorded device_approve requests and alice's active keys.
class ConfirmPairingTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settings;

    // A fresh device of this account publishes its pairing link.
    static QString pairingLinkOf(ClientTestbed& bed, std::unique_ptr<ChatClient>& device, const QString& username,
                                 QString* key)
    {
        bed.server().setPairingVersion(1);
        device = bed.newClient();
        // Both spies are attached before the request goes out, so neither signal can slip by
        // unseen.
        QSignalSpy ready(device.get(), &ChatClient::pairingReady);
        QSignalSpy requested(device.get(), &ChatClient::deviceRequested);
        device->requestDeviceApproval(username, ClientTestbed::password, "laptop");
        // The link and the key come with two separate signals, and both are needed. On a timeout
        // the link is empty and key stays unset, so callers test the link first.
        if (!QTest::qWaitFor([&] { return ready.size() == 1 && requested.size() == 1; }, 30000))
            return {};
        *key = requested.first().first().toString();
        return ready.first().first().toString();
    }

private slots:
    void initTestCase() { isolateSettings(settings.path()); }

    void answers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("yes approves") << "yes";
        QTest::newRow("cancel sends nothing") << "cancel";
        QTest::newRow("foreign link") << "foreign";
        QTest::newRow("nothing pasted") << "empty";
    }

    void answers()
    {
        QFETCH(QString, answer);
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        auto bob = bed.registeredClient("bob");
        QVERIFY(bob);
        const QString aliceUid = ChatClientProbe::uid(*alice);
        std::unique_ptr<ChatClient> device;
        QString key;
        const QString link = pairingLinkOf(bed, device, answer == "foreign" ? "bob" : "alice", &key);
        QVERIFY(!link.isEmpty());
        if (answer != "foreign") {
            // Each turn asks for the device list again and then tries the link, until alice's
            // client can parse it. The foreign link skips this wait, because alice is expected to
            // refuse it.
            QVERIFY(QTest::qWaitFor([&] {
                alice->refreshDevices();
                return !alice->parsePairingLink(link).isEmpty();
            }, 30000));
        }

        QWidget parent;
        parent.show();
        QString question;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            named<QLineEdit>(dialog, "pairingInput")->setText(answer == "empty" ? QString() : link);
            if (answer == "empty")
                static_cast<QDialog*>(dialog)->reject();
            else
                clickButton(dialog, "确定");
        });
        // Rejecting the first dialog brings up no question, so queueing a second answer for the
        // empty row would leave waiting() at 1 below.
        if (answer != "empty") {
            answers.then([&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                question = box ? box->text() : QString();
                if (!box)
                    return;
                if (answer == "foreign") {
                    box->button(QMessageBox::Ok)->click();
                    return;
                }
                // Enter presses the default button, so a careless Enter must not approve a device.
                QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
                box->button(answer == "yes" ? QMessageBox::Yes : QMessageBox::Cancel)->click();
            });
        }
        const int approvals = bed.server().receivedFor("device_approve").size();
        confirmPairing(&parent, alice.get());
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.waiting(), 0);

        if (answer == "foreign") {
            QCOMPARE(question, QString("请求无效或已过期，请让新设备重新申请。"));
        } else if (answer != "empty") {
            // The expected code is computed from the key the device itself announced, so a
            // question about another device would not match.
            const QString code = safetyCode(alice->endpoint(), aliceUid, key);
            // 79 is the length of sixteen groups of four characters with single spaces between
            // them: 64 + 15.
            QCOMPARE(code.size(), 79);
            // The account as the window header names it; the code is still of the uid's link.
            QCOMPARE(question, QString("允许新设备登录账号 %1 并读取可恢复的文字？请核对其安全码。\n%2")
                                   .arg(bed.server().account(aliceUid)->publicUid, code));
        }
        if (answer == "yes") {
            QTRY_VERIFY_WITH_TIMEOUT(bed.server().activeKeys(aliceUid).contains(key), 30000);
        } else {
            // A request could still be on its way when the dialog closes, so the client is
            // quiesced before the requests are counted.
            QVERIFY(ClientTestbed::quiesce(*alice));
            QCOMPARE(bed.server().receivedFor("device_approve").size(), approvals);
            QVERIFY(!bed.server().activeKeys(aliceUid).contains(key));
        }
    }
};

QTEST_MAIN(ConfirmPairingTest)
#include "tst_confirmpairing.moc"
