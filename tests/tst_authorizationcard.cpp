// Sign-in approval between two devices of one account: the approval cards on
// both ends, the controller that pops and replaces them, and its inbox.

#include "account/authorizationcard.h"
#include "account/authorizationcontroller.h"
#include "core/chatclient.h"
#include "nearby/loginnearbysession.h"
#include "nearby/nearbyplatform.h"
#include "nearby/verificationlink.h"
#include "support/accountpagewindow.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Exact status texts of a card whose request is confirmed, one for each side. The tests poll for
// them as the sign that the nearby step is over, so a change of wording in the card has to be
// repeated here.
const QString approverDone = QStringLiteral("附近验证已完成，请确认是否批准登录。");
const QString requesterDone = QStringLiteral("附近验证已完成，等待已登录设备批准。");

// A main window of one device, with its approval controller; a device that
// is not signed in may show the sign-in page in it.
struct Device {
    // Declared before the window because members are initialised in declaration order, and the
    // sign-in page variant of the window dereferences the client while it is being built.
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<QMainWindow> window;
    AuthorizationController* controller = nullptr;

    explicit Device(std::unique_ptr<ChatClient> chatClient, bool signInPage = false)
        : client(std::move(chatClient))
        , window(signInPage ? std::make_unique<AccountPageWindow>(*client) : std::make_unique<QMainWindow>())
    {
        // At 900 pixels the window is on the wide side of the step between 599 and 600 that
        // narrowWindowFitsCard() checks, so cards take their wide layout here.
        window->resize(900, 700);
        controller = new AuthorizationController(client.get(), window.get());
        window->show();
    }
    // The window, and with it its child widgets, goes before the client, because the controller
    // and the cards were built with a plain pointer to that client.
    ~Device()
    {
        window.reset();
        client.reset();
    }

    AuthorizationCard* card() const
    {
        // A closed card stays a child of the window until its deferred deletion has run, so the
        // search skips hidden ones. Hiding the main window does not hide an open card, which
        // waitingDeviceRules() depends on.
        const QList<AuthorizationCard*> cards = window->findChildren<AuthorizationCard*>();
        for (AuthorizationCard* shown : cards) {
            if (shown->isVisible())
                return shown;
        }
        return nullptr;
    }
    QString cardStatus() const
    {
        AuthorizationCard* shown = card();
        // Without a card the text is empty rather than a failure, so polling loops can call this
        // while cards come and go.
        return shown ? named<QLabel>(shown, "authorizationStatus")->text() : QString();
    }
    // The nearby session of the shown card, when one runs.
    LoginNearby::Session* nearby() const
    {
        AuthorizationCard* shown = card();
        return shown ? shown->findChild<LoginNearby::Session*>() : nullptr;
    }
    // Stands in for the client's own record of this device's sign-in request.
    void setPendingLogin(const QJsonObject& pending)
    {
        // Writing the field through the probe raises no signal, so the signal that makes the
        // controller look again is emitted by hand. An empty object stands for a request that has
        // ended.
        ChatClientProbe::pendingLogin(*client) = pending;
        emit client->pendingLoginChanged();
    }
};

// The expiry is in seconds since the epoch. With confirmed set, the request looks as if the nearby
// check had already succeeded: an approver's card starts with its decision buttons enabled, and a
// requester's card shows requesterDone.
QJsonObject madeRequest(const QString& id, qint64 expires, bool confirmed = false)
{
    return {{"requestId", id},        {"status", "pending"}, {"expires", expires}, {"confirmed", confirmed},
            {"deviceName", "laptop"}, {"platform", "linux"}, {"uid", "1001"},      {"username", "alice"}};
}

} // namespace

class AuthorizationCardTest : public QObject {
    Q_OBJECT

private:
    // Made anew for each test and shared by the clients within it, so requests left on the server
    // by one test cannot turn up in the lists of the next.
    std::unique_ptr<ClientTestbed> bed;
    QTemporaryDir settings;
    QTemporaryDir helperFolder;

    // What the scripted peripheral helper logged under this prefix.
    QStringList helperLogged(const QString& prefix) const
    {
        QFile log(helperFolder.filePath("peripheral.log"));
        QStringList found;
        // A log that does not exist yet gives an empty list, so callers can poll for an entry
        // while the helper is still starting.
        if (!log.open(QIODevice::ReadOnly))
            return found;
        for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts)) {
            // The prefix is cut off: asking for "CODE " turns a line "CODE 12" into "12".
            if (line.startsWith(prefix))
                found << line.mid(prefix.size());
        }
        return found;
    }

    // A fresh profile asks to sign in to alice's account and waits.
    std::unique_ptr<Device> waitingDevice(bool signInPage = false)
    {
        auto device = std::make_unique<Device>(bed->newClient(), signInPage);
        // The spy is in place before login() so that the signal cannot be missed. A profile
        // unknown to the account is not signed in by the password alone; it ends up with a request
        // that another device has to approve.
        QSignalSpy requested(device->client.get(), &ChatClient::deviceRequested);
        device->client->login("alice", ClientTestbed::password);
        // On timeout the caller gets a null pointer and must check it before use, since a helper
        // that returns a value cannot fail the test with QVERIFY.
        if (!QTest::qWaitFor([&] { return requested.size() == 1; }, 30000))
            return nullptr;
        return device;
    }

    // Waits until the signed-in device lists this many live requests.
    static bool listed(Device& device, int count)
    {
        // Expired entries do not count. The number is taken before the refresh is asked for, so a
        // new answer from the server is seen in a later round of the poll at the earliest.
        return QTest::qWaitFor([&] {
            int live = 0;
            for (const QJsonValue& entry : device.client->pendingLoginRequests())
                live += isLiveRequest(entry.toObject()) ? 1 : 0;
            if (live != count)
                device.client->refreshLoginRequests();
            return live == count;
        }, 30000);
    }

    // Carries the offer from the approver's card to the requester's through copy and paste.
    static bool pasteOffer(Device& approver, Device& requester)
    {
        // The QTRY macros leave the function with a bare return, which does not fit a bool result,
        // hence qWaitFor. The button is waited for because the approver can share nothing until
        // its offer is there.
        if (!QTest::qWaitFor([&] {
                return approver.card() && named<QPushButton>(approver.card(), "alternative")->isEnabled();
            }, 30000))
            return false;
        // Emptied first, so that an offer copied by an earlier test cannot pass for the one this
        // dialog copies.
        QGuiApplication::clipboard()->clear();
        {
            // The click further down returns only after the dialog has closed, so the answer must
            // be queued before it. The inner block ends this helper before a second one is set up
            // for the requester's dialog.
            ModalAnswers answers;
            answers.then([](QWidget* dialog) {
                clickButton(dialog, "复制链接");
                static_cast<QDialog*>(dialog)->reject();
            });
            named<QPushButton>(approver.card(), "alternative")->click();
            if (answers.answered != 1 || answers.unexpected != 0)
                return false;
        }
        const QString offer = QGuiApplication::clipboard()->text();
        // The prefix check also catches an empty clipboard, which is what remains when the copy
        // button did nothing.
        if (!offer.startsWith("velmor://device-pair/offer?") || !requester.card())
            return false;
        ModalAnswers answers;
        answers.then([offer](QWidget* dialog) {
            named<QLineEdit>(dialog, "pairingInput")->setText(offer);
            clickButton(dialog, "确定");
        });
        named<QPushButton>(requester.card(), "alternative")->click();
        // True means that the link was typed in and accepted by the dialog, not that the check
        // succeeded. The result reaches the cards later, and callers wait for their status texts.
        return answers.answered == 1 && answers.unexpected == 0;
    }

private slots:
    void initTestCase()
    {
        // Runs once, before init() builds the first testbed, so the redirected settings are in
        // place before any client exists.
        isolateSettings(settings.path());
        QVERIFY(helperFolder.isValid());
    }

    void init()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
    }

    void cleanup()
    {
        // Runs after failed tests too. The devices are locals of the test functions and are
        // already gone, so the server goes after its clients. The two platform switches are global
        // and would otherwise leak from approvalOverBluetooth() into later tests.
        bed.reset();
        NearbyPlatform::setInteractivePlatformCheck({});
        NearbyPlatform::setBluetoothDiscoveryHeld(false);
    }

    void approvalEndToEnd()
    {
        Device approver(bed->registeredClient("alice"));
        QVERIFY(approver.client);
        auto requester = waitingDevice();
        QVERIFY(requester);

        QTRY_VERIFY_WITH_TIMEOUT(requester->card(), 30000);
        QCOMPARE(named<QLabel>(requester->card(), "heading")->text(), QString("等待登录授权"));
        // Both roles use the same card class; the requester's card has the approve button as well
        // but keeps it hidden, as a device may not approve itself.
        QVERIFY(!named<QPushButton>(requester->card(), "approve")->isVisible());
        QVERIFY(listed(approver, 1));
        QTRY_VERIFY_WITH_TIMEOUT(approver.card(), 30000);
        QCOMPARE(approver.card()->requestId(), requester->card()->requestId());
        QCOMPARE(named<QLabel>(approver.card(), "heading")->text(), QString("允许这台设备登录？"));
        // Both cards name the account as the window header does.
        const QString account = "alice · " + bed->server().account(ChatClientProbe::uid(*approver.client))->publicUid;
        QCOMPARE(named<QLabel>(approver.card(), "account")->text(), account);
        QCOMPARE(named<QLabel>(requester->card(), "account")->text(), account);
        // The device names the platform it runs on.
        const QString deviceName = named<QLabel>(approver.card(), "deviceName")->text();
        QVERIFY2(deviceName.endsWith(" · " + thisPlatformLabel), qPrintable(deviceName));
        // Approval is locked until the nearby check is confirmed. The same button is checked again
        // after the offer has been pasted, and only then may it be enabled.
        QVERIFY(!named<QPushButton>(approver.card(), "approve")->isEnabled());

        QVERIFY(pasteOffer(approver, *requester));
        QTRY_COMPARE_WITH_TIMEOUT(requester->cardStatus(), requesterDone, 30000);
        // The requester's card changes first, because it handed in the proof. The approver learns
        // of it through the request list, so each round without the final text asks for that list
        // again.
        const bool done = QTest::qWaitFor([&] {
            if (approver.cardStatus() != approverDone)
                approver.client->refreshLoginRequests();
            return approver.cardStatus() == approverDone;
        }, 30000);
        QVERIFY(done);
        QVERIFY(named<QPushButton>(approver.card(), "approve")->isEnabled());
        QVERIFY(!named<QPushButton>(approver.card(), "alternative")->isEnabled());
        QVERIFY(saveScreenshot(approver.card(), "approval-card-approver.png"));
        QVERIFY(saveScreenshot(requester->card(), "approval-card-requester.png"));

        QTest::mouseClick(named<QPushButton>(approver.card(), "approve"), Qt::LeftButton);
        // A user id appears once the sign-in is complete, which makes it the proof that the
        // approval reached the requester and was used there.
        QTRY_VERIFY_WITH_TIMEOUT(!requester->client->userId().isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!requester->card(), 30000);
        QCOMPARE(requester->window->statusBar()->currentMessage(), QString("登录已批准。"));
    }

    void denyAndCancel_data()
    {
        QTest::addColumn<bool>("deny");
        QTest::newRow("approver denies") << true;
        QTest::newRow("requester cancels") << false;
    }

    void denyAndCancel()
    {
        QFETCH(bool, deny);
        Device approver(bed->registeredClient("alice"));
        QVERIFY(approver.client);
        // This requester gets the sign-in page in its window, because the test also reads the
        // page's own status label behind the card.
        auto requester = waitingDevice(true);
        QVERIFY(requester);
        QTRY_VERIFY_WITH_TIMEOUT(requester->card(), 30000);
        QVERIFY(listed(approver, 1));
        QTRY_VERIFY_WITH_TIMEOUT(approver.card(), 30000);

        // The same "deny" button serves both roles: on the approver it rejects the request, on the
        // requester it withdraws it. The label tells the user which one applies.
        Device& deciding = deny ? approver : *requester;
        // Kept for the checks directly around the click only. The card goes away when the request
        // ends, so the later checks ask card() again instead of using this pointer.
        AuthorizationCard* card = deciding.card();
        QCOMPARE(named<QPushButton>(card, "deny")->text(), QString(deny ? "拒绝登录" : "取消申请"));
        QTest::mouseClick(named<QPushButton>(card, "deny"), Qt::LeftButton);
        // Locked until the request ends or a failure arrives.
        QVERIFY(!named<QPushButton>(card, "deny")->isEnabled());
        QVERIFY(!named<QPushButton>(card, "approve")->isEnabled());

        const QString message = deny ? "登录申请已被拒绝。" : "登录申请已取消。";
        QTRY_COMPARE_WITH_TIMEOUT(requester->window->statusBar()->currentMessage(), message, 30000);
        // The sign-in page behind the card tells the same.
        QCOMPARE(named<QLabel>(requester->window.get(), "authStatus")->text(), message);
        QTRY_VERIFY_WITH_TIMEOUT(!requester->card(), 30000);
        // The signed-in device no longer lists the request, so its card closes too.
        QTRY_VERIFY_WITH_TIMEOUT(!approver.card(), 30000);
        // Each role has its own server message, and exactly one may arrive: one device_reject and
        // no pair_cancel for a denial, the reverse for a cancellation.
        QCOMPARE(bed->server().receivedFor("pair_cancel").size(), deny ? 0 : 1);
        QCOMPARE(bed->server().receivedFor("device_reject").size(), deny ? 1 : 0);
    }

    void failureUnlocksDecision()
    {
        auto client = bed->newClient();
        QMainWindow window;
        // The request is already confirmed, so both buttons start enabled and the test can see
        // them lock on the click and unlock on the failure.
        AuthorizationCard card(client.get(), &window, AuthorizationCard::Approver,
                               madeRequest("r1", QDateTime::currentSecsSinceEpoch() + 600, true));
        // The card lives on the stack. Deleting itself on close would free memory that it does not
        // own.
        card.setAttribute(Qt::WA_DeleteOnClose, false);
        card.show();
        auto* approve = named<QPushButton>(&card, "approve");
        auto* deny = named<QPushButton>(&card, "deny");
        QVERIFY(approve->isEnabled());
        approve->click();
        QVERIFY(!approve->isEnabled());
        QVERIFY(!deny->isEnabled());
        // Emitted by hand in place of a real network error. The card has to show the text and free
        // both buttons, or the user could not try again.
        emit client->failed("网络不可用");
        QCOMPARE(named<QLabel>(&card, "authorizationStatus")->text(), QString("网络不可用"));
        QVERIFY(approve->isEnabled());
        QVERIFY(deny->isEnabled());
    }

    void expiryClosesCard()
    {
        auto client = bed->newClient();
        QMainWindow window;
        window.show();
        // Two seconds leave the request live while the card is built and shown, yet keep the wait
        // for its end short.
        const qint64 expires = QDateTime::currentSecsSinceEpoch() + 2;
        // The pointer turns null when the card deletes itself, and the last check of the test
        // observes just that.
        QPointer<AuthorizationCard> card =
            new AuthorizationCard(client.get(), &window, AuthorizationCard::Requester, madeRequest("r9", expires));
        card->show();
        QString lastExpiry;
        QStringList closed;
        // The label has to be read inside the slot: the signal comes while the card still exists,
        // and afterwards the text would be gone with it.
        connect(card, &AuthorizationCard::userClosed, this, [&](const QString& id) {
            closed.append(id);
            lastExpiry = named<QLabel>(card.data(), "expires")->text();
        });
        // Comparing the whole list also proves that the signal came once and with the right id,
        // not merely that it came.
        QTRY_COMPARE_WITH_TIMEOUT(closed, QStringList{"r9"}, 30000);
        const QString time = QDateTime::fromSecsSinceEpoch(expires).toString("HH:mm:ss");
        // The last text a user could see must show a remainder of zero, not a negative one and not
        // one second left over.
        QCOMPARE(lastExpiry, time + "（剩余 0 分 0 秒）");
        QTRY_VERIFY_WITH_TIMEOUT(!card, 30000);
    }

    void cardTextRows_data()
    {
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("account");
        // Blanks around the name are trimmed, and the platform id is turned into its display
        // label: "  work pc " with "windows" becomes "work pc · Windows".
        QTest::newRow("name with blanks") << "  work pc " << "windows" << "alice" << "work pc · Windows"
                                          << "alice · 1001";
        // A name that only repeats the platform is not followed by the label again, so no "windows
        // · Windows" appears. An empty user name leaves the uid alone, without a separator.
        QTest::newRow("name is the platform") << "windows" << "windows" << "" << "windows" << "1001";
        // "Linux" with a capital is not a known platform id, so with no name either the card falls
        // back to the generic text. The user name equals the uid here and is shown once.
        QTest::newRow("no name, unknown platform") << "" << "Linux" << "1001" << "新设备" << "1001";
        QTest::newRow("no name, known platform") << " " << "macos" << "alice" << "macOS" << "alice · 1001";
    }

    void cardTextRows()
    {
        QFETCH(QString, deviceName);
        QFETCH(QString, platform);
        QFETCH(QString, username);
        QFETCH(QString, device);
        QFETCH(QString, account);
        auto client = bed->newClient();
        QJsonObject request = madeRequest("r2", QDateTime::currentSecsSinceEpoch() + 600);
        request["deviceName"] = deviceName;
        request["platform"] = platform;
        request["username"] = username;
        // Neither a window nor show() is needed, as the labels are filled in by the constructor.
        AuthorizationCard card(client.get(), nullptr, AuthorizationCard::Approver, request);
        QCOMPARE(named<QLabel>(&card, "deviceName")->text(), device);
        QCOMPARE(named<QLabel>(&card, "account")->text(), account);
    }

    void controllerRules()
    {
        Device approver(bed->registeredClient("alice"));
        QVERIFY(approver.client);
        // Hidden: the requests arrive, but no card pops up.
        approver.window->hide();
        auto first = waitingDevice();
        QVERIFY(first);
        auto second = waitingDevice();
        QVERIFY(second);
        QVERIFY(listed(approver, 2));
        // Called directly so that the check below follows a real chance to pop a card, instead of
        // passing because nothing had happened yet.
        approver.controller->refresh();
        QVERIFY(!approver.card());
        const QString firstId = first->client->pendingLogin().value("requestId").toString();
        const QString secondId = second->client->pendingLogin().value("requestId").toString();

        // An open inbox with two requests pops no cards.
        approver.window->show();
        approver.controller->showInbox();
        auto* inbox = named<QDialog>(approver.window.get(), "loginRequestInbox");
        QVERIFY(inbox && inbox->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(named<QListWidget>(inbox, "pendingLoginList")->count(), 2, 30000);
        const QString firstName = approver.client->pendingLoginRequests().first().toObject().value("deviceName").toString();
        QVERIFY(!firstName.isEmpty());
        // Both ask from this computer under one name: the start of each device's safety code tells them apart.
        const QString uid = ChatClientProbe::uid(*approver.client);
        QStringList rows;
        QStringList expected;
        for (const QJsonValue& entry : approver.client->pendingLoginRequests()) {
            // The code depends on the server endpoint, the account and the key of the requesting
            // device. The first two are the same for both rows, so the key alone makes the codes
            // differ.
            const QString code = safetyCode(approver.client->endpoint(), uid, entry.toObject().value("key").toString());
            expected << firstName + " · " + thisPlatformLabel + " · 安全码 " + code.left(4) + " · "
                            + bed->server().account(uid)->publicUid;
            // The number of rows collected so far is the index of the current one: 0 in the first
            // pass, 1 in the second. The list must therefore keep the order of the client's
            // requests.
            rows << named<QListWidget>(inbox, "pendingLoginList")->item(int(rows.size()))->text();
        }
        QCOMPARE(rows, expected);
        QVERIFY(rows.at(0) != rows.at(1));
        approver.controller->refresh();
        QVERIFY(!approver.card());
        QVERIFY(saveScreenshot(inbox, "login-request-inbox.png"));

        // A click on a row shows that request.
        auto* list = named<QListWidget>(inbox, "pendingLoginList");
        QListWidgetItem* row = list->item(1);
        // Item views take mouse events on their viewport, and visualItemRect() is given in
        // viewport coordinates, so the click has to be sent there and not to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
        QVERIFY(approver.card());
        QCOMPARE(approver.card()->requestId(), secondId);
        QTRY_VERIFY(!named<QDialog>(approver.window.get(), "loginRequestInbox"));

        // Closing it shows the other one, and closing that leaves none.
        QTest::mouseClick(named<QPushButton>(approver.card(), "dismiss"), Qt::LeftButton);
        // The dismissal alone moves the controller on to the next live request that has not been
        // dismissed; no refresh is called here.
        QTRY_VERIFY_WITH_TIMEOUT(approver.card() && approver.card()->requestId() == firstId, 30000);
        QTest::mouseClick(named<QPushButton>(approver.card(), "dismiss"), Qt::LeftButton);
        approver.controller->refresh();
        QVERIFY(!approver.card());

        // An explicit request overrides the dismissal.
        QVERIFY(approver.controller->showRequest(firstId));
        QCOMPARE(approver.card()->requestId(), firstId);
        // An id that is not among the pending requests is answered with false, so a caller can
        // tell that nothing was opened.
        QVERIFY(!approver.controller->showRequest("unknown"));

        // With one live request left, the inbox shows its card directly.
        second->client->cancelPendingLogin();
        QVERIFY(listed(approver, 1));
        QTest::mouseClick(named<QPushButton>(approver.card(), "dismiss"), Qt::LeftButton);
        approver.controller->refresh();
        QVERIFY(!approver.card());
        // The remaining request was dismissed just before, and refresh() left it alone. Opening
        // the inbox is an explicit wish, so it shows the card regardless of that.
        approver.controller->showInbox();
        QVERIFY(approver.card());
        QCOMPARE(approver.card()->requestId(), firstId);
        QVERIFY(!named<QDialog>(approver.window.get(), "loginRequestInbox"));
    }

    // The rules for a device that waits for its own sign-in.
    void waitingDeviceRules()
    {
        Device device(bed->newClient());
        const qint64 later = QDateTime::currentSecsSinceEpoch() + 600;
        // No server is involved in this test: the client's record is set by hand, and the
        // controller reacts within the emitted signal, so the checks need no waiting.
        device.setPendingLogin(madeRequest("r1", later));
        QVERIFY(device.card());
        QCOMPARE(device.card()->requestId(), QString("r1"));

        // A dismissed request stays away while it is listed ...
        QTest::mouseClick(named<QPushButton>(device.card(), "dismiss"), Qt::LeftButton);
        device.controller->refresh();
        QVERIFY(!device.card());
        // ... and comes back once it was gone and is listed again.
        device.setPendingLogin({});
        device.setPendingLogin(madeRequest("r1", later));
        QVERIFY(device.card());
        QCOMPARE(device.card()->requestId(), QString("r1"));

        // A hidden window still updates the open card, but pops no new one.
        device.window->hide();
        device.setPendingLogin(madeRequest("r1", later, true));
        QVERIFY(device.card());
        QCOMPARE(device.cardStatus(), requesterDone);
        // A different id ends the card of r1, and with the window hidden r2 gets none, so no card
        // is left until the window is back and refresh() runs.
        device.setPendingLogin(madeRequest("r2", later));
        QVERIFY(!device.card());
        device.window->show();
        device.controller->refresh();
        QVERIFY(device.card());
        QCOMPARE(device.card()->requestId(), QString("r2"));
    }

    // The whole exchange with the offer carried over Bluetooth by the peripheral helper,
    // while the application leaves and comes back on the way.
    void approvalOverBluetooth()
    {
        // Set before either device exists, since nearby sessions start along with the cards.
        // cleanup() takes it back.
        NearbyPlatform::setBluetoothDiscoveryHeld(true);
        Device approver(bed->registeredClient("alice"));
        QVERIFY(approver.client);
        // Each signal carries the request id and the offer link. The spy starts before the
        // requester signs in, because the offer is produced on its own once the card is up.
        QSignalSpy offers(approver.client.get(), &ChatClient::pairingTransferReady);
        auto requester = waitingDevice();
        QVERIFY(requester);
        QTRY_VERIFY_WITH_TIMEOUT(requester->card(), 30000);
        const QString requestId = requester->card()->requestId();
        QVERIFY(listed(approver, 1));
        QTRY_VERIFY_WITH_TIMEOUT(approver.card(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(approver.nearby(), 30000);
        QString offer;
        for (const QList<QVariant>& ready : offers) {
            if (ready.first().toString() == requestId)
                offer = ready.at(1).toString();
        }
        QVERIFY(offer.startsWith("velmor://device-pair/offer?"));
        QVERIFY(requester->nearby());

        // Leaving the application ends both sessions; an offer arriving meanwhile starts none.
        emit qApp->applicationStateChanged(Qt::ApplicationHidden);
        QTRY_VERIFY_WITH_TIMEOUT(!approver.nearby() && !requester->nearby(), 30000);
        emit approver.client->pairingTransferReady(requestId, offer);
        QVERIFY(!approver.nearby());

        // Back again, with a radio: the new device advertises through the helper, whose
        // central side carries the offer.
        QFile::remove(helperFolder.filePath("peripheral.log"));
        // The three variables must be set before the application turns active again: that step
        // starts the helper, and a process sees the environment it was started with.
        qputenv("VELMOR_FAKE_PERIPHERAL_SCRIPT", "central");
        qputenv("VELMOR_FAKE_PERIPHERAL_LINK", offer.toUtf8());
        qputenv("VELMOR_FAKE_PERIPHERAL_LOG", helperFolder.filePath("peripheral.log").toUtf8());
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        // Checked without waiting, since both sessions have to be restarted within the signal
        // itself.
        QVERIFY(approver.nearby());
        QVERIFY(requester->nearby());
        auto* confirm = requester->card()->findChild<QPushButton*>("bleConfirm");
        QVERIFY(confirm);
        QTRY_VERIFY_WITH_TIMEOUT(confirm->isVisible() && confirm->isEnabled(), 30000);
        // The helper logs a code once its side of the exchange has one. Clicking after that makes
        // sure both ends had a code before the user confirms it.
        QTRY_COMPARE_WITH_TIMEOUT(helperLogged("CODE ").size(), 1, 30000);
        QTest::mouseClick(confirm, Qt::LeftButton);

        QTRY_COMPARE_WITH_TIMEOUT(requester->cardStatus(), requesterDone, 30000);
        // Once the proof has been handed in, the requester has no more use for its session and
        // must have ended it.
        QVERIFY(!requester->nearby());
        const bool done = QTest::qWaitFor([&] {
            if (approver.cardStatus() != approverDone)
                approver.client->refreshLoginRequests();
            return approver.cardStatus() == approverDone;
        }, 30000);
        QVERIFY(done);
        QTest::mouseClick(named<QPushButton>(approver.card(), "approve"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!requester->client->userId().isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!requester->card(), 30000);
    }

    // A card that closes takes the dialogs it opened with it: the waiting device's code input,
    // the approver's shared offer.
    void closingCardClosesItsDialogs_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("title");
        QTest::newRow("code input") << int(AuthorizationCard::Requester) << "扫描已登录设备的授权码";
        QTest::newRow("shared offer") << int(AuthorizationCard::Approver) << "让新设备扫描";
    }

    void closingCardClosesItsDialogs()
    {
        QFETCH(int, mode);
        QFETCH(QString, title);
        Device device(bed->newClient());
        QPointer<AuthorizationCard> card = new AuthorizationCard(
            device.client.get(), device.window.get(), mode,
            madeRequest("r1", QDateTime::currentSecsSinceEpoch() + 600));
        card->show();
        // The approver's button has something to share only once an offer is set. The link can be
        // this short because the test displays it and never redeems it.
        if (mode == AuthorizationCard::Approver)
            card->setOffer("velmor://device-pair/offer?v=2");
        bool ran = false;
        bool closedWithCard = false;
        // Prepared before the click, because the click does not return until the dialog has
        // finished; the checks below it therefore already see what the step recorded.
        auto step = onDialog(title, [&](QDialog* dialog) {
            ran = true;
            card->close();
            closedWithCard = !dialog->isVisible();
            // Left open, it would outlive its card, which goes as soon as this turn of events ends.
            if (!closedWithCard)
                dialog->reject();
        });
        named<QPushButton>(card, "alternative")->click();
        // Without this a dialog with another title, for which the step never ran, would be
        // reported misleadingly as one that stayed open.
        QVERIFY(ran);
        QVERIFY2(closedWithCard, "the dialog stayed open after its card closed");
        QTRY_VERIFY(card.isNull());
    }

    // A proof read by the nearby session reaches the client only while the card waits for it:
    // not once suspended or expired, and never on the approving side.
    void nearbyProofNeedsAWaitingCard_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("taken");
        QTest::newRow("waiting") << "waiting" << true;
        QTest::newRow("suspended") << "suspended" << false;
        QTest::newRow("expired") << "expired" << false;
        QTest::newRow("approving") << "approving" << false;
    }

    void nearbyProofNeedsAWaitingCard()
    {
        QFETCH(QString, state);
        QFETCH(bool, taken);
        Device device(bed->newClient());
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // One second ahead, not in the past, so that the card still opens on a live request and
        // starts its session before the time runs out.
        const qint64 expires = state == "expired" ? now + 1 : now + 600;
        const bool approving = state == "approving";
        auto* card = new AuthorizationCard(device.client.get(), device.window.get(),
                                           approving ? AuthorizationCard::Approver : AuthorizationCard::Requester,
                                           madeRequest("r1", expires));
        card->show();
        // The approver's session starts from the offer it has to share, the requester's from an
        // explicit start; both roles need one here to emit the proof from.
        if (approving)
            card->setOffer("velmor://device-pair/offer?v=2");
        else
            card->startNearby();
        QPointer<LoginNearby::Session> session = card->findChild<LoginNearby::Session*>();
        QVERIFY(session);
        // No event loop runs between this call and the emit below, so this plays a proof that was
        // already on its way when the card was suspended.
        if (state == "suspended")
            card->setNearbySuspended(true);
        if (state == "expired") {
            // The card's own tick would close it once the time is up; with the tick held, the proof
            // meets a card that is still open on an expired request.
            const QList<QTimer*> ticks = card->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
            // Restricted to direct children, so that timers deeper inside, such as a session's,
            // are not mistaken for the tick. A second timer in the card fails here instead of
            // letting the wrong one be stopped.
            QCOMPARE(ticks.size(), 1);
            ticks.first()->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!isLiveRequest(madeRequest("r1", expires)), 5000);
            QVERIFY2(session, "the card closed before the proof came");
        }
        // Created after the expiry wait, so that it counts failures caused by the proof alone.
        QSignalSpy failed(device.client.get(), &ChatClient::failed);
        emit session->received("velmor://device-pair/offer?v=2");
        // The client refuses this proof out loud: a refusal shows that it got there.
        QCOMPARE(failed.size(), taken ? 1 : 0);
    }

    void narrowWindowFitsCard_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QSize>("expected");
        // In a narrow window the card takes the window's size up to 520 by 760: 599 by 900 gives
        // 520 by 760, while 400 by 500 is filled completely. From a width of 600 on, the wide
        // layout of 470 by 560 is expected.
        QTest::newRow("narrow") << 599 << 900 << QSize(520, 760);
        QTest::newRow("narrow and short") << 400 << 500 << QSize(400, 500);
        QTest::newRow("wide") << 600 << 900 << QSize(470, 560);
    }

    void narrowWindowFitsCard()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QSize, expected);
        auto client = bed->newClient();
        QMainWindow window;
        window.resize(width, height);
        window.show();
        // Declared after the window and so destroyed before it, which matters because the
        // controller was built with a pointer to that window.
        AuthorizationController controller(client.get(), &window);
        controller.showCard(madeRequest("r3", QDateTime::currentSecsSinceEpoch() + 600), AuthorizationCard::Approver);
        auto* card = window.findChild<AuthorizationCard*>();
        QVERIFY(card);
        QCOMPARE(card->size(), expected);
    }
};

QTEST_MAIN(AuthorizationCardTest)
#include "tst_authorizationcard.moc"
