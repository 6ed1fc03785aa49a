// Messages from a contact's new device wait unopened until the user verifies
// that device: the conversation says so, with a way to the verification, and
// the list marks the conversation, in the main window and the group window.

#include "account/deferrednotice.h"
#include "app/mainwindow.h"
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "social/groupwindow.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/mainwindowtesting.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <memory>

namespace {

QString rowText(QListWidget* list, const QString& id)
{
    // A missing row reads as an empty string, so a check that some text is absent also passes when
    // there is no row at all.
    const QListWidgetItem* item = itemFor(list, id);
    return item ? item->text() : QString();
}

// The texts of the visible lines of the notice below root.
QStringList noticeLines(QWidget* root)
{
    QStringList lines;
    // A missing notice and a hidden one both give an empty list, so comparing with QStringList()
    // means that nothing is shown. Visibility counts the parents too: with the window hidden, the
    // labels inside it do not count either.
    auto* notice = root->findChild<DeferredNotice*>();
    if (!notice || !notice->isVisible())
        return lines;
    for (QLabel* label : notice->findChildren<QLabel*>(QStringLiteral("deferredLineText"))) {
        if (label->isVisible())
            lines.append(label->text());
    }
    return lines;
}

// Clicks the link of the one visible line, as a person would.
bool clickNoticeLink(QWidget* root)
{
    // The click goes to the first visible link found. The result is false when there is no notice
    // or no visible link, so callers wrap it in QVERIFY before waiting for a dialog.
    auto* notice = root->findChild<DeferredNotice*>();
    if (!notice)
        return false;
    for (QLabel* link : notice->findChildren<QLabel*>(QStringLiteral("deferredLineLink"))) {
        if (link->isVisible()) {
            QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
            return true;
        }
    }
    return false;
}

} // namespace

// The slots share one owner and Bob's two devices, and Qt Test runs them in the order they are
// declared. The group test has to come before the private one, which ends by verifying Bob's new
// device: after that, a message from it would no longer wait.
class DeferredNoticeTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    // Members are destroyed in reverse order, so the clients and the window go before the testbed
    // they were started with.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<MainWindow> window;
    // Set by startMainWindow and never deleted by this class.
    ChatClient* own = nullptr;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> bobNew;
    // Two ids for one person: rows and conversations are looked up by bobUid, while the notice
    // line names bobShown.
    QString bobUid;
    QString bobShown;
    // Numbers the accounts of the data rows, so that each row registers a new name: carol1, carol2
    // and so on.
    int accounts = 0;

    QListWidget* friendList() { return named<QListWidget>(window.get(), "friendList"); }

private slots:
    void initTestCase()
    {
        own = startMainWindow(settingsDirectory, bed, window);
        QVERIFY(own);
        QVERIFY(registerThroughPage(window.get(), "owner", ClientTestbed::password));
        bob = bed->registeredClient("bob");
        QVERIFY(bob);
        bobUid = bob->userId();
        bobShown = bed->server().account(bobUid)->publicUid;
        // Were the two ids equal, a notice naming the wrong one would go undetected.
        QVERIFY(bobShown != bobUid);
        QVERIFY(bed->makeFriends(*own, *bob));
        // Bob signs in on a new device the owner has not verified.
        bobNew = bed->addDevice(*bob, "bob");
        QVERIFY(bobNew);
        QVERIFY(ClientTestbed::pollOnce(*bobNew));
        // The later tests read and click this row, so the setup waits until the list has it.
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(friendList(), bobUid), 15000);
    }

    // What counts as waiting: only what verifying a device would still open.
    void countsWhatWaitsForAVerification_data()
    {
        // The keys verified, withdrawn and blocked change the store around the item; any other key
        // is written into the item itself.
        QTest::addColumn<QJsonObject>("change");
        QTest::addColumn<bool>("group");
        QTest::addColumn<int>("count");
        // Read once for all rows. An hour ahead leaves ample room for the run, and one second back
        // is already past.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QTest::newRow("from a new device") << QJsonObject() << false << 1;
        QTest::newRow("a group message") << QJsonObject{{"kind", "group"}, {"gid", "g1"}} << true << 1;
        QTest::newRow("disappears later") << QJsonObject{{"disappears", now + 3600}} << false << 1;
        QTest::newRow("disappeared") << QJsonObject{{"disappears", now - 1}} << false << 0;
        QTest::newRow("device verified since") << QJsonObject{{"verified", true}} << false << 0;
        QTest::newRow("single-device copy") << QJsonObject{{"multi", false}} << false << 0;
        QTest::newRow("withdrawn") << QJsonObject{{"withdrawn", true}} << false << 0;
        QTest::newRow("sender blocked") << QJsonObject{{"blocked", true}} << false << 0;
    }
    void countsWhatWaitsForAVerification()
    {
        QFETCH(QJsonObject, change);
        QFETCH(bool, group);
        QFETCH(int, count);
        // A client of its own, quiet, so that nothing releases or drops the item meanwhile.
        auto carol = bed->registeredClient(QStringLiteral("carol%1").arg(++accounts));
        QVERIFY(carol);
        QVERIFY(ClientTestbed::quiesce(*carol));
        const QString dave = "100000009999";
        const QString identity = keyOf('i');
        const QString device = keyOf('d');
        // Left as it is, this item counts as one. A row changes one condition, so a count of 0 can
        // be traced to that condition.
        QJsonObject item{{"kind", "private"}, {"from", dave}, {"to", carol->userId()}, {"id", "m1"}, {"seq", 7},
                         {"multi", true}, {"senderKey", device}, {"key", identity}, {"box", "AAAA"}};
        QJsonObject store = ChatClientProbe::store(*carol);
        // The recall key is computed from the item as it stands at that turn of the loop, so a row
        // that combined a withdrawal with other changes would depend on the order of the keys.
        for (auto it = change.begin(); it != change.end(); ++it) {
            // The device listed here under the sender's uid is the same key the item carries as
            // senderKey; that match is what makes it verified.
            if (it.key() == "verified")
                store.insert("verifiedDevices", QJsonObject{{dave, QJsonArray{device}}});
            else if (it.key() == "withdrawn")
                store.insert("withdrawn", QJsonObject{{messageRecallKey("private", item), true}});
            else if (it.key() == "blocked")
                store.insert("blocked", QJsonArray{QJsonObject{{"uid", dave}}});
            else
                item.insert(it.key(), it.value());
        }
        // Inserted after the loop because the array holds a copy of the item: later changes to it
        // would not reach the store.
        store.insert("deferred", QJsonArray{item});
        QSignalSpy changed(carol.get(), &ChatClient::deferredChanged);
        QVERIFY(carol->saveStore(store));
        const QString conversation = group ? "g1" : dave;
        QCOMPARE(carol->deferredCount(group, conversation), count);
        // The same id asked for as the other kind of conversation must give nothing: a message in
        // group g1 does not count for a private conversation g1.
        QCOMPARE(carol->deferredCount(!group, conversation), 0);
        // No event loop runs in between, so the signal must already have come. An item that does
        // not count must not announce a change: the count was 0 and stays 0.
        QCOMPARE(changed.size(), count > 0 ? 1 : 0);
        if (count > 0) {
            // A sender who is no friend is named by the uid itself.
            QCOMPARE(carol->deferredSenders(group, conversation),
                     (QJsonArray{QJsonObject{{"uid", dave}, {"shownUid", dave}, {"count", count}}}));
            // Gone from the store, gone from the count, once.
            store.insert("deferred", QJsonArray());
            QVERIFY(carol->saveStore(store));
            QCOMPARE(carol->deferredCount(group, conversation), 0);
            // The spy adds up: one signal when the item came and one when it went.
            QCOMPARE(changed.size(), 2);
        }
    }

    void groupLineUntilTheMessageIsDropped()
    {
        const QString gid = buildGroup(*own, "徒步", {bob.get()});
        QVERIFY(!gid.isEmpty());
        // The new device has to know the group before it can send to it.
        QVERIFY(groupsUntil(*bobNew, [&] { return !groupIn(bobNew->groups(), gid).isEmpty(); }));
        QVERIFY(bobNew->sendGroupText(gid, "from the new device to the group"));
        QTRY_VERIFY_WITH_TIMEOUT(
            groupMessageSent(*bobNew, gid, "from the new device to the group"), 15000);

        QVERIFY(window->openGroupWindow(gid));
        // The group window has no meta-object of its own: found by its type, not by findChild.
        GroupWindow* groups = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = dynamic_cast<GroupWindow*>(widget); found && found->isVisible())
                groups = found;
        }
        QVERIFY(groups);
        QVERIFY(QTest::qWaitForWindowExposed(groups));
        auto* list = named<QListWidget>(groups, "groupList");
        QTRY_COMPARE_WITH_TIMEOUT(noticeLines(groups), QStringList{deferredLineText(1, bobShown)}, 30000);
        // Checked without waiting: once the notice line is there, the row must carry its mark too.
        QVERIFY(rowText(list, gid).contains(" · 1 条待核对"));
        QVERIFY(!named<QTextBrowser>(groups, "groupHistory")->toPlainText().contains("from the new device"));
        // The private conversation holds nothing of it.
        QVERIFY(!rowText(friendList(), bobUid).contains("条待核对"));
        QVERIFY(saveScreenshot(groups, "deferred-line-group.png"));

        // The link opens the verification on Bob's new device; the group window may go
        // meanwhile, and takes the dialog along.
        QPointer<QWidget> groupWindow = groups;
        QString openedOn;
        ModalAnswers answers;
        // Runs while the dialog is open. The key is read first, because deleting the window
        // destroys the dialog as well and nothing may touch it after that.
        answers.then([&](QWidget* dialog) {
            openedOn = named<QLineEdit>(dialog, "contactCandidateKey")->text();
            delete groupWindow;
        });
        QVERIFY(clickNoticeLink(groups));
        QTRY_VERIFY_WITH_TIMEOUT(answers.answered == 1 && !QApplication::activeModalWidget(), 30000);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(openedOn, bobNew->devicePublicKey());
        QVERIFY(!groupWindow);

        // Opened again, the window shows what still waits.
        QVERIFY(window->openGroupWindow(gid));
        // The old pointer went with the deleted window. Starting from null keeps a search that
        // finds nothing from passing the check below with a dangling pointer.
        groups = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = dynamic_cast<GroupWindow*>(widget); found && found->isVisible())
                groups = found;
        }
        QVERIFY(groups);
        list = named<QListWidget>(groups, "groupList");
        // The dialog closed without trusting the device, so the count is still 1, and the line
        // must be there as soon as openGroupWindow returns.
        QCOMPARE(noticeLines(groups), QStringList{deferredLineText(1, bobShown)});
        QVERIFY(rowText(list, gid).contains(" · 1 条待核对"));

        // Bob takes the message back: it is dropped from what waits, and the line goes.
        const QString id = groupMessageId(*bobNew, gid, "from the new device to the group");
        QVERIFY(!id.isEmpty());
        bobNew->retractGroupMessage(gid, id);
        // Looks into the owner's store, so the message is really dropped and not just hidden. It
        // also leaves nothing waiting that could disturb the private test's count of 2.
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::store(*own).value("deferred").toArray().isEmpty(), 30000);
        QTRY_COMPARE(noticeLines(groups), QStringList());
        QTRY_VERIFY(!rowText(list, gid).contains("条待核对"));
        groups->close();
    }

    void privateLineGoesWhenTheDeviceIsVerified()
    {
        QVERIFY(bobNew->sendText(own->userId(), "first from the new device"));
        QVERIFY(bobNew->sendText(own->userId(), "second from the new device"));
        window->activateWindow();
        // Item views take mouse events on their viewport, and visualItemRect gives its rectangle
        // in the viewport's coordinates.
        QTest::mouseClick(friendList()->viewport(), Qt::LeftButton, {},
                          friendList()->visualItemRect(itemFor(friendList(), bobUid)).center());
        QCOMPARE(window->currentConversation(), bobUid);
        // Two messages from one sender share a single line with the count 2.
        QTRY_COMPARE_WITH_TIMEOUT(noticeLines(window.get()), QStringList{deferredLineText(2, bobShown)}, 30000);
        QTRY_VERIFY(rowText(friendList(), bobUid).contains(" · 2 条待核对"));
        auto* transcript = named<QTextBrowser>(window.get(), "conversationBar");
        QVERIFY(!transcript->toPlainText().contains("from the new device"));
        QVERIFY(saveScreenshot(window.get(), "deferred-line-private.png"));

        // The link opens the verification on Bob's new device; trusting it releases both.
        const QString newKey = bobNew->devicePublicKey();
        QString openedOn;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            openedOn = named<QLineEdit>(dialog, "contactCandidateKey")->text();
            // A QVERIFY in here would only leave the lambda. A wrong row is therefore written into
            // openedOn, which makes the comparison after the dialog fail with a readable text.
            const QListWidgetItem* current = dialog->findChild<QListWidget*>()->currentItem();
            if (!current || current->data(Qt::UserRole).toJsonObject().value("uid").toString() != bobUid)
                openedOn += " (not Bob's row)";
            QTest::keyClicks(named<QLineEdit>(dialog, "expectedContactKey"), newKey);
            QTest::mouseClick(named<QPushButton>(dialog, "trustContactKey"), Qt::LeftButton);
            (void)QTest::qWaitFor([&] { return own->contactDeviceKeys().isEmpty(); }, 15000);
            static_cast<QDialog*>(dialog)->reject();
        });
        QVERIFY(clickNoticeLink(window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(answers.answered == 1 && !QApplication::activeModalWidget(), 30000);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(openedOn, newKey);

        // Waits for the second message and then expects the first without waiting, so both must be
        // in the transcript by then, with the line and the mark gone.
        QTRY_VERIFY_WITH_TIMEOUT(transcript->toPlainText().contains("second from the new device"), 30000);
        QVERIFY(transcript->toPlainText().contains("first from the new device"));
        QCOMPARE(noticeLines(window.get()), QStringList());
        QVERIFY(!rowText(friendList(), bobUid).contains("条待核对"));
    }

private:
    // Returns the first row with this group and text, or an empty object. Texts must therefore be
    // unique within a group for the status and id read from it to belong to the right message.
    static QJsonObject ownGroupRow(ChatClient& client, const QString& gid, const QString& text)
    {
        for (const QJsonValue& value : ChatClientProbe::store(client).value("groupMessages").toArray()) {
            const QJsonObject row = value.toObject();
            if (row.value("gid").toString() == gid && row.value("text").toString() == text)
                return row;
        }
        return {};
    }
    // A row not stored yet has an empty status and gives false, so this can be polled right after
    // sending.
    static bool groupMessageSent(ChatClient& client, const QString& gid, const QString& text)
    {
        return ownGroupRow(client, gid, text).value("status").toString() == QLatin1String("accepted");
    }
    // Empty when no row matches; the caller checks that before retracting by this id.
    static QString groupMessageId(ChatClient& client, const QString& gid, const QString& text)
    {
        return ownGroupRow(client, gid, text).value("id").toString();
    }
};

// Creates the QApplication that the widgets need, then runs the slots.
QTEST_MAIN(DeferredNoticeTest)
#include "tst_deferrednotice.moc"
