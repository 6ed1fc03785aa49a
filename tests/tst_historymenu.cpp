// The chat-history menu end to end: two real clients against the local chat
// server, the export with its key box, and the read-only viewer of a backup.

#include "account/historybackup.h"
#include "account/historymenu.h"
#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Upper limit in milliseconds for waits on a server round trip. A wait ends as soon as its
// condition holds, so a large value costs time only when a test fails.
const int slow = 30000;

// A window with only the history menu, as the main window installs it.
struct MenuWindow {
    QMainWindow window;
    // Built after the client signed in, so the first change notice is given here, as a sign-in gives it.
    explicit MenuWindow(ChatClient* client)
    {
        // A signal reaches only the slots connected when it is emitted, so the menu has to be
        // installed before the notice below.
        installHistoryMenu(&window, client);
        window.resize(640, 480);
        window.show();
        emit client->changed();
    }
    QAction* action(const char* name) { return named<QAction>(&window, name); }
};

// Chooses path in a file dialog and accepts it.
void chooseFile(QWidget* dialog, const QString& path, QStringList* seen = nullptr)
{
    // A dialog of another kind is rejected rather than left open. The menu action that opened it
    // is still blocked in the dialog's event loop, and the test would hang there.
    auto* files = qobject_cast<QFileDialog*>(dialog);
    if (!files) {
        static_cast<QDialog*>(dialog)->reject();
        return;
    }
    // Recorded before the path is set, so the third entry is the file the dialog itself proposed.
    // The order is title, filters, proposed file, and callers read the list by index.
    if (seen)
        *seen << files->windowTitle() << files->nameFilters().join(";;") << files->selectedFiles().value(0);
    files->setDirectory(QFileInfo(path).absolutePath());
    files->selectFile(path);
    // selectFile leaves the name field alone while it has the focus, which the window may take at any moment.
    if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->setText(QFileInfo(path).fileName());
    static_cast<QDialog*>(files)->accept();
}

// Types the key into the key input and accepts it.
void enterKey(QWidget* dialog, const QString& key)
{
    // As in chooseFile, an unexpected dialog is rejected so that the blocked menu action can
    // return.
    auto* input = qobject_cast<QInputDialog*>(dialog);
    if (!input) {
        static_cast<QDialog*>(dialog)->reject();
        return;
    }
    input->setTextValue(key);
    input->accept();
}

// The exact text the key box should show, compared as a whole by the tests. The number is filled
// in first and the path last, so a percent sign followed by a digit in the path is not taken for a
// placeholder.
QString rowNumberText(qsizetype rows, const QString& path)
{
    return QString("文件含 %1 条可见聊天记录，可能包括联系人和文件名。备份文件和恢复密钥一起泄露会让他人读到这些信息。"
                   "请分开保存。\n保存位置：%2")
        .arg(rows)
        .arg(path);
}

// What a key box showed while it was open.
struct KeyBoxSeen {
    // These are copies because the box has closed by the time the test compares them: the
    // comparisons run after trigger() has returned.
    QString title;
    QString text;
    QString key;
    bool saveEnabled = false;
    bool cancelDefault = false;
    // The text after one more message has arrived, to set against the text first shown.
    QString laterText;
};

} // namespace

// Qt Test runs the slots in the order they are declared, and these tests depend on it.
// nothingVisibleToBackUp needs Alice's store as initTestCase leaves it, with one recalled text.
// exportWithKeyBox then adds the rows and the file that the two viewer tests open.
// signOutClosesTheKeyBox comes last because it signs Alice out and nothing signs her in again.
class HistoryMenuTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir files;
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString gid;
    // Set together with savedKey at the very end of exportWithKeyBox. It stays empty if that test
    // fails earlier, which the viewer tests check first.
    QString savedPath;
    QString savedKey;
    int paths = 0;

    // A new name on each call, history1.vlhistory, then history2.vlhistory. The tests that expect
    // no file rely on this, since a file left by an earlier export would make their check fail.
    QString freshPath() { return files.filePath(QString("history%1.vlhistory").arg(++paths)); }

    // Sends a text from one client to the other and waits until the receiver shows it.
    bool deliver(ChatClient& from, ChatClient& to, const QString& text)
    {
        // A send the client refuses ends the helper at once instead of running into the full
        // timeout.
        if (!from.sendText(ChatClientProbe::uid(to), text))
            return false;
        // qWaitFor keeps processing events, which both clients need because they live in this one
        // process and thread.
        return QTest::qWaitFor([&] { return !rowWithText(to.messages(), text).isEmpty(); }, slow);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        // Done before any client exists, so that none starts out with the real user's settings.
        // exportWithKeyBox later searches this same folder for the key.
        isolateSettings(files.filePath("settings"));
        // The user's documents folder, as the desktop names it, is one of this test's own.
        QVERIFY(QDir().mkpath(files.filePath("config")) && QDir().mkpath(files.filePath("documents")));
        // On Linux, QStandardPaths looks up the documents folder in user-dirs.dirs under
        // XDG_CONFIG_HOME. Writing that file and pointing the variable at it moves the folder
        // without touching the real home directory.
        QFile userDirs(files.filePath("config/user-dirs.dirs"));
        QVERIFY(userDirs.open(QIODevice::WriteOnly));
        userDirs.write("XDG_DOCUMENTS_DIR=\"" + files.filePath("documents").toUtf8() + "\"\n");
        userDirs.close();
        qputenv("XDG_CONFIG_HOME", files.filePath("config").toUtf8());
        // Confirms that the redirection works before exportWithKeyBox relies on it to check where
        // the file dialog starts.
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), files.filePath("documents"));
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);

        // Alice's only message is one she recalls.
        QVERIFY(deliver(*alice, *bob, "收回这句"));
        // The id is taken before the recall, and the wait below matches on it, so the test does
        // not depend on what text a recalled row keeps.
        const QString id = rowWithText(alice->messages(), "收回这句").value("id").toString();
        alice->retractMessage(id);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(alice->messages().begin(), alice->messages().end(), [&](const QJsonValue& row) {
            return row.toObject().value("id") == id && row.toObject().value("status") == "retracted";
        }), slow);
    }

    void cleanupTestCase()
    {
        // Both clients are released before the testbed that created them.
        alice.reset();
        bob.reset();
        bed.reset();
    }

    // The main window carries the menu, its export greyed out before anyone signs in.
    void mainWindowHasTheMenu()
    {
        MainWindow window;
        auto* exportAction = named<QAction>(&window, "exportHistory");
        auto* openAction = named<QAction>(&window, "openHistory");
        QVERIFY(exportAction && openAction);
        // Nobody is signed in here. Export needs an account's messages, while opening a backup
        // needs just the file and its key, so the two actions start in different states.
        QVERIFY(!exportAction->isEnabled());
        QVERIFY(openAction->isEnabled());
        QCOMPARE(exportAction->text(), QString("备份可见文字消息…"));
        QCOMPARE(openAction->text(), QString("从加密备份读取…"));
        QStringList menus;
        for (QAction* menu : window.menuBar()->actions())
            menus << menu->text();
        QVERIFY(menus.contains("聊天记录"));
    }

    void collectedRows_data()
    {
        QTest::addColumn<QJsonArray>("privateRows");
        QTest::addColumn<QJsonArray>("groupRows");
        QTest::addColumn<QJsonArray>("expected");
        // Of these fields only from, to and text reach a backup row, and a group flag is added.
        // The id and the status are dropped.
        const QJsonObject text{{"id", "1"}, {"from", "a"}, {"to", "b"}, {"text", "hi"}, {"status", "accepted"}};
        const QJsonObject failed{{"id", "2"}, {"from", "a"}, {"to", "b"}, {"text", "lost"}, {"status", "failed"}};
        const QJsonObject recalled{{"id", "3"}, {"from", "b"}, {"to", "a"}, {"text", "gone"}, {"status", "retracted"}};
        // The empty text is what keeps this row out, and the next one has no text field at all. An
        // attachment row whose text holds the file name is kept, as exportWithKeyBox shows with
        // agenda.pdf.
        const QJsonObject fileOnly{{"id", "4"}, {"from", "b"}, {"to", "a"}, {"text", ""},
                                   {"attachment", QJsonObject{{"blob", "x"}, {"name", "a.pdf"}}}};
        const QJsonObject noText{{"id", "5"}, {"from", "b"}, {"to", "a"}};
        const QJsonObject inGroup{{"id", "6"}, {"from", "b"}, {"gid", "g1"}, {"text", "大家好"}, {"status", "received"}};
        QTest::newRow("nothing") << QJsonArray{} << QJsonArray{} << QJsonArray{};
        QTest::newRow("only attachments and recalls")
            << QJsonArray{recalled, fileOnly, noText} << QJsonArray{QJsonObject{{"id", "7"}, {"from", "a"}, {"gid", "g1"}, {"text", "x"}, {"status", "retracted"}}}
            << QJsonArray{};
        QTest::newRow("any status but retracted")
            << QJsonArray{text, recalled, failed} << QJsonArray{}
            << QJsonArray{QJsonObject{{"from", "a"}, {"to", "b"}, {"group", false}, {"text", "hi"}},
                          QJsonObject{{"from", "a"}, {"to", "b"}, {"group", false}, {"text", "lost"}}};
        // A group row has no "to" field, so its gid goes there: gid g1 becomes to g1 with group
        // true. The private row comes first in the result.
        QTest::newRow("private rows first")
            << QJsonArray{fileOnly, text} << QJsonArray{inGroup}
            << QJsonArray{QJsonObject{{"from", "a"}, {"to", "b"}, {"group", false}, {"text", "hi"}},
                          QJsonObject{{"from", "b"}, {"to", "g1"}, {"group", true}, {"text", "大家好"}}};
    }

    void collectedRows()
    {
        QFETCH(QJsonArray, privateRows);
        QFETCH(QJsonArray, groupRows);
        QFETCH(QJsonArray, expected);
        // This client never contacts a server. The probe marks it as signed in with its lists,
        // recalls and groups loaded, and the rows are put straight into its store.
        ChatClient client;
        ChatClientProbe::signIn(client, "a", "token");
        ChatClientProbe::setListsLoaded(client);
        ChatClientProbe::setRecallsLoaded(client, true);
        ChatClientProbe::setGroupsLoaded(client, true);
        ChatClientProbe::store(client).insert("messages", privateRows);
        ChatClientProbe::store(client).insert("groupMessages", groupRows);
        // Arrays compare element by element in order, so this checks the sequence as well as the
        // content.
        QCOMPARE(collectBackupRows(client), expected);
    }

    // Signed out, nothing can be exported; once signed in, it can.
    void exportFollowsTheSession()
    {
        // The client exists but has no account yet, which gives the signed-out state to start
        // from.
        auto client = bed->newClient("dora");
        MenuWindow window(client.get());
        QVERIFY(!window.action("exportHistory")->isEnabled());
        QVERIFY(window.action("openHistory")->isEnabled());
        QVERIFY(bed->registerAccount(*client, "dora"));
        // Checked without a wait, so the action has to be enabled by the time registerAccount
        // returns. The sign-out below is given time instead.
        QVERIFY(window.action("exportHistory")->isEnabled());
        client->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!window.action("exportHistory")->isEnabled(), slow);
    }

    // Alice has sent only a recalled text: nothing to back up, and no file dialog.
    void nothingVisibleToBackUp()
    {
        // Checks the precondition first: a visible row left by another test would bring up the
        // file dialog instead of the notice.
        QVERIFY(collectBackupRows(*alice).isEmpty());
        MenuWindow window(alice.get());
        QVERIFY(window.action("exportHistory")->isEnabled());
        ModalAnswers answers;
        QString text;
        // The answer is queued before the action is triggered, because trigger() does not return
        // until the modal dialog has closed.
        answers.then([&](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                text = box->text();
            // The button's label depends on the language in use. The second label is tried only if
            // the first finds no button, and a box still visible after both is accepted directly
            // so that trigger() can return.
            clickButton(dialog, "OK") || clickButton(dialog, "确定");
            if (dialog->isVisible())
                static_cast<QDialog*>(dialog)->accept();
        });
        window.action("exportHistory")->trigger();
        QCOMPARE(answers.unexpected, 0);
        // A single title in the list proves that no file dialog came before or after the notice.
        QCOMPARE(answers.titles, QStringList{"备份聊天记录"});
        QCOMPARE(text, QString("此设备还没有可备份的可见文字消息。"));
    }

    // The key box shows the count and the key, follows new messages, and the
    // saved file holds what it counted.
    void exportWithKeyBox()
    {
        // Texts both ways, a file, and a group text.
        QVERIFY(deliver(*alice, *bob, "早上好"));
        QVERIFY(deliver(*bob, *alice, "早，今天开会"));
        const QString attachment = files.filePath("agenda.pdf");
        QVERIFY(writeFileBytes(attachment, documentBytes(2000)));
        QVERIFY(!alice->stageAttachment(false, bobUid, attachment, "file", {}, QString()).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(bob->messages(), "agenda.pdf").isEmpty(), slow);
        gid = createGroupAndWait(*alice, "周会");
        QVERIFY(!gid.isEmpty());
        QVERIFY(alice->sendGroupText(gid, "群里说一句"));
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(alice->groupMessages(), "群里说一句").isEmpty(), slow);
        const qsizetype before = collectBackupRows(*alice).size();
        // Two private texts, the file's row and the group text make four. The text recalled in
        // initTestCase is not counted.
        QCOMPARE(before, 4);

        MenuWindow window(alice.get());
        QVERIFY(window.action("exportHistory")->isEnabled());
        const QString path = freshPath();
        ModalAnswers answers;
        QStringList fileDialog;
        // Answers are used in the order they are queued: the file dialog, the key box, then the
        // notice that the file was saved.
        answers.then([&](QWidget* dialog) { chooseFile(dialog, path, &fileDialog); });
        KeyBoxSeen seen;
        answers.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            if (!box)
                return;
            // Everything is read before Bob sends his message, so these values belong to the box
            // as it first opened.
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.key = box->informativeText();
            seen.saveEnabled = box->button(QMessageBox::Save)->isEnabled();
            seen.cancelDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
            saveScreenshot(box, "backup-key-box.png");
            // A message arriving now is counted and saved.
            if (bob->sendText(aliceUid, "开会前到的消息"))
                (void)QTest::qWaitFor([&] { return box->text() == rowNumberText(before + 1, path); }, slow);
            // Read whether or not the wait succeeded. If the box never updates, the comparison
            // below then shows its old count, 4 instead of 5.
            seen.laterText = box->text();
            box->button(QMessageBox::Save)->click();
        });
        QString savedText;
        answers.then([&](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                savedText = box->windowTitle() + "|" + box->text();
            static_cast<QDialog*>(dialog)->accept();
        });
        window.action("exportHistory")->trigger();
        QCOMPARE(answers.unexpected, 0);
        // File dialog, key box and saved notice. With no unexpected dialog either, the export
        // showed exactly these three.
        QCOMPARE(answers.answered, 3);
        QCOMPARE(fileDialog.value(0), QString("保存加密备份"));
        QCOMPARE(fileDialog.value(1), QString("Velmor 记录 (*.vlhistory)"));
        QCOMPARE(QFileInfo(fileDialog.value(2)).fileName(), QString("Velmor.vlhistory"));
        // The dialog starts in the documents folder, not where the program was started.
        QCOMPARE(QFileInfo(fileDialog.value(2)).absolutePath(), files.filePath("documents"));
        QCOMPARE(seen.title, QString("保存聊天记录前请妥善保管密钥"));
        QCOMPARE(seen.text, rowNumberText(before, path));
        QCOMPARE(seen.key.size(), 43);
        QVERIFY(seen.saveEnabled);
        // With Cancel as the default button, a stray press of Enter does not go ahead with the
        // export.
        QVERIFY(seen.cancelDefault);
        QCOMPARE(seen.laterText, rowNumberText(before + 1, path));
        // The file's name and its folder, each on a line of its own.
        QCOMPARE(savedText, "备份已保存|文件：" + QFileInfo(path).fileName() + "\n文件夹："
                     + QDir::toNativeSeparators(QFileInfo(path).absolutePath()));

        QJsonObject document;
        QString error;
        // Opens the file with the key exactly as the box displayed it, which proves that the
        // displayed key is the one the file needs.
        QVERIFY2(readHistoryBackup(path, seen.key, document, error), qPrintable(error));
        QCOMPARE(document.value("uid").toString(), aliceUid);
        QCOMPARE(document.value("server").toString(), alice->endpoint());
        QVERIFY(QDateTime::fromString(document.value("date").toString(), Qt::ISODate).isValid());
        // The trailing Z marks the time as UTC, so the date reads the same in every time zone.
        QVERIFY(document.value("date").toString().endsWith('Z'));
        const QJsonArray rows = document.value("rows").toArray();
        QStringList texts;
        for (const QJsonValue& row : rows)
            texts << row.toObject().value("text").toString();
        // The client sends a file's name as its message text.
        QCOMPARE(texts, (QStringList{"早上好", "早，今天开会", "agenda.pdf", "开会前到的消息", "群里说一句"}));
        // Bob's reply, to show that from and to follow the sender of each row and not the account
        // that made the backup.
        QCOMPARE(rows.at(1).toObject(),
                 (QJsonObject{{"from", bobUid}, {"to", aliceUid}, {"group", false}, {"text", "早，今天开会"}}));
        // The group text was sent before the message that arrived during the key box, yet it comes
        // last, because private rows are placed ahead of group rows.
        QCOMPARE(rows.at(4).toObject(),
                 (QJsonObject{{"from", aliceUid}, {"to", gid}, {"group", true}, {"text", "群里说一句"}}));

        // The key went nowhere else: not to the log, the settings or the clipboard.
        QVERIFY(!clientLogLines(*alice).join('\n').contains(seen.key));
        QDirIterator settings(files.filePath("settings"), QDir::Files, QDirIterator::Subdirectories);
        while (settings.hasNext())
            QVERIFY(!readAll(settings.next()).contains(seen.key.toLatin1()));
        QVERIFY(!QApplication::clipboard()->text().contains(seen.key));
        // Reached only if every check above passed, since a failing one returns from the test. The
        // viewer tests therefore never open a doubtful file.
        savedPath = path;
        savedKey = seen.key;
    }

    // Cancel in the key box writes nothing.
    void cancelWritesNothing()
    {
        MenuWindow window(alice.get());
        QVERIFY(window.action("exportHistory")->isEnabled());
        const QString path = freshPath();
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) { chooseFile(dialog, path); });
        answers.click("取消");
        window.action("exportHistory")->trigger();
        // The file dialog and the key box. A third dialog would be the saved notice, which must
        // not appear after a cancel.
        QCOMPARE(answers.answered, 2);
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(!QFileInfo::exists(path));
    }

    // The file opens without an account, group rows marked.
    void viewerWhileSignedOut()
    {
        QVERIFY(!savedPath.isEmpty());
        // A client without an account, to show that reading a backup depends on the file and the
        // key alone.
        auto reader = bed->newClient("reader");
        MenuWindow window(reader.get());
        QVERIFY(!window.action("exportHistory")->isEnabled());
        ModalAnswers answers;
        QStringList fileDialog;
        answers.then([&](QWidget* dialog) { chooseFile(dialog, savedPath, &fileDialog); });
        QString keyPrompt;
        answers.then([&](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            // The echo mode is appended as a number, so the trailing 1 in the expected prompt
            // means that the key is hidden while it is typed.
            if (input)
                keyPrompt = input->windowTitle() + "|" + input->labelText() + "|"
                    + QString::number(input->textEchoMode() == QLineEdit::Password);
            // The added newline imitates a key pasted together with its line break, and the file
            // still has to open.
            enterKey(dialog, savedKey + "\n");
        });
        QString header;
        QStringList lines;
        QString viewerName;
        answers.then([&](QWidget* dialog) {
            viewerName = dialog->windowTitle();
            auto* list = named<QListView>(dialog, "restoredHistory");
            if (!list)
                return;
            // All labels are joined because the test does not know which one carries the account
            // line. The check below compares just the start, as the text after it includes the
            // date.
            for (QLabel* label : dialog->findChildren<QLabel*>())
                header += label->text();
            for (int row = 0; row < list->model()->rowCount(); ++row)
                lines << list->model()->index(row, 0).data().toString();
            saveScreenshot(dialog, "backup-viewer.png");
            clickButton(dialog, "Close") || clickButton(dialog, "关闭");
        });
        window.action("openHistory")->trigger();
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.answered, 3);
        QCOMPARE(fileDialog.value(0), QString("打开加密备份"));
        QCOMPARE(fileDialog.value(1), QString("Velmor 记录 (*.vlhistory);;所有文件 (*)"));
        QCOMPARE(keyPrompt, QString("恢复聊天记录|输入此备份的恢复密钥|1"));
        QCOMPARE(viewerName, QString("只读聊天记录"));
        QVERIFY(header.startsWith(alice->endpoint() + " · UID " + aliceUid + " · "));
        // The same five rows the export counted: four private ones followed by the group text.
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(1), QString("%1 → %2\n早，今天开会").arg(bobUid, aliceUid));
        QCOMPARE(lines.at(4), QString("%1 → 群 %2\n群里说一句").arg(aliceUid, gid));
    }

    void wrongKeyShowsNoViewer()
    {
        QVERIFY(!savedPath.isEmpty());
        auto reader = bed->newClient("reader2");
        MenuWindow window(reader.get());
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) { chooseFile(dialog, savedPath); });
        // A newly made key has the right form but does not belong to this file, so the failure
        // comes from the mismatch and not from malformed input.
        answers.then([&](QWidget* dialog) { enterKey(dialog, newBackupKey()); });
        QString warning;
        answers.then([&](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                warning = box->windowTitle() + "|" + box->text();
            static_cast<QDialog*>(dialog)->accept();
        });
        window.action("openHistory")->trigger();
        QCOMPARE(answers.unexpected, 0);
        // File dialog, key input and warning. A viewer would have been a fourth dialog.
        QCOMPARE(answers.answered, 3);
        QCOMPARE(warning, QString("无法恢复|恢复密钥不匹配，或备份文件已损坏。"));
        QCOMPARE(answers.titles.size(), 3);
    }

    // Rows that all go while the key box is open leave nothing to save.
    void keyBoxWithoutRowsCannotSave()
    {
        MenuWindow window(alice.get());
        const QString path = freshPath();
        // A copy of the whole store, used both as the base for the emptied one and to put Alice's
        // rows back afterwards.
        const QJsonObject kept = ChatClientProbe::store(*alice);
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) { chooseFile(dialog, path); });
        bool saveBefore = false;
        bool saveAfter = true;
        QString textAfter;
        answers.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            if (!box)
                return;
            saveBefore = box->button(QMessageBox::Save)->isEnabled();
            QJsonObject emptied = kept;
            emptied.insert("messages", QJsonArray());
            emptied.insert("groupMessages", QJsonArray());
            QVERIFY(alice->saveStore(emptied));
            // Read straight after saveStore with no wait between, so the box has to follow a store
            // change before that call returns.
            saveAfter = box->button(QMessageBox::Save)->isEnabled();
            textAfter = box->text();
            box->button(QMessageBox::Cancel)->click();
        });
        window.action("exportHistory")->trigger();
        // Restored before any comparison, because a failing one would return at once and leave
        // Alice without rows for the next test.
        QVERIFY(alice->saveStore(kept));
        QCOMPARE(answers.answered, 2);
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(saveBefore);
        QVERIFY(!saveAfter);
        QCOMPARE(textAfter, rowNumberText(0, path));
        QVERIFY(!QFileInfo::exists(path));
    }

    // Signing out while the key box is open closes it; nothing is written.
    void signOutClosesTheKeyBox()
    {
        MenuWindow window(alice.get());
        QVERIFY(window.action("exportHistory")->isEnabled());
        const QString path = freshPath();
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) { chooseFile(dialog, path); });
        bool closed = false;
        answers.then([&](QWidget* dialog) {
            // Signing out may delete the box as well as close it. The QPointer turns null in that
            // case, where a plain pointer would dangle in the wait below.
            QPointer<QWidget> box = dialog;
            alice->logout();
            closed = QTest::qWaitFor([&] { return !box || !box->isVisible(); }, slow);
            // Closes a box that ignored the sign-out, so that trigger() returns and the test fails
            // on the flag instead of hanging.
            if (!closed)
                static_cast<QDialog*>(dialog)->reject();
        });
        window.action("exportHistory")->trigger();
        QVERIFY(closed);
        QCOMPARE(answers.answered, 2);
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!window.action("exportHistory")->isEnabled());
    }
};

QTEST_MAIN(HistoryMenuTest)
#include "tst_historymenu.moc"
