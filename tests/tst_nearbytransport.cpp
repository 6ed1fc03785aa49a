/*
 * Checks the nearby dialogs and the NFC reading behind them, with a scripted source in place of
 * the hardware. A factory set before the first test hands that source to the reader code; once
 * detection starts, the source becomes the armed one, and tests emit its signals to play a tag.
 * Static switches decide whether it supports, detects and reads, and are reset before each test
 * function and row. The dialogs block in their own event loops, so a test first sets a timer
 * watch, then opens the dialog and lets the watch inspect it.
 */
#include "nearby/bluetoothpanel.h"
#include "nearby/nearbybackend.h"
#include "nearby/nearbyplatform.h"
#include "nearby/nearbytransport.h"
#include "nearby/nfcreader.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QNdefMessage>
#include <QNdefNfcTextRecord>
#include <QNdefNfcUriRecord>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace {

// Has the product scheme and a host, and nothing in it needs encoding, so it comes back from a
// QUrl unchanged and can be compared as plain text.
const QString friendLink = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');

// NFC as a test scripts it: whether it reads, and the targets it reports.
class ScriptedNfc : public NearbyPlatform::NfcSource {
public:
    using NfcSource::NfcSource;
    // The switches are static because the sources are created through the factory during a test;
    // they must be set before the instance they govern exists.
    static inline bool supported = true;
    static inline bool detects = true;
    static inline bool readsAccepted = true;
    // Turns null by itself when the source is destroyed, which tells tap() that there is nothing
    // left to hold a tag to.
    static inline QPointer<ScriptedNfc> armed;

    bool supportsNdef() const override { return supported; }
    bool startDetection() override
    {
        // The latest source to start is the armed one, even when the detects switch makes that
        // start fail.
        armed = this;
        return detects;
    }
    // Answers only whether the read is accepted; the message itself follows as a separate signal
    // from tap().
    bool readNdef(QObject*) override { return readsAccepted; }

    // A tag held to the reader, holding these records.
    static QObject* tap(const QList<QNdefRecord>& records)
    {
        if (!armed)
            return nullptr;
        // Owned by the source, so the tag goes away together with it.
        auto* tag = new QObject(armed);
        emit armed->targetFound(tag);
        // A handler of targetFound may end the reading and destroy the source, so the pointer is
        // checked again before the second signal.
        if (armed)
            emit armed->ndefMessageRead(tag, QNdefMessage(records));
        return tag;
    }
};

QNdefRecord uri(const QString& text)
{
    QNdefNfcUriRecord record;
    record.setUri(QUrl(text));
    return record;
}

QNdefRecord plainText(const QString& text)
{
    QNdefNfcTextRecord record;
    record.setText(text);
    return record;
}

// Runs step on the next modal dialog with this title once it is on screen. The watch is
// returned so that a test can drop it when the dialog was never meant to come.
QPointer<QTimer> onModal(const QString& title, std::function<void(QDialog*)> step)
{
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, step, title] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Other titles are passed over and the watch keeps running, so several watches can wait at
        // once, each for its own dialog.
        if (!dialog || !dialog->isVisible() || dialog->windowTitle() != title)
            return;
        // Stopped before the step, because some steps run the event loop themselves and a further
        // tick would start the step twice.
        timer->stop();
        timer->deleteLater();
        step(dialog);
        // After a passing step the dialog is left alone, since some tests check that it closes by
        // itself. After a failed check the step may have returned before closing it, and the open
        // dialog would block the test.
        if (QTest::currentTestFailed() && dialog->isVisible())
            dialog->reject();
    });
    timer->start();
    // The returned pointer becomes null once the watch has fired and its timer is deleted, so
    // deleting through it later does no harm in either case.
    return timer;
}

// Joins label and value, as in "蓝牙=ble", so comparing one list covers the texts, the stored values
// and their order.
QStringList choices(QDialog* dialog)
{
    auto* box = dialog->findChild<QComboBox*>("nearbyTransport");
    QStringList items;
    for (int index = 0; index < box->count(); ++index)
        items << box->itemText(index) + "=" + box->itemData(index).toString();
    return items;
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    // Pictures are written only when this variable names a folder; otherwise the tests run without
    // touching the disk here.
    const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(widget->grab().save(folder + "/" + name));
}

// The watches find their dialogs by these exact titles; if a window title changes and its constant
// does not, the watch keeps waiting.
const QString nearbyTitle = QString::fromUtf8("附近设备");
const QString nfcTitle = QString::fromUtf8("NFC 碰一碰");
const QString bluetoothTitle = QString::fromUtf8("附近的 Velmor 设备");

} // namespace

class NearbyTransportTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Set once for the whole run, so the readings started below use the scripted source.
        NearbyPlatform::setNfcSourceFactory([](QObject* parent) { return new ScriptedNfc(parent); });
    }

    void init()
    {
        ScriptedNfc::supported = true;
        ScriptedNfc::detects = true;
        ScriptedNfc::readsAccepted = true;
        // Needed again each time because nfcReadingEndsByItself() lowers the limit to 200.
        NearbyPlatform::setNfcReadLimit(60000);
    }

    void oneOwnerAtATime()
    {
        auto first = std::make_unique<QObject>();
        auto second = std::make_unique<QObject>();
        QVERIFY(!startNfc(nullptr, 0, QString()));
        QVERIFY(startNfc(first.get(), 0, QString()));
        // The refused start must leave the first owner's reading intact: the tap that follows
        // still reaches the first owner and not the second.
        QVERIFY(!startNfc(second.get(), 0, QString()));
        ScriptedNfc::tap({uri(friendLink)});
        QCOMPARE(nfcResult(first.get()), friendLink);
        QCOMPARE(nfcResult(second.get()), QString());
        // Stopping on behalf of an object that does not hold the reader has no effect, so the
        // first owner's result survives.
        stopNfc(second.get());
        QCOMPARE(nfcResult(first.get()), friendLink);

        stopNfc(first.get());
        // Stopping also forgets the result, so a former owner reads an empty string again.
        QCOMPARE(nfcResult(first.get()), QString());
        QVERIFY(startNfc(second.get(), 0, QString()));
        QVERIFY(!startNfc(first.get(), 0, QString()));
        // An owner destroyed while holding the reader gives it back.
        second.reset();
        QVERIFY(startNfc(first.get(), 0, QString()));
        // The same owner starting again begins a fresh reading.
        ScriptedNfc::tap({plainText("hello")});
        QCOMPARE(nfcResult(first.get()), QString("invalid"));
        // Starting again needs no stop in between when the owner is the same; the old "invalid" is
        // gone and the result is empty until the next tag.
        QVERIFY(startNfc(first.get(), 0, QString()));
        QCOMPARE(nfcResult(first.get()), QString());
        stopNfc(first.get());
    }

    void readsTheFirstProductLink_data()
    {
        QTest::addColumn<QList<QNdefRecord>>("records");
        QTest::addColumn<QString>("result");
        QTest::newRow("product link") << QList<QNdefRecord>{uri(friendLink)} << friendLink;
        // The first record has another scheme and is passed over, so the search must go on to the
        // second instead of giving up.
        QTest::newRow("second record wins")
            << QList<QNdefRecord>{uri("https://example.com/"), uri(friendLink)} << friendLink;
        QTest::newRow("text record ignored") << QList<QNdefRecord>{plainText(friendLink), uri(friendLink)}
                                             << friendLink;
        // The scheme is right, but "velmor:add" has a path and no host, which is not enough for a
        // product link.
        QTest::newRow("no host") << QList<QNdefRecord>{uri("velmor:add")} << "invalid";
        // Host, port and path would do; the "eve@" part alone makes the link invalid.
        QTest::newRow("user information") << QList<QNdefRecord>{uri("velmor://eve@chat.example:8443/add/x")}
                                          << "invalid";
        QTest::newRow("other schemes only") << QList<QNdefRecord>{uri("https://example.com/")} << "invalid";
        QTest::newRow("empty message") << QList<QNdefRecord>{} << "invalid";
        // The blank comes back as "%20": the result is the encoded form of the URL, not the text
        // put in.
        QTest::newRow("encoded") << QList<QNdefRecord>{uri("velmor://chat.example:8443/add/a b")}
                                 << "velmor://chat.example:8443/add/a%20b";
    }

    void readsTheFirstProductLink()
    {
        QFETCH(QList<QNdefRecord>, records);
        QFETCH(QString, result);
        QObject owner;
        QVERIFY(startNfc(&owner, 0, QString()));
        // An empty result means the reading is still waiting. It ends as a link, as "invalid" for
        // a tag without a usable one, or as "unavailable".
        QCOMPARE(nfcResult(&owner), QString());
        ScriptedNfc::tap(records);
        QCOMPARE(nfcResult(&owner), result);
        // Another tag changes nothing until the reading starts again.
        ScriptedNfc::tap({uri("velmor://other.example:1/add/y")});
        QCOMPARE(nfcResult(&owner), result);
        stopNfc(&owner);
    }

    // A tag's records are read by the nearby module; without it the tag cannot be read.
    void tagWithoutModule()
    {
        setNearbyBackendPath(QDir::temp().filePath("absent/velmornearbyparts"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("unavailable"));
        QObject owner;
        // The start succeeds because the scripted source does not need the module; the lack shows
        // only when a tag's records have to be read.
        QVERIFY(startNfc(&owner, 0, QString()));
        ScriptedNfc::tap({uri(friendLink)});
        // Put back before the comparison, since a failed QCOMPARE returns at once and would leave
        // the later tests without the module.
        setNearbyBackendPath(QString());
        QCOMPARE(nfcResult(&owner), QString("unavailable"));
        stopNfc(&owner);
    }

    void unavailableReadings_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("detects");
        QTest::addColumn<bool>("readsAccepted");
        QTest::addColumn<bool>("targetError");
        // Detection and reading would both work in this row, so mode 1 alone makes the result
        // "unavailable".
        QTest::newRow("writing mode") << 1 << true << true << false;
        QTest::newRow("detection fails") << 0 << false << true << false;
        QTest::newRow("read refused") << 0 << true << false << false;
        QTest::newRow("target error") << 0 << true << true << true;
    }

    void unavailableReadings()
    {
        QFETCH(int, mode);
        QFETCH(bool, detects);
        QFETCH(bool, readsAccepted);
        QFETCH(bool, targetError);
        ScriptedNfc::detects = detects;
        ScriptedNfc::readsAccepted = readsAccepted;
        QObject owner;
        // True in all four rows: owning the reader and being able to read are separate, and the
        // trouble shows up in nfcResult().
        QVERIFY(startNfc(&owner, mode, friendLink));
        // In mode 1 or with failed detection the result is already settled. Otherwise it must
        // still be empty here, until a target turns up.
        if (mode == 0 && detects) {
            QCOMPARE(nfcResult(&owner), QString());
            auto* tag = new QObject(ScriptedNfc::armed);
            emit ScriptedNfc::armed->targetFound(tag);
            // With reads refused, finding the target already ends the reading. Only the "target
            // error" row, where the read is accepted, needs this second signal.
            if (targetError)
                emit ScriptedNfc::armed->targetError(tag);
        }
        QCOMPARE(nfcResult(&owner), QString("unavailable"));
        stopNfc(&owner);
    }

    void supportFollowsThePlatform()
    {
        QCOMPARE(nfcSupport(), 1);
        // Support is asked for on each call and not remembered, so the switch takes effect at
        // once.
        ScriptedNfc::supported = false;
        QCOMPARE(nfcSupport(), 0);
    }

    void offersTheTransports_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("share");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("screenshot");
        const QString nfc = QString::fromUtf8("NFC 碰一碰=nfc");
        const QString ble = QString::fromUtf8("蓝牙=ble");
        QTest::newRow("receiving with NFC") << true << false << QStringList{nfc, ble} << "nearby-transport.png";
        QTest::newRow("receiving without NFC") << false << false << QStringList{ble} << QString();
        // The source supports NFC in this row too, yet sharing offers Bluetooth alone.
        QTest::newRow("sharing") << true << true << QStringList{ble} << QString();
    }

    void offersTheTransports()
    {
        QFETCH(bool, supported);
        QFETCH(bool, share);
        QFETCH(QStringList, items);
        QFETCH(QString, screenshot);
        ScriptedNfc::supported = supported;
        bool seen = false;
        onModal(nearbyTitle, [&](QDialog* dialog) {
            seen = true;
            QCOMPARE(choices(dialog), items);
            auto* box = dialog->findChild<QComboBox*>("nearbyTransport");
            QCOMPARE(box->currentIndex(), 0);
            auto* hint = dialog->findChildren<QLabel*>().first();
            // The hint belongs to the first entry. Where that is Bluetooth, the text also depends
            // on whether the machine running the test has a usable adapter, so both texts are
            // possible.
            QCOMPARE(hint->text(), supported && !share
                                       ? QString::fromUtf8("让两台设备靠近，保持双方的分享或接收界面打开。")
                                       : bluetoothLeAvailable()
                                             ? QString::fromUtf8("在另一台设备打开 Velmor 的附近设备，然后按设备名称连接。")
                                             : QString::fromUtf8("蓝牙可能需要开启或授权。也可以返回使用二维码。"));
            // With two entries, choosing Bluetooth must replace the NFC hint. The first entry is
            // chosen again so that the screenshot shows the dialog as it opened.
            if (box->count() > 1) {
                box->setCurrentIndex(1);
                QVERIFY(hint->text() != QString::fromUtf8("让两台设备靠近，保持双方的分享或接收界面打开。"));
                box->setCurrentIndex(0);
            }
            if (!screenshot.isEmpty())
                saveScreenshot(dialog, screenshot);
            dialog->reject();
        });
        // Either call blocks until the step above rejects the dialog; a rejected receive returns
        // an empty string.
        if (share)
            shareLinkNearby(nullptr, friendLink);
        else
            QCOMPARE(receiveLinkNearby(nullptr), QString());
        QVERIFY(seen);
    }

    void sharingNeedsAProductLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("offered");
        QTest::newRow("product link") << friendLink << true;
        QTest::newRow("2048 bytes") << "velmor://" + QString(2039, 'a') << true;
        QTest::newRow("2049 bytes") << "velmor://" + QString(2040, 'a') << false;
        QTest::newRow("other scheme") << "https://example.com/" << false;
        // The scheme must be in lower case, although URL schemes in general ignore case.
        QTest::newRow("upper-case scheme") << "VELMOR://chat.example:8443/add/x" << false;
    }

    void sharingNeedsAProductLink()
    {
        QFETCH(QString, link);
        QFETCH(bool, offered);
        bool seen = false;
        // Unlike onModal() this watch accepts whatever modal dialog comes up and keeps ticking, so
        // an unexpected one is closed too instead of blocking the test.
        auto* watch = new QTimer(this);
        watch->setInterval(1);
        connect(watch, &QTimer::timeout, this, [&] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                seen = dialog->windowTitle() == nearbyTitle;
                dialog->reject();
            }
        });
        watch->start();
        shareLinkNearby(nullptr, link);
        // Deleted before the function ends because its lambda refers to the local variable seen.
        delete watch;
        QCOMPARE(seen, offered);
    }

    void readsOverNfc_data()
    {
        QTest::addColumn<QList<QNdefRecord>>("records");
        QTest::addColumn<QString>("result");
        QTest::newRow("product link") << QList<QNdefRecord>{uri("https://example.com/"), uri(friendLink)}
                                      << friendLink;
        QTest::newRow("no product link") << QList<QNdefRecord>{plainText("hello")} << QString();
    }

    void readsOverNfc()
    {
        QFETCH(QList<QNdefRecord>, records);
        QFETCH(QString, result);
        bool read = false;
        onModal(nearbyTitle, [&](QDialog* dialog) {
            // Set before the click on OK, because accepting the first dialog is what brings up the
            // NFC one. The locals captured by reference stay alive, as both steps run inside
            // receiveLinkNearby().
            onModal(nfcTitle, [&](QDialog* nfcDialog) {
                auto* label = nfcDialog->findChild<QLabel*>();
                QCOMPARE(label->text(),
                         QString::fromUtf8("靠近正在分享的手机或 Velmor NFC 标签。读取后会显示操作内容。"));
                QVERIFY(nfcDialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel));
                // There is no OK button: a tag with a link finishes the reading, and the user can
                // only cancel.
                QVERIFY(!nfcDialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                ScriptedNfc::tap(records);
                read = true;
                // With a link the step leaves the dialog alone, so receiveLinkNearby() returns
                // only if the dialog closes by itself.
                if (!result.isEmpty())
                    return;
                // The dialog stays open on a tag without a link, and says so.
                QTRY_COMPARE_WITH_TIMEOUT(label->text(), QString::fromUtf8("标签中没有可用的 Velmor 链接。"), 30000);
                QVERIFY(nfcDialog->isVisible());
                saveScreenshot(nfcDialog, "nfc-dialog.png");
                // Cancelling after a tag without a link gives the empty result this row expects.
                nfcDialog->reject();
            });
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        QCOMPARE(receiveLinkNearby(nullptr), result);
        QVERIFY(read);
        // The reader was given back.
        QObject owner;
        // A reader still held by the dialog would refuse this new owner, as oneOwnerAtATime()
        // shows.
        QVERIFY(startNfc(&owner, 0, QString()));
        stopNfc(&owner);
    }

    void nfcReadingEndsByItself()
    {
        // No tag is tapped and the step does not close the dialog, so this short limit is what has
        // to end the reading.
        NearbyPlatform::setNfcReadLimit(200);
        bool shown = false;
        bool bluetoothShown = false;
        onModal(nearbyTitle, [&](QDialog* dialog) {
            onModal(nfcTitle, [&](QDialog*) { shown = true; });
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        // Waits for a dialog that must not come. If it does, it is rejected, so the test fails on
        // the flag below instead of hanging.
        QPointer<QTimer> bluetoothWatch = onModal(bluetoothTitle, [&](QDialog* dialog) {
            bluetoothShown = true;
            dialog->reject();
        });
        QCOMPARE(receiveLinkNearby(nullptr), QString());
        // The watch has not fired in a passing run, so it is removed by hand before the locals it
        // refers to are gone.
        delete bluetoothWatch.data();
        QVERIFY(shown);
        // A reading that runs out of time just ends; the move to Bluetooth is kept for an
        // unavailable reader, as the next test shows.
        QVERIFY(!bluetoothShown);
    }

    void unavailableFallsBackToBluetooth_data()
    {
        QTest::addColumn<bool>("readerBusy");
        QTest::newRow("read refused") << false;
        QTest::newRow("reader held elsewhere") << true;
    }

    void unavailableFallsBackToBluetooth()
    {
        QFETCH(bool, readerBusy);
        ScriptedNfc::readsAccepted = false;
        QObject holder;
        // The dialog's own start is then refused because another object owns the reader.
        if (readerBusy)
            QVERIFY(startNfc(&holder, 0, QString()));
        bool bluetoothShown = false;
        bool nfcShown = false;
        QPointer<QTimer> nfcWatch;
        onModal(nearbyTitle, [&](QDialog* dialog) {
            // Fires only in the "read refused" row; with the reader busy no NFC dialog appears and
            // the watch is left over for the delete below.
            nfcWatch = onModal(nfcTitle, [&](QDialog*) {
                nfcShown = true;
                // The link is good, but the read is refused as soon as the target is found, so it
                // must not turn up in the result.
                ScriptedNfc::tap({uri(friendLink)});
            });
            onModal(bluetoothTitle, [&](QDialog* bluetooth) {
                bluetoothShown = true;
                QVERIFY(bluetooth->findChild<Bluetooth::Panel*>());
                bluetooth->reject();
            });
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        QCOMPARE(receiveLinkNearby(nullptr), QString());
        delete nfcWatch.data();
        QVERIFY(bluetoothShown);
        // With reads refused the NFC dialog opens first and then gives way to Bluetooth; with the
        // reader busy it is skipped altogether.
        QCOMPARE(nfcShown, !readerBusy);
        stopNfc(&holder);
    }
};

QTEST_MAIN(NearbyTransportTest)
#include "tst_nearbytransport.moc"
