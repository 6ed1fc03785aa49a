// Trusting a contact's new device from an identity obtained through another
// channel: which inputs turn the trust button on, and what trusting releases.

#include "account/opencontactverification.h"
#include "core/chatclient.h"
#include "nearby/verificationlink.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class ContactVerificationTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settings;

private slots:
    void initTestCase() { isolateSettings(settings.path()); }

    void trustReleasesDeferred()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto [alice, bob] = bed.registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        const QString bobUid = ChatClientProbe::uid(*bob);
        const QString bobPublicUid = bed.server().account(bobUid)->publicUid;
        QVERIFY(bobPublicUid != bobUid);
        auto bobSecond = bed.addDevice(*bob, "bob");
        QVERIFY(bobSecond);
        QVERIFY(ClientTestbed::pollOnce(*bobSecond));
        const QString newKey = bobSecond->devicePublicKey();
        QVERIFY(bobSecond->sendText(ChatClientProbe::uid(*alice), "from bob's new device"));
        QVERIFY(QTest::qWaitFor([&] {
            if (ChatClientProbe::store(*alice).value("deferred").toArray().isEmpty())
                ClientTestbed::pollOnce(*alice);
            return !ChatClientProbe::store(*alice).value("deferred").toArray().isEmpty();
        }, 30000));

        const QString origin = alice->endpoint();
        const QString code = safetyCode(origin, bobUid, newKey);
        const QList<QPair<QString, bool>> inputs{
            {verificationLink(origin, bobUid, newKey), true},
            {newKey, true},
            {code.toLower(), true},
            {code.toLower().remove(' '), true},
            {code.toLower().replace(' ', '-'), true},
            {bob->devicePublicKey(), false},
            {safetyCode(origin, bobUid, bob->devicePublicKey()), false},
            {QString(), false},
        };

        QWidget parent;
        parent.show();
        QStringList seen;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            auto* list = dialog->findChild<QListWidget*>();
            auto* candidate = named<QLineEdit>(dialog, "contactCandidateKey");
            auto* expected = named<QLineEdit>(dialog, "expectedContactKey");
            auto* trust = named<QPushButton>(dialog, "trustContactKey");
            // Bob's two devices: each row names Bob as the window header names accounts, and
            // the start of its own safety code tells the two apart.
            QStringList bobRows;
            QStringList expectedRows;
            for (int row = 0; row < list->count(); ++row) {
                const QJsonObject shown = list->item(row)->data(Qt::UserRole).toJsonObject();
                if (shown.value("uid").toString() != bobUid)
                    continue;
                bobRows << list->item(row)->text();
                expectedRows << "bob · " + bobPublicUid + " · 安全码 "
                                    + safetyCode(origin, bobUid, shown.value("key").toString()).left(4);
            }
            if (bobRows != expectedRows || bobRows.size() != 2 || bobRows.at(0) == bobRows.at(1))
                seen.append("rows " + bobRows.join(" | "));
            // Choose Bob's new device.
            for (int row = 0; row < list->count(); ++row) {
                if (list->item(row)->data(Qt::UserRole).toJsonObject().value("key").toString() == newKey)
                    list->setCurrentRow(row);
            }
            if (candidate->text() != newKey) {
                seen.append("no row for the new device");
                return;
            }
            for (const auto& [input, enabled] : inputs) {
                expected->clear();
                QTest::keyClicks(expected, input);
                if (trust->isEnabled() != enabled)
                    seen.append(input);
            }
            expected->setText(newKey);
            QTest::mouseClick(trust, Qt::LeftButton);
            const bool verified = QTest::qWaitFor([&] {
                return dialog->findChild<QListWidget*>()->currentItem()->data(Qt::UserRole).toJsonObject().value("verified").toBool();
            }, 30000);
            if (!verified)
                seen.append("not verified");
            // The same row stays selected, now verified: no more trusting.
            if (candidate->text() != newKey)
                seen.append("selection lost");
            expected->setText(newKey);
            if (trust->isEnabled())
                seen.append("verified row trustable");
            saveScreenshot(dialog, "contact-verification.png");
            static_cast<QDialog*>(dialog)->reject();
        });
        openContactVerification(alice.get(), &parent);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(seen, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(storedRows(*alice), "from bob's new device").isEmpty(), 30000);
        QVERIFY(ChatClientProbe::store(*alice).value("deferred").toArray().isEmpty());
    }

    // Opened for one contact, the dialog starts on that contact's new device, whatever its place.
    void opensOnTheContactAsked()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto [alice, bob] = bed.registeredFriends("alice", "bob");
        auto carol = bed.registeredClient("carol");
        QVERIFY(alice && bob && carol);
        QVERIFY(bed.makeFriends(*alice, *carol));
        auto bobSecond = bed.addDevice(*bob, "bob");
        auto carolSecond = bed.addDevice(*carol, "carol");
        QVERIFY(bobSecond && carolSecond);
        QVERIFY(QTest::qWaitFor([&] {
            ClientTestbed::pollOnce(*alice);
            return alice->contactDeviceKeys().size() == 2;
        }, 30000));
        const QString firstKey = alice->contactDeviceKeys().first().toObject().value("key").toString();

        const QList<std::pair<QString, QString>> cases{{QString(), firstKey},
                                                       {bob->userId(), bobSecond->devicePublicKey()},
                                                       {carol->userId(), carolSecond->devicePublicKey()}};
        for (const auto& [contact, key] : cases) {
            QWidget parent;
            parent.show();
            QString chosen;
            ModalAnswers answers;
            answers.then([&](QWidget* dialog) {
                chosen = named<QLineEdit>(dialog, "contactCandidateKey")->text();
                static_cast<QDialog*>(dialog)->reject();
            });
            openContactVerification(alice.get(), &parent, contact);
            QCOMPARE(answers.answered, 1);
            QCOMPARE(chosen, key);
        }
    }

    // The window that opened the dialog may go while it runs.
    void parentGoesWhileOpen()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        QPointer<QWidget> parent = new QWidget;
        parent->show();
        ModalAnswers answers;
        answers.then([&](QWidget*) { delete parent; });
        openContactVerification(alice.get(), parent);
        QCOMPARE(answers.answered, 1);
        QVERIFY(!parent);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void nothingToReview()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        QWidget parent;
        parent.show();
        QString state;
        bool trustable = true;
        int rows = -1;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            rows = dialog->findChild<QListWidget*>()->count();
            for (QLabel* label : dialog->findChildren<QLabel*>())
                state += label->text();
            trustable = named<QPushButton>(dialog, "trustContactKey")->isEnabled();
            static_cast<QDialog*>(dialog)->reject();
        });
        openContactVerification(alice.get(), &parent);
        QCOMPARE(rows, 0);
        QCOMPARE(state, QString("没有待核对的设备。"));
        QVERIFY(!trustable);
    }
};

QTEST_MAIN(ContactVerificationTest)
#include "tst_contactverification.moc"
