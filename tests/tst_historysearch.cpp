// The local history search dialog over a signed-in client's stored messages.

#include "app/historysearch.h"
#include "core/chatclient.h"
#include "support/clienttestbed.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// The number n runs through the id, the text and the arrival, so a listed row can be traced to its
// origin: n = 7 gives p7, "note 7" and arrival 7.
QJsonObject privateRow(const QString& from, const QString& to, int n, qint64 created)
{
    return {{"id", QString("p%1").arg(n)}, {"from", from},    {"to", to},          {"text", QString("note %1").arg(n)},
            {"status", "received"},         {"created", created}, {"arrival", n}};
}

// Arrivals start at 1000, after those of all private rows. The "g" before the number lets a query
// for "note g" match group rows alone.
QJsonObject groupRow(const QString& from, int n, qint64 created)
{
    return {{"id", QString("g%1").arg(n)}, {"from", from},    {"gid", "g-1"},      {"text", QString("note g%1").arg(n)},
            {"status", "received"},         {"created", created}, {"arrival", 1000 + n}};
}

// Finds the button by its label. Hidden children are found too, so tests can ask whether it is
// hidden, and the result is null if no button has that label.
QPushButton* moreButton(QDialog& dialog)
{
    for (auto* button : dialog.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("查看更多"))
            return button;
    return nullptr;
}

// Runs the dialog and calls `inside` once it is up; `inside` closes it.
void withDialog(ChatClient& client, bool favorites, const std::function<void(QDialog&)>& inside)
{
    // Scheduled before the dialog opens, because openHistorySearch blocks until it closes. The
    // timer then fires inside the dialog's own event loop.
    QTimer::singleShot(0, qApp, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        inside(*dialog);
        // A failed check inside the callback returns from the callback alone, so this line still
        // runs and closes the dialog.
        dialog->reject();
    });
    openHistorySearch(nullptr, client, favorites);
}

} // namespace

// The tests share one client and its store, and run in the order declared.
// accountsNamedAsTheHeaderDoes adds a friend that would change the names the first test expects,
// and signOutClosesTheDialog ends the session, so both have to stay behind the others.
class HistorySearchTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ClientTestbed> testbed;
    std::unique_ptr<ChatClient> client;

private slots:
    void initTestCase()
    {
        testbed = std::make_unique<ClientTestbed>();
        QVERIFY(testbed->isReady());
        client = testbed->registeredClient("searcher");
        QVERIFY(client);
        const QString self = client->userId();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QJsonArray messages;
        // Even numbers come from peer-1 and odd ones from the client's own account, each a second
        // apart. Row 299 is therefore an own message sent one second ago.
        for (int n = 0; n < 300; ++n)
            messages.append(privateRow(n % 2 ? self : "peer-1", n % 2 ? "peer-1" : self, n, now - 300 + n));
        // Newer than every private row, so it would show up near the top of the list if recalled
        // messages were not left out.
        QJsonObject retracted = privateRow("peer-1", self, 999, now);
        retracted.insert("status", "retracted");
        messages.append(retracted);
        QJsonArray groupMessages;
        // These are created from ten to six seconds ago, earlier than the last private rows,
        // although they arrive later. "note g4" leading the list over "note 299" thus shows that
        // creation time does not decide the order.
        for (int n = 0; n < 5; ++n)
            groupMessages.append(groupRow("peer-2", n, now - 10 + n));
        QJsonObject next = client->store();
        next.insert("messages", messages);
        next.insert("groupMessages", groupMessages);
        QVERIFY(client->saveStore(next));
    }

    void listsTheLastEightyThenMoreOnEachStep()
    {
        withDialog(*client, false, [&](QDialog& dialog) {
            QCOMPARE(dialog.windowTitle(), QString("搜索聊天记录"));
            auto* results = dialog.findChild<QListWidget*>("historyResults");
            auto* more = moreButton(dialog);
            QCOMPARE(results->count(), 80);
            QVERIFY(!more->isHidden());
            // The group rows come last from the client, so they lead, the last first.
            QVERIFY(results->item(0)->text().contains("\u3000群 g-1\nnote g4"));
            QCOMPARE(results->item(0)->data(Qt::ToolTipRole).toString(), QString("peer-2"));
            // The five group rows fill items 0 to 4, so the newest private row is at index 5.
            QVERIFY(results->item(5)->text().contains("\u3000私聊 peer-1\nnote 299"));
            QTest::mouseClick(more, Qt::LeftButton);
            QTest::mouseClick(more, Qt::LeftButton);
            // Each click adds 80 to the limit: 80, 160, 240. The next one allows 320, which is
            // more than the 305 rows there are, so the button disappears.
            QCOMPARE(results->count(), 240);
            // A store change re-runs the search at the grown limit.
            QJsonObject next = client->store();
            next.insert("notificationsQuiet", false);
            QVERIFY(client->saveStore(next));
            QCOMPARE(results->count(), 240);
            QTest::mouseClick(more, Qt::LeftButton);
            QCOMPARE(results->count(), 305);  // every row but the retracted one
            QVERIFY(more->isHidden());
        });
    }

    void queryAndDatesFilter()
    {
        withDialog(*client, false, [&](QDialog& dialog) {
            auto* results = dialog.findChild<QListWidget*>("historyResults");
            // The stored texts are in lower case, so the five matches also show that the search
            // ignores case.
            QTest::keyClicks(dialog.findChild<QLineEdit*>("historyQuery"), "NOTE G");
            QCOMPARE(results->count(), 5);
            QVERIFY(moreButton(dialog)->isHidden());
            const auto dates = dialog.findChildren<QDateEdit*>();
            QCOMPARE(dates.size(), 2);
            // A range from tomorrow to today can contain nothing. It makes the effect of the tick
            // box plain: five rows while it is off, none once it is on.
            dates[0]->setDate(QDate::currentDate().addDays(1));
            dates[1]->setDate(QDate::currentDate());
            QCOMPARE(results->count(), 5);  // the range is off until ticked
            dialog.findChildren<QCheckBox*>().at(0)->setChecked(true);
            QCOMPARE(results->count(), 0);
            // From today to today still lists the rows, so both end days belong to the range.
            dates[0]->setDate(QDate::currentDate());
            QCOMPARE(results->count(), 5);
        });
    }

    void favoritesModeTicksTheBox()
    {
        withDialog(*client, true, [&](QDialog& dialog) {
            QCOMPARE(dialog.windowTitle(), QString("我的收藏"));
            auto* favorites = dialog.findChildren<QCheckBox*>().at(1);
            QVERIFY(favorites->isChecked());
            auto* results = dialog.findChild<QListWidget*>("historyResults");
            // No stored message was marked as a favorite, so the list starts empty, and clearing
            // the box brings back the usual first 80.
            QCOMPARE(results->count(), 0);
            favorites->setChecked(false);
            QCOMPARE(results->count(), 80);
            QCOMPARE(dialog.windowTitle(), QString("我的收藏"));
        });
    }

    // A direct chat and an author are named by the public UID, as the window header does.
    void accountsNamedAsTheHeaderDoes()
    {
        QVERIFY(ClientTestbed::quiesce(*client));
        QJsonObject next = client->store();
        next.insert("friends", QJsonArray{QJsonObject{{"uid", "peer-1"}, {"publicUid", "Ppeer-1"}}});
        QVERIFY(client->saveStore(next));
        withDialog(*client, false, [&](QDialog& dialog) {
            // Row 298 is even and so was written by peer-1, which makes the friend's public UID
            // both the chat's name and the author in the tooltip.
            QTest::keyClicks(dialog.findChild<QLineEdit*>("historyQuery"), "note 298");
            auto* results = dialog.findChild<QListWidget*>("historyResults");
            QCOMPARE(results->count(), 1);
            QVERIFY2(results->item(0)->text().contains("\u3000私聊 Ppeer-1\nnote 298"),
                     qPrintable(results->item(0)->text()));
            QCOMPARE(results->item(0)->data(Qt::ToolTipRole).toString(), QString("Ppeer-1"));
            // Changes the query to "note 299", an odd row and so the client's own message. The
            // chat is the same but the author is now this account.
            QTest::keyClick(dialog.findChild<QLineEdit*>("historyQuery"), Qt::Key_Backspace);
            QTest::keyClicks(dialog.findChild<QLineEdit*>("historyQuery"), "9");
            QCOMPARE(results->count(), 1);
            QCOMPARE(results->item(0)->data(Qt::ToolTipRole).toString(), client->store().value("publicUid").toString());
        });
    }

    void signOutClosesTheDialog()
    {
        bool open = false;
        QTimer::singleShot(0, qApp, [&] {
            // Records that the dialog was really open before the sign-out. Nothing here rejects
            // it, so the call below returns only if the sign-out closes it.
            open = QApplication::activeModalWidget() != nullptr;
            client->logout();
        });
        openHistorySearch(nullptr, *client, false);  // returns once the change rejected it
        QVERIFY(open);
    }
};

QTEST_MAIN(HistorySearchTest)
#include "tst_historysearch.moc"
