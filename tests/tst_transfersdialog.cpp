// The transfers dialog on a real signed-in client: the words of each row, the
// progress and detail of the selected one, cancel and retry, a selection kept
// across refills, sign-out, and the words after a language switch.

#include "conversation_view/opentransfers.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Upper limit in milliseconds for waits on real client and server traffic. The QTRY macros return
// as soon as their condition holds, so a passing run does not spend this time.
constexpr int slow = 60000;

// Gives a 32-character blob id made of one repeated letter. QJsonObject keeps its keys sorted, so
// ids filled with 'a', 'b' and 'c' also fix the order of the rows that rowsAndSelection expects.
QString blobOf(char fill)
{
    return QString(32, QLatin1Char(fill));
}

// An upload record the dialog lists whatever its message.
QJsonObject uploadRecord(const QString& blob, const QString& name, qint64 size, const QString& status,
                         const QString& error, const QString& scope)
{
    // With chunkBytes 1024 and next 1, one chunk counts as done whatever the size: 1024 of 4096
    // bytes is 25 percent, 1024 of 2048 is 50.
    QJsonObject record{{"manifest", QJsonObject{{"blob", blob}, {"name", name}, {"size", size}, {"kind", "file"}, {"chunkBytes", 1024}}},
                       {"id", "m-" + blob.left(4)},
                       {"group", false},
                       {"scope", scope},
                       {"direction", "upload"},
                       {"status", status},
                       {"next", 1}};
    // A record without an error has no such field at all, rather than an empty one.
    if (!error.isEmpty())
        record.insert("error", error);
    return record;
}

// The texts of the dialog's list, the label under the bar and the button states.
struct Shown {
    QStringList items;
    QString detail;
    // Starts at -1 so that a value that was never read differs from a bar standing at 0.
    int progress = -1;
    bool cancel = false;
    bool retry = false;
};

// Copies what the dialog shows at this moment into plain values, which can still be compared after
// the dialog has closed. The widgets are found by object name, so renaming one in the dialog
// breaks this helper.
Shown shownBy(QWidget* dialog)
{
    Shown shown;
    auto* list = named<QListWidget>(dialog, "transferList");
    for (int i = 0; i < list->count(); ++i)
        shown.items.append(list->item(i)->text());
    // The last visible label with text wins. A further label added to the dialog after the detail
    // label would be reported here in its place.
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty())
            shown.detail = label->text();
    }
    shown.progress = named<QProgressBar>(dialog, "transferProgress")->value();
    shown.cancel = named<QPushButton>(dialog, "cancelTransfer")->isEnabled();
    shown.retry = named<QPushButton>(dialog, "retryTransfer")->isEnabled();
    return shown;
}

} // namespace

// Runs the transfers dialog against a signed-in client whose records the tests mostly write
// themselves. A test stores records, registers with ModalAnswers what to do in the dialog, then
// calls openTransfers; the registered steps run while the dialog is open and the copied results
// are compared after it returns. The client and the interface language are shared by all tests, so
// a test that switches the language has to switch it back to zh-Hans, and the test that signs out
// has to run last.
class TransfersDialogTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settings;
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    // No user with this uid is registered here, and uploads with this scope are still listed while
    // they are unfinished.
    QString peer = QStringLiteral("peer-not-blocked");

    // Removes the records directly in the client's store. Such an edit announces nothing by
    // itself, so the signal is emitted by hand.
    void clearTransfers()
    {
        QJsonObject& store = ChatClientProbe::store(*alice);
        store.remove("transfers");
        emit alice->transfersChanged();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settings.isValid());
        // Comes before the first language change, so that what the tests set does not end up in
        // the user's own settings.
        isolateSettings(settings.path());
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        // No tick may touch the records the tests store.
        QVERIFY(ClientTestbed::quiesce(*alice));
    }

    // Releases the client while the testbed still exists. The language is set again because a
    // check that fails between two switches leaves its test early, with the other language still
    // active.
    void cleanupTestCase()
    {
        alice.reset();
        QVERIFY(setInterfaceLanguage("zh-Hans"));
    }

    // Qt Test calls this before every test function and every data row, so each starts without
    // transfers.
    void init() { clearTransfers(); }

    // Pairs of status and error with the expected words. The relay errors and
    // media_resend_required replace the status words, whatever the status is: relay_offline on a
    // paused record and relay_wait on a failed one read the same. An empty error counts as none,
    // and an error without words of its own, such as integrity, leaves the status words in place.
    void statusTexts_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("queued") << "queued" << "" << "排队中";
        QTest::newRow("active") << "active" << "" << "传输中";
        QTest::newRow("complete") << "complete" << "" << "已完成";
        QTest::newRow("paused") << "paused" << "" << "已暂停";
        QTest::newRow("failed") << "failed" << "" << "失败";
        QTest::newRow("cancelled") << "cancelled" << "" << "已取消";
        QTest::newRow("unknown status unchanged") << "stalled" << "" << "stalled";
        QTest::newRow("relay_offline") << "paused" << "relay_offline" << "等待发送方和接收方同时在线";
        QTest::newRow("relay_wait") << "failed" << "relay_wait" << "等待发送方和接收方同时在线";
        QTest::newRow("relay_unavailable") << "failed" << "relay_unavailable" << "在线转发暂不可用，请检查会话权限。";
        QTest::newRow("relay_requires_upgrade") << "failed" << "relay_requires_upgrade" << "服务器需要升级才能在线转发。";
        QTest::newRow("media_resend_required") << "failed" << "media_resend_required" << "请重新选择原始图片或视频发送。";
        QTest::newRow("other error: status words") << "failed" << "integrity" << "失败";
    }
    void statusTexts()
    {
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(QString, text);
        QCOMPARE(transferStatusText({{"status", status}, {"error", error}}), text);
    }

    // The status words follow a language switch made after their first use.
    void statusWordsAfterLanguageSwitch()
    {
        const QJsonObject paused{{"status", "paused"}};
        // Asks once before the first switch. Words that were kept from this first use would show
        // up as wrong in the comparisons below.
        QCOMPARE(transferStatusText(paused), QString("已暂停"));
        QVERIFY(setInterfaceLanguage("en"));
        QCOMPARE(transferStatusText(paused), QString("Paused"));
        QCOMPARE(transferStatusText({{"status", "failed"}, {"error", "relay_wait"}}),
                 QString("Waiting for the sender and recipient to be online together"));
        QVERIFY(setInterfaceLanguage("zh-Hant"));
        QCOMPARE(transferStatusText(paused), QString("已暫停"));
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QCOMPARE(transferStatusText(paused), QString("已暂停"));
    }

    void rowsAndSelection()
    {
        alice->storeTransfer(blobOf('a'), uploadRecord(blobOf('a'), "plan.pdf", 4096, "paused", "relay_wait", peer));
        // The name holds both kinds of path separator. The row is expected to show only the last
        // part, c.txt.
        alice->storeTransfer(blobOf('b'), uploadRecord(blobOf('b'), "a/b\\c.txt", 2048, "failed", "integrity", peer));
        alice->storeTransfer(blobOf('c'), uploadRecord(blobOf('c'), "empty.txt", 0, "active", "", peer));
        QCOMPARE(alice->transferRows().size(), 3);

        QWidget parent;
        parent.resize(700, 500);
        ModalAnswers answers;
        Shown first;
        Shown failed;
        Shown english;
        bool selectionKept = false;
        bool firstAfterLoss = false;
        // Registered before openTransfers, since the dialog holds that call until it is closed. A
        // failed check in here leaves only the lambda, not the test, which is why most values are
        // copied out and compared afterwards.
        answers.then([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("文件传输"));
            first = shownBy(dialog);
            auto* list = named<QListWidget>(dialog, "transferList");
            // Rows follow the sorted blob ids, so row 1 is the failed upload of blob b.
            list->setCurrentRow(1);
            failed = shownBy(dialog);
            QVERIFY(saveScreenshot(dialog, "transfers.png"));

            // Retry restarts the failed row; the refill keeps it selected.
            QTest::mouseClick(named<QPushButton>(dialog, "retryTransfer"), Qt::LeftButton);
            // Compares the blob stored with the current item and not the row number, because a
            // refill builds the list anew.
            selectionKept = list->currentItem()
                && list->currentItem()->data(Qt::UserRole).toJsonObject().value("blob").toString() == blobOf('b');
            // A refill without the selected blob selects the first row.
            QJsonObject& store = ChatClientProbe::store(*alice);
            // toObject() returns a copy, so the changed object has to be inserted into the store
            // again to take effect.
            QJsonObject transfers = store.value("transfers").toObject();
            transfers.remove(blobOf('b'));
            store.insert("transfers", transfers);
            emit alice->transfersChanged();
            firstAfterLoss = list->currentRow() == 0;

            QVERIFY(setInterfaceLanguage("en"));
            // The refill after the switch is what gives the rows their English words.
            emit alice->transfersChanged();
            english = shownBy(dialog);
            // Back to zh-Hans before the dialog closes, as the following tests compare Chinese
            // texts.
            QVERIFY(setInterfaceLanguage("zh-Hans"));
            static_cast<QDialog*>(dialog)->reject();
        });
        openTransfers(&parent, *alice);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.answered, 1);

        QCOMPARE(first.items, QStringList({"上传 · plan.pdf · 等待发送方和接收方同时在线", "上传 · c.txt · 失败",
                                           "上传 · empty.txt · 传输中"}));
        QCOMPARE(first.progress, 25);  // one chunk of 1024 bytes out of 4096
        // Nothing was clicked yet: the dialog opens with the first row selected, and a paused
        // transfer can be both cancelled and retried.
        QVERIFY(first.cancel);
        QVERIFY(first.retry);
        QCOMPARE(failed.progress, 50);
        // Bytes done and total size, then an ideographic space and the raw error code. The row
        // text has words for the status, while the detail names the code itself.
        QCOMPARE(failed.detail, QLocale().formattedDataSize(1024, 2) + " / " + QLocale().formattedDataSize(2048, 2)
                                    + "\u3000integrity");
        // A failed transfer has nothing left to cancel but can be retried.
        QVERIFY(!failed.cancel);
        QVERIFY(failed.retry);
        QVERIFY(selectionKept);
        QCOMPARE(transferOf(*alice, blobOf('b')).value("status").toString(), QString());  // removed by the test
        QVERIFY(firstAfterLoss);
        QCOMPARE(english.items.first(), QString("Upload · plan.pdf · Waiting for the sender and recipient to be online together"));
        QCOMPARE(english.items.last(), QString("Upload · empty.txt · Transferring"));
    }

    // With an empty list the label carries a placeholder text, the bar stands at 0 and both
    // buttons are off.
    void noTransfers()
    {
        QWidget parent;
        ModalAnswers answers;
        Shown none;
        answers.then([&](QWidget* dialog) {
            none = shownBy(dialog);
            static_cast<QDialog*>(dialog)->reject();
        });
        openTransfers(&parent, *alice);
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(none.items.isEmpty());
        QCOMPARE(none.detail, QString("暂无传输"));
        QCOMPARE(none.progress, 0);
        QVERIFY(!none.cancel);
        QVERIFY(!none.retry);
    }

    // A complete row shows a full bar even when its size is 0.
    void completeWithoutBytes()
    {
        auto bob = bed->registeredClient("bob");
        QVERIFY(bob);
        // initTestCase silenced this client. Making friends and sending a real file need its
        // regular work again.
        ChatClientProbe::setPolling(*alice, true);
        QVERIFY(bed->makeFriends(*alice, *bob));
        QTemporaryDir files;
        const QString path = files.filePath("notes.pdf");
        QVERIFY(writeFileBytes(path, documentBytes(3000)));
        // The record comes from a real upload because a complete upload is listed only together
        // with its message, which a record stored by hand would lack.
        const QString blob = alice->stageAttachment(false, ChatClientProbe::uid(*bob), path, "file", {}, {});
        QVERIFY(!blob.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(transferOf(*alice, blob).value("status").toString(), QString("complete"), slow);
        // Both clients are silenced before the record is edited, so that no later step writes over
        // the change.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QVERIFY(ClientTestbed::quiesce(*bob));
        QJsonObject record = transferOf(*alice, blob);
        QJsonObject manifest = record.value("manifest").toObject();
        // With size 0, done and total give no usable ratio. The bar has to read 100 from the
        // status alone.
        manifest.insert("size", 0);
        record.insert("manifest", manifest);
        alice->storeTransfer(blob, record);

        QWidget parent;
        ModalAnswers answers;
        Shown complete;
        answers.then([&](QWidget* dialog) {
            complete = shownBy(dialog);
            static_cast<QDialog*>(dialog)->reject();
        });
        openTransfers(&parent, *alice);
        QCOMPARE(complete.items, QStringList({"上传 · notes.pdf · 已完成"}));
        QCOMPARE(complete.progress, 100);
        QVERIFY(!complete.cancel);
        QVERIFY(!complete.retry);
    }

    // The only record is selected when the dialog opens, so the button acts on it without a click
    // in the list. The record stays in the store with the status cancelled instead of being
    // removed.
    void cancelFromTheDialog()
    {
        alice->storeTransfer(blobOf('e'), uploadRecord(blobOf('e'), "wait.pdf", 4096, "paused", "relay_wait", peer));
        QWidget parent;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            QTest::mouseClick(named<QPushButton>(dialog, "cancelTransfer"), Qt::LeftButton);
            static_cast<QDialog*>(dialog)->reject();
        });
        openTransfers(&parent, *alice);
        QCOMPARE(transferOf(*alice, blobOf('e')).value("status").toString(), QString("cancelled"));
    }

    // Last: signing out closes an open dialog.
    void signOutCloses()
    {
        QWidget parent;
        ModalAnswers answers;
        bool shown = false;
        // Nothing here rejects the dialog. If signing out did not close it, openTransfers would
        // not return.
        answers.then([&](QWidget*) {
            shown = true;
            alice->logout();
        });
        openTransfers(&parent, *alice);
        QVERIFY(shown);
        // Signing out ends after an exchange with the server, so the user id may become empty only
        // some time after the dialog has closed.
        QTRY_VERIFY_WITH_TIMEOUT(alice->userId().isEmpty(), slow);
        QCOMPARE(answers.unexpected, 0);
    }
};

QTEST_MAIN(TransfersDialogTest)
#include "tst_transfersdialog.moc"
