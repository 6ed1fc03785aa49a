/*
 * Checks the login session widget over its two transports, with a scripted NFC source for the tap
 * and a fake peripheral for Bluetooth. The NFC side is driven by emitting signals on the armed
 * source by hand; the Bluetooth side is steered through environment variables and observed through
 * a log file that the tests poll. Results are read from label texts, button visibility, signal
 * spies and the presence of the attempt timer. The switches are process-wide, so init() puts them
 * back before a test, and a test sets its own before it calls start().
 */
#include "core/chatclient.h"
#include "nearby/bluetoothpanel.h"
#include "nearby/linkvalidator.h"
#include "nearby/loginnearbysession.h"
#include "nearby/nearbyplatform.h"
#include "nearby/nfcreader.h"
#include "support/clienttestbed.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNdefMessage>
#include <QNdefNfcUriRecord>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

namespace {

// Well formed but of the wrong kind: a friend link fed in by tag or by Bluetooth must not come out
// of received().
const QString friendLink = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');

// A login offer in the form the validator accepts, expiring at the given time.
QString offerLink(qint64 expires)
{
    // 32 bytes of 0xfb give a base64 text with "+", "/" and "=" in it. Percent-encoding turns them
    // into %2B, %2F and %3D, so the key passes through the query unchanged.
    const QString key = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(QByteArray(32, '\xfb').toBase64())));
    return "velmor://device-pair/offer?v=2&origin=chat.example:8443&uid=123456789012&serverId=" + QString(32, 'b')
           + "&key=" + key + "&requestId=" + QString(64, 'd') + "&offer=" + QString(64, 'e')
           + "&expires=" + QString::number(expires);
}

QString liveOffer()
{
    // The expiry is fixed at the moment of the call. A data table therefore stores one finished
    // string, which the test can later compare with what the peer logged.
    return offerLink(QDateTime::currentSecsSinceEpoch() + 3600);
}

// Takes the place of the NFC hardware. It accepts detection and reading but produces nothing by
// itself: a test emits targetFound and ndefMessageRead on it when it wants a tag to appear.
class ScriptedNfc : public NearbyPlatform::NfcSource {
public:
    using NfcSource::NfcSource;
    // Static because the session gets its source through the factory; the test has no instance to
    // configure beforehand.
    static inline bool supported = false;
    // The source that started detection last. QPointer turns null when that source is destroyed,
    // so a test can check it before emitting on it.
    static inline QPointer<ScriptedNfc> armed;

    bool supportsNdef() const override { return supported; }
    bool startDetection() override
    {
        armed = this;
        return true;
    }
    // Reports that the read has begun; the message follows when the test emits ndefMessageRead.
    bool readNdef(QObject*) override { return true; }
};

// The visible texts serve as the observable state of the session, so they must match the widgets'
// wording exactly.
const QString offscreenText = QString::fromUtf8("此环境没有交互式无线设备，可使用二维码。");
const QString bluetoothText = QString::fromUtf8("正在使用蓝牙验证。请在另一台设备上打开此登录申请。");
const QString tapText = QString::fromUtf8("将两台设备靠近以读取验证信息，或使用蓝牙。");
const QString retryText = QString::fromUtf8("本次读卡未完成。可重试，或继续使用蓝牙。");
const QString formatText = QString::fromUtf8("收到的信息与登录验证格式不符，请重新连接。");
const QString expiredText = QString::fromUtf8("此登录申请已经失效，请重新申请。");
const QString panelInitialText = QString::fromUtf8("请选择查找对方，或让对方查找本机。");
const QString advertisingText = QString::fromUtf8("本机正在广播。请在另一台设备上选择这台电脑，并核对两端的字符。");

// Looks at direct children so that labels nested deeper, such as those of a panel inside the
// widget, are not taken for the session's status. It relies on the status label being the first
// direct label, and first() needs the list to be non-empty.
QLabel* statusOf(LoginNearby::Session& session)
{
    return session.widget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly).first();
}

QLabel* panelStatus(LoginNearby::Session& session)
{
    return session.widget()->findChild<QLabel*>("bleStatus");
}

// Matches the whole text and returns null if no button has it. The strings passed in must follow
// any change of wording in the widget.
QPushButton* buttonWithText(QWidget* widget, const QString& text)
{
    for (QPushButton* button : widget->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Judges by the existence of the timer object, not by isActive(). This holds as long as the
// session destroys the timer together with the attempt.
bool attemptRunning(LoginNearby::Session& session)
{
    return session.widget()->findChild<QTimer*>("attemptTimer") != nullptr;
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    // Without the variable nothing is written, so an ordinary run leaves no pictures behind.
    const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(widget->grab().save(folder + "/" + name));
}

} // namespace

class LoginNearbySessionTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    // Returns what follows the prefix on each matching log line, in order: "CODE " turns the line
    // "CODE 12" into "12". A log that does not exist yet gives an empty list, which lets callers
    // poll before the fake has written.
    QStringList logged(const QString& prefix) const
    {
        QFile log(folder.filePath("peripheral.log"));
        QStringList found;
        if (!log.open(QIODevice::ReadOnly))
            return found;
        for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
            if (line.startsWith(prefix))
                found << line.mid(prefix.size());
        return found;
    }

    void script(const QByteArray& name, const QString& link = QString())
    {
        // The old log goes first, so that counts such as "exactly one CODE line" cover the coming
        // transfer alone.
        QFile::remove(folder.filePath("peripheral.log"));
        qputenv("VELMOR_FAKE_PERIPHERAL_SCRIPT", name);
        qputenv("VELMOR_FAKE_PERIPHERAL_LINK", link.toUtf8());
        qputenv("VELMOR_FAKE_PERIPHERAL_LOG", folder.filePath("peripheral.log").toUtf8());
    }

    // Runs the Bluetooth transfer up to the code and confirms it on this side.
    void confirmCode(LoginNearby::Session& session)
    {
        // A failed check returns from this helper before the click; the test is marked as failed
        // by then, even though the caller carries on.
        auto* confirm = session.widget()->findChild<QPushButton*>("bleConfirm");
        QTRY_VERIFY_WITH_TIMEOUT(confirm->isVisible() && confirm->isEnabled(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(logged("CODE ").size(), 1, 30000);
        // Both ends must present the same code: what the peer logged has to appear in this side's
        // panel.
        QVERIFY(panelStatus(session)->text().contains(logged("CODE ").first()));
        QTest::mouseClick(confirm, Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        // Installed once, since the factory keeps no state. Each source belongs to the parent it
        // is given, so no test deletes one.
        NearbyPlatform::setNfcSourceFactory([](QObject* parent) { return new ScriptedNfc(parent); });
    }

    // Runs before every test function and every data row, undoing static and environment settings
    // that the previous one left.
    void init()
    {
        ScriptedNfc::supported = false;
        // An empty function removes the override. offscreenHasNoRadio depends on this; the other
        // tests install a check that returns true.
        NearbyPlatform::setInteractivePlatformCheck({});
        script("silent");
    }

    void offscreenHasNoRadio()
    {
        QWidget host;
        LoginNearby::Session session(&host, true, "windows", QString());
        QSignalSpy statuses(&session, &LoginNearby::Session::statusChanged);
        session.start();
        QCOMPARE(statusOf(session)->text(), offscreenText);
        // One status and no more: start() gives up at once, without passing through a text about
        // Bluetooth or tapping.
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses.first().first().toString(), offscreenText);
        QCOMPARE(panelStatus(session)->text(), panelInitialText);
        QVERIFY(!attemptRunning(session));
    }

    void expiredOfferIsNotShared()
    {
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        QWidget host;
        // The offer lapsed one second ago and is otherwise in the accepted form, so the expiry
        // alone explains the refusal.
        LoginNearby::Session session(&host, false, "windows", offerLink(QDateTime::currentSecsSinceEpoch() - 1));
        session.start();
        QCOMPARE(statusOf(session)->text(), expiredText);
        QVERIFY(!attemptRunning(session));
        // Started again, it checks again.
        session.start();
        QCOMPARE(statusOf(session)->text(), expiredText);
        QVERIFY(!attemptRunning(session));
    }

    // A tag with a friend link ends the tap with the retry text and leaves Bluetooth advertising;
    // nothing is delivered.
    void foreignTagIsNotDelivered()
    {
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        ScriptedNfc::supported = true;
        QWidget host;
        LoginNearby::Session session(&host, true, "windows", QString());
        // isVisible() is true only when the ancestors are shown too, so the button checks need the
        // host on screen.
        host.show();
        QSignalSpy received(&session, &LoginNearby::Session::received);
        session.start();
        QCOMPARE(statusOf(session)->text(), tapText);
        QVERIFY(buttonWithText(session.widget(), QString::fromUtf8("改用蓝牙"))->isVisible());
        QVERIFY(!buttonWithText(session.widget(), QString::fromUtf8("再次读取附近手机"))->isVisible());
        // Bluetooth runs beside the tap.
        QTRY_COMPARE_WITH_TIMEOUT(panelStatus(session)->text(), advertisingText, 30000);

        // Proves that start() reached startDetection() and that the source is still alive.
        QVERIFY(ScriptedNfc::armed);
        // Any QObject can play the tag, since its pointer just links the two signals. The source
        // owns it and frees it.
        auto* tag = new QObject(ScriptedNfc::armed);
        emit ScriptedNfc::armed->targetFound(tag);
        QNdefNfcUriRecord record;
        record.setUri(QUrl(friendLink));
        emit ScriptedNfc::armed->ndefMessageRead(tag, QNdefMessage(record));
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(session)->text(), retryText, 30000);
        QVERIFY(received.isEmpty());
        QVERIFY(buttonWithText(session.widget(), QString::fromUtf8("再次读取附近手机"))->isVisible());
        QVERIFY(!buttonWithText(session.widget(), QString::fromUtf8("改用蓝牙"))->isVisible());
        QCOMPARE(panelStatus(session)->text(), advertisingText);
        // The tap gave the reader back.
        QObject other;
        // The reader has one owner at a time, so success here shows that the session released it.
        // While a tap is running the same call returns false, as bluetoothButtonEndsOnlyTheTap
        // checks.
        QVERIFY(startNfc(&other, 0, QString()));
        // Releases the reader again, as its ownership outlives this test's objects unless it is
        // given up.
        stopNfc(&other);
    }

    void bluetoothButtonEndsOnlyTheTap()
    {
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        ScriptedNfc::supported = true;
        QWidget host;
        LoginNearby::Session session(&host, true, "windows", QString());
        host.show();
        session.start();
        QCOMPARE(statusOf(session)->text(), tapText);
        QObject other;
        // The session's tap holds the reader, so a second owner is turned away.
        QVERIFY(!startNfc(&other, 0, QString()));
        QTest::mouseClick(buttonWithText(session.widget(), QString::fromUtf8("改用蓝牙")), Qt::LeftButton);
        QCOMPARE(statusOf(session)->text(), QString::fromUtf8("正在使用蓝牙，请在设备列表中选择另一台设备。"));
        QVERIFY(attemptRunning(session));
        QVERIFY(buttonWithText(session.widget(), QString::fromUtf8("再次读取附近手机"))->isVisible());
        // Scanning again while another owner holds the reader says so; Bluetooth goes on.
        QVERIFY(startNfc(&other, 0, QString()));
        // Now the roles are reversed: the other owner has the reader, and the session must report
        // that without ending its Bluetooth attempt.
        QTest::mouseClick(buttonWithText(session.widget(), QString::fromUtf8("再次读取附近手机")), Qt::LeftButton);
        QCOMPARE(statusOf(session)->text(), QString::fromUtf8("另一项读卡操作正在进行，可以继续使用蓝牙。"));
        QVERIFY(attemptRunning(session));
        stopNfc(&other);
        session.stop();
    }

    void bluetoothOutcomes_data()
    {
        QTest::addColumn<bool>("reader");
        QTest::addColumn<QString>("peerPlatform");
        QTest::addColumn<QString>("sessionLink");
        QTest::addColumn<QString>("peerLink");
        QTest::addColumn<bool>("delivered");
        // The session is the sender here, so it carries the link and the peer has none. In the
        // next row the session reads, and the peer offers a link of the wrong kind.
        QTest::newRow("offer sent to a phone") << false << "android" << liveOffer() << QString() << true;
        QTest::newRow("friend link refused") << true << "windows" << QString() << friendLink << false;
    }

    void bluetoothOutcomes()
    {
        QFETCH(bool, reader);
        QFETCH(QString, peerPlatform);
        QFETCH(QString, sessionLink);
        QFETCH(QString, peerLink);
        QFETCH(bool, delivered);
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        // Has to come before start(), so that the attempt meets a peer that connects and sends
        // peerLink.
        script("central", peerLink);
        QWidget host;
        LoginNearby::Session session(&host, reader, peerPlatform, sessionLink);
        host.show();
        QSignalSpy sent(&session, &LoginNearby::Session::sent);
        QSignalSpy received(&session, &LoginNearby::Session::received);
        QSignalSpy statuses(&session, &LoginNearby::Session::statusChanged);
        session.start();
        QCOMPARE(statusOf(session)->text(), bluetoothText);
        // init() left NFC unsupported, so there is no tap to repeat.
        QVERIFY(!buttonWithText(session.widget(), QString::fromUtf8("再次读取附近手机"))->isVisible());
        confirmCode(session);
        // The attempt that follows a refusal finds a peer that only advertises.
        if (!delivered)
            script("silent");
        if (delivered) {
            QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 30000);
            // The peer must have logged the link exactly once and unchanged.
            QCOMPARE(logged("LINK "), QStringList{sessionLink});
            QVERIFY(!attemptRunning(session));
        } else {
            // Searches the recorded signals, so the refusal is found even if another status had
            // followed it.
            QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(QVariantList{formatText}), 30000);
            QCOMPARE(statusOf(session)->text(), formatText);
            // The attempt starts again in the same role.
            QVERIFY(attemptRunning(session));
            QTRY_COMPARE_WITH_TIMEOUT(panelStatus(session)->text(), advertisingText, 30000);
            QVERIFY(sent.isEmpty());
        }
        // Holds for both rows: the first session only sends, and the second refuses what it gets.
        QVERIFY(received.isEmpty());
    }

    void leavesAndReturnsWithTheApplication_data()
    {
        QTest::addColumn<int>("leaving");
        // Says whether the widget stays shown while the application is away, and with it whether
        // the attempt is expected to resume.
        QTest::addColumn<bool>("visible");
        QTest::newRow("hidden, shown again") << int(Qt::ApplicationHidden) << true;
        QTest::newRow("suspended, widget hidden") << int(Qt::ApplicationSuspended) << false;
    }

    void leavesAndReturnsWithTheApplication()
    {
        QFETCH(int, leaving);
        QFETCH(bool, visible);
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        QWidget host;
        LoginNearby::Session session(&host, true, "windows", QString());
        host.show();
        session.start();
        QVERIFY(attemptRunning(session));
        // Emitting the signal by hand reaches the listeners without changing the real application
        // state. Losing focus alone must leave the attempt running.
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        QVERIFY(attemptRunning(session));
        emit qApp->applicationStateChanged(Qt::ApplicationState(leaving));
        QVERIFY(!attemptRunning(session));
        if (!visible)
            session.widget()->hide();
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        // Coming back restarts the attempt for a shown widget, while a hidden one stays idle.
        QCOMPARE(attemptRunning(session), visible);
        session.stop();
    }

    // Takes a real offer from Alice's client through the Bluetooth transfer to a reading session,
    // and expects the very same text at the end.
    void loginOfferTravelsOverBluetooth()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        auto laptop = bed.newClient();
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        laptop->login("alice", ClientTestbed::password);
        QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 1, 30000);
        const QString requestId = laptop->pendingLogin().value("requestId").toString();
        QVERIFY(!requestId.isEmpty());
        // The macro evaluates the lambda again on each try, so the device list is refreshed until
        // the laptop's request shows up.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                alice->refreshDevices();
                return !alice->pendingLoginRequests().isEmpty();
            }(),
            30000);
        QSignalSpy transfer(alice.get(), &ChatClient::pairingTransferReady);
        alice->prepareLoginOffer(requestId);
        QTRY_COMPARE_WITH_TIMEOUT(transfer.size(), 1, 30000);
        QCOMPARE(transfer.first().first().toString(), requestId);
        const QString offer = transfer.first().at(1).toString();
        QVERIFY(isLoginOfferLink(offer));

        // The approving device plays the central; the waiting laptop reads and advertises.
        NearbyPlatform::setInteractivePlatformCheck([] { return true; });
        script("central", offer);
        QWidget host;
        LoginNearby::Session session(&host, true, "windows", QString());
        (new QVBoxLayout(&host))->addWidget(session.widget());
        host.resize(440, 300);
        host.show();
        QSignalSpy received(&session, &LoginNearby::Session::received);
        session.start();
        auto* confirm = session.widget()->findChild<QPushButton*>("bleConfirm");
        // The code must be on display before the picture is taken; confirmCode() then clicks it
        // away.
        QTRY_VERIFY_WITH_TIMEOUT(confirm->isVisible(), 30000);
        saveScreenshot(&host, "login-nearby-session.png");
        confirmCode(session);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 30000);
        QCOMPARE(received.first().first().toString(), offer);
        QVERIFY(!attemptRunning(session));
    }
};

QTEST_MAIN(LoginNearbySessionTest)
#include "tst_loginnearbysession.moc"
