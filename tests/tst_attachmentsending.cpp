// Sending files from the main window: its attach menu, files dropped onto the
// conversation pane, pasted pictures and file links, and a recorded voice
// message, with the window's real ChatClient and two friends on the local
// chat server.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/mainwindowtesting.h"
#include "support/scriptedvoice.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <memory>

namespace {

// Milliseconds, so one minute. It bounds the waits that depend on an upload finishing or on the
// peer receiving something, where the shorter default of QTRY_VERIFY could run out.
constexpr int slow = 60000;

// The attachment names among the rows a client shows.
QStringList attachmentNames(ChatClient& client)
{
    QStringList names;
    for (const QJsonValue& value : client.messages()) {
        // A missing key gives an empty object and then an empty string, so a row without an
        // attachment passes through this chain unharmed and is skipped below.
        const QString name = value.toObject().value("attachment").toObject().value("name").toString();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

// Drags the data over the widget and drops it there, as a drag from another program would.
struct DropResult {
    // The defaults describe a refusal, so a true flag or a copy action in a result comes from what
    // the target answered.
    bool enterAccepted = false;
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool dropAccepted = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

// Sends enter, move and drop in that order, each handled before sendEvent returns, so anything the
// window does at once in response, message boxes included, has happened by the time the result is
// read. The data stays the caller's.
DropResult dropOnto(QWidget* target, QMimeData* data)
{
    DropResult result;
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
    // Move is proposed and the event starts out ignored. A result of accepted and copy therefore
    // shows that the target chose both itself, rather than leaving the event as it came.
    enter.setDropAction(Qt::MoveAction);
    enter.ignore();
    QApplication::sendEvent(target, &enter);
    result.enterAccepted = enter.isAccepted();
    result.enterAction = enter.dropAction();
    // Sent because a real drag has this step between enter and drop. The target's answer to it is
    // not kept.
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
    move.ignore();
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton,
                    Qt::NoModifier);
    // Reset to a move and to ignored again, since this is a new event and carries nothing over
    // from the answer to the enter event.
    drop.setDropAction(Qt::MoveAction);
    drop.ignore();
    QApplication::sendEvent(target, &drop);
    result.dropAccepted = drop.isAccepted();
    result.dropAction = drop.dropAction();
    return result;
}

} // namespace

// One window, one server and one set of friends serve the whole run, so uploads and rows pile up
// from test to test. Tests therefore compare the staged list with its size beforehand, or look for
// file names that no other test uses.
class AttachmentSendingTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    QTemporaryDir files;
    // Declared before the window and the two friend clients, so it is destroyed after them;
    // members go in reverse order.
    std::unique_ptr<ClientTestbed> testbed;
    std::unique_ptr<MainWindow> window;
    // Set by startMainWindow and not owned here, unlike the two friend clients below.
    ChatClient* own = nullptr;
    std::unique_ptr<ChatClient> peer;
    std::unique_ptr<ChatClient> third;
    // Names of the uploads in the order the window staged them.
    QStringList staged;
    // Keys of the uploads already noted. The store is read again in full on every
    // transfersChanged, and without this set one upload would enter the staged list several times.
    QSet<QString> seenBlobs;

    template <class T>
    T* find(const char* name) { return named<T>(window.get(), name); }

    // Opens the conversation with a friend by picking its row, or closes it when given null, which
    // leaves currentConversation empty. A failed QCOMPARE in here marks the test as failed but
    // returns only from this helper, so the caller carries on.
    void select(ChatClient* friendClient)
    {
        auto* list = find<QListWidget>("friendList");
        if (!friendClient) {
            list->setCurrentRow(-1);
            QCOMPARE(window->currentConversation(), QString());
            return;
        }
        list->setCurrentItem(itemFor(list, friendClient->userId()));
        QCOMPARE(window->currentConversation(), friendClient->userId());
    }

    // Writes a file of the given size and returns its path, or an empty string if writing failed.
    // The name matters: recordNamed and the staged list know a file by nothing else.
    QString document(const QString& name, qint64 size = 2000)
    {
        const QString path = files.filePath(name);
        return writeFileBytes(path, documentBytes(size)) ? path : QString();
    }

    // Polls the peer until the condition holds.
    bool peerUntil(const std::function<bool()>& condition)
    {
        // The condition is tested before each poll, so a state already reached returns at once
        // without asking the server. The result is false when the time runs out, and callers must
        // check it.
        return QTest::qWaitFor([&] {
            if (condition())
                return true;
            ClientTestbed::pollOnce(*peer);
            return false;
        }, slow);
    }

    // Searches the client's stored transfers by the name in their manifest and returns an empty
    // object if there is none. Direction is not looked at, and with two records of one name the
    // first in key order wins, so callers need unique names.
    QJsonObject recordNamed(const QString& name)
    {
        const QJsonObject transfers = ChatClientProbe::store(*own).value("transfers").toObject();
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it.value().toObject().value("manifest").toObject().value("name").toString() == name)
                return it.value().toObject();
        }
        return {};
    }

private slots:
    // The order matters: the window's account must exist before it can make friends, and both
    // friends must exist before the list can reach two rows. If a check fails here, Qt Test runs
    // none of the test functions.
    void initTestCase()
    {
        QVERIFY(files.isValid());
        own = startMainWindow(settingsDirectory, testbed, window);
        QVERIFY(own);
        QVERIFY(registerThroughPage(window.get(), "sender", ClientTestbed::password));
        peer = testbed->registeredClient("peerone", "peer");
        QVERIFY(peer);
        third = testbed->registeredClient("thirdone", "third");
        QVERIFY(third);
        QVERIFY(testbed->makeFriends(*own, *peer));
        QVERIFY(testbed->makeFriends(*own, *third));
        QTRY_COMPARE(find<QListWidget>("friendList")->count(), 2);
        // Turns the store, which is sorted by key, into a list in staging order by adding what is
        // new at each signal. Two uploads that first appeared in the same signal would be added in
        // key order instead, so the order checks rely on one signal per staged file.
        connect(own, &ChatClient::transfersChanged, this, [this] {
            const QJsonObject transfers = ChatClientProbe::store(*own).value("transfers").toObject();
            for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                const QJsonObject record = it.value().toObject();
                if (record.value("direction").toString() != QLatin1String("upload") || seenBlobs.contains(it.key()))
                    continue;
                seenBlobs.insert(it.key());
                staged.append(record.value("manifest").toObject().value("name").toString());
            }
        });
    }

    void cleanupTestCase()
    {
        // Destroyed by hand instead of with the members, so that the window is gone before the
        // voice factory is replaced by an empty one.
        window.reset();
        VoiceInput::setFactory({});
    }

    // Runs before each test function and each data row, so a test may leave another conversation
    // open, or none, without affecting the next.
    void init() { select(peer.get()); }

    void attachMenu()
    {
        auto* button = find<QToolButton>("privateMedia");
        QCOMPARE(button->popupMode(), QToolButton::InstantPopup);
        QMenu* menu = button->menu();
        QVERIFY(menu);
        QStringList names;
        QStringList texts;
        for (QAction* action : menu->actions()) {
            names.append(action->objectName());
            texts.append(action->text());
        }
        // The whole list is compared, so an added entry, a changed order or a separator, which
        // would show up as an empty name, fails here.
        QCOMPARE(names, QStringList({"privateMediaImage", "privateMediaFile", "privateMediaVoice",
                                     "privateMediaTransfers"}));
        QCOMPARE(texts, QStringList({"图片、GIF 或视频…", "文件…", "录制语音…", "传输进度"}));
        QCOMPARE(find<QAction>("privateMediaImage")->toolTip(),
                 QString("图片和视频仅在线转发。发送方和接收方都需在线。"));

        // Shows the menu under the button and reads the entries only then, so changes made as the
        // menu opens are counted. Unlike exec, popup returns at once, which leaves the menu open
        // for the screenshots.
        const auto enabledOnShow = [&] {
            menu->popup(button->mapToGlobal(QPoint(0, button->height())));
            QStringList enabled;
            for (QAction* action : menu->actions())
                if (action->isEnabled())
                    enabled.append(action->objectName());
            return enabled;
        };
        // A failed check returns early from the test; without this guard the popup would stay open
        // over the tests that follow.
        const auto closeMenu = qScopeGuard([menu] { menu->hide(); });
        select(nullptr);
        QCOMPARE(enabledOnShow(), QStringList({"privateMediaTransfers"}));
        // Greyed as the window's style greys it, not drawn like the entry that works.
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const QColor disabledInk = entryInk(menu, find<QAction>("privateMediaFile"));
        const QColor enabledInk = entryInk(menu, find<QAction>("privateMediaTransfers"));
        // Compares the drawn colours, because an entry can be disabled and still look like one
        // that works. The message gives both colours on failure.
        QVERIFY2(colourDistance(disabledInk, enabledInk) > 60,
                 qPrintable(disabledInk.name() + " " + enabledInk.name()));
        QVERIFY(saveScreenshot(menu, "attach-menu-disabled.png"));
        // Closed before the conversation changes, so that the next popup is a fresh opening and
        // the entries are judged again.
        menu->hide();
        select(peer.get());
        QCOMPARE(enabledOnShow(), names);
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QVERIFY(saveScreenshot(menu, "attach-menu.png"));
        menu->hide();
    }

    void menuFollowsTheLanguage()
    {
        QVERIFY(setInterfaceLanguage("en"));
        QTRY_COMPARE(find<QAction>("privateMediaImage")->text(), QString("Image, GIF, or video…"));
        // Read while English is active but compared only after the switch back. A wrong string
        // then fails with Chinese restored, which later tests need for the titles and names they
        // compare.
        const QString tip = find<QAction>("privateMediaImage")->toolTip();
        const QString voice = find<QAction>("privateMediaVoice")->text();
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE(find<QAction>("privateMediaImage")->text(), QString("图片、GIF 或视频…"));
        QCOMPARE(tip, QString("Images and videos are relayed live. Both the sender and recipient must be online."));
        QCOMPARE(voice, QString("Record voice message…"));
    }

    void dropThreeFiles()
    {
        const QStringList names{"first.pdf", "second.pdf", "third.pdf"};
        QList<QUrl> urls;
        for (const QString& name : names)
            urls.append(QUrl::fromLocalFile(document(name)));
        QMimeData data;
        data.setUrls(urls);
        auto* editor = find<QTextEdit>("messageEditor");
        const QString before = editor->toPlainText();
        const DropResult result = dropOnto(find<QWidget>("chatPanel"), &data);
        QVERIFY(result.enterAccepted);
        // A move was proposed, but the files must stay where they are: a program told that its
        // drag was a move may delete the originals.
        QCOMPARE(result.enterAction, Qt::CopyAction);
        QVERIFY(result.dropAccepted);
        QCOMPARE(result.dropAction, Qt::CopyAction);
        // Everything from the first name to the end of the list must be these three in the order
        // they were dropped. There is no wait, so the uploads must be recorded before the drop
        // returns.
        QCOMPARE(staged.mid(staged.indexOf("first.pdf")), names);
        // A text editor would by default insert dropped links as text, so the draft is checked
        // too.
        QCOMPARE(editor->toPlainText(), before);
        QVERIFY(peerUntil([&] {
            const QStringList shown = attachmentNames(*peer);
            // Only presence is checked on the peer's side, not the order of arrival or which other
            // rows it shows.
            return std::all_of(names.begin(), names.end(), [&](const QString& name) { return shown.contains(name); });
        }));
    }

    // The first file brings up a box, during which the user opens another conversation.
    void switchDuringADropStops()
    {
        const QString huge = files.filePath("huge.bin");
        {
            QFile sparse(huge);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            // One byte above the limit of 2,500,000,000. Resizing sets the length without writing
            // the content, so this stays quick, and on file systems with sparse files it takes
            // hardly any space.
            QVERIFY(sparse.resize(2500000001));
        }
        QMimeData data;
        // The oversized file must come first: its box has to open while the two acceptable files
        // are still waiting.
        data.setUrls({QUrl::fromLocalFile(huge), QUrl::fromLocalFile(document("later-one.pdf")),
                      QUrl::fromLocalFile(document("later-two.pdf"))});
        const qsizetype before = staged.size();
        ModalAnswers answers;
        QString text;
        QWidget* owner = nullptr;
        // Runs while the box is open, that is, inside the dropOnto call below. The conversation
        // changes before the click on OK, so the drop resumes with another friend selected.
        answers.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            text = box->text();
            owner = box->parentWidget();
            select(third.get());
            box->button(QMessageBox::Ok)->click();
        });
        dropOnto(find<QWidget>("chatPanel"), &data);
        // The window's, not the styled pane's the file was dropped on.
        QCOMPARE(owner, find<QWidget>("chatPanel")->window());
        QCOMPARE(answers.answered, 1);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.titles, QStringList({"文件过大"}));
        QCOMPARE(text, QString("单个文件最大为 2,500,000,000 字节。"));
        // Both later files are small enough to send, so an unchanged count shows that they went
        // neither to the friend they were dropped for nor to the one opened since.
        QCOMPARE(staged.size(), before);
        QVERIFY(recordNamed("later-one.pdf").isEmpty());
    }

    void onlyLocalFilesWithoutHost()
    {
        // A link through a host that, read as a path, names a file here: only the host stops it.
        const QString remote = document("remote.pdf");
        const QStringList parts = remote.split('/', Qt::SkipEmptyParts);
        QUrl shared;
        shared.setScheme("file");
        shared.setHost(parts.first());
        shared.setPath("/" + parts.mid(1).join('/'));
        // These two checks secure the premise: isLocalFile looks at the scheme alone, and the path
        // leads to a real file, so neither would be a reason to skip the link.
        QVERIFY(shared.isLocalFile());
        QVERIFY(QFileInfo(shared.toLocalFile()).isFile());
        QMimeData data;
        data.setUrls({shared, QUrl("http://example.com/web.pdf"), QUrl::fromLocalFile(document("local.pdf"))});
        const qsizetype before = staged.size();
        const DropResult result = dropOnto(find<QWidget>("chatPanel"), &data);
        QVERIFY(result.dropAccepted);
        // The two unsuitable links are passed over without stopping the rest, so the last one is
        // still staged.
        QCOMPARE(staged.mid(before), QStringList({"local.pdf"}));
    }

    // Staging would follow a link and send the file it points to.
    void symbolicLinkIsRefused()
    {
        const QString target = document("pointed-at.pdf");
        const QString link = files.filePath("link.pdf");
        QVERIFY(QFile::link(target, link));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(link)});
        const qsizetype before = staged.size();
        const DropResult result = dropOnto(find<QWidget>("chatPanel"), &data);
        // Accepting the drop says only that the pane handled it. The target is an ordinary small
        // document, so being a link is all that keeps it from being staged.
        QVERIFY(result.dropAccepted);
        QCOMPARE(staged.size(), before);
    }

    void dropWithoutConversation()
    {
        select(nullptr);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(document("nowhere.pdf"))});
        const qsizetype before = staged.size();
        // Attached before the drop so that no failure is missed. Only the one message is looked
        // for below; other failures of the client do not matter here.
        QSignalSpy failed(own, &ChatClient::failed);
        const DropResult result = dropOnto(find<QWidget>("chatPanel"), &data);
        QVERIFY(result.enterAccepted);
        QVERIFY(result.dropAccepted);
        QCOMPARE(staged.size(), before);
        // Not even the client's refusal: nothing was tried.
        QVERIFY(std::none_of(failed.begin(), failed.end(), [](const QList<QVariant>& args) {
            return args.first().toString() == QString("当前会话不可发送附件。");
        }));
    }

    void plainTextReachesTheComposer()
    {
        auto* editor = find<QTextEdit>("messageEditor");
        editor->clear();
        QMimeData data;
        data.setText("dropped words");
        const qsizetype before = staged.size();
        // Sent to the viewport, because that is the widget of a text edit that receives drops.
        dropOnto(editor->viewport(), &data);
        QCOMPARE(editor->toPlainText(), QString("dropped words"));
        QCOMPARE(staged.size(), before);
        editor->clear();
    }

    void pastedPicture_data()
    {
        QTest::addColumn<QImage>("picture");
        QTest::addColumn<bool>("sent");
        QImage small(40, 30, QImage::Format_RGB32);
        small.fill(Qt::darkCyan);
        QTest::newRow("small picture") << small << true;
        // One bit a pixel keeps the picture small in memory.
        QImage huge(5001, 5000, QImage::Format_Mono);
        huge.fill(0);
        // 5001 × 5000 is 25,005,000 pixels, just over the limit. At one bit each that takes about
        // 3 MB, against about 100 MB at 32 bits.
        QTest::newRow("above 25,000,000 pixels") << huge << false;
    }

    void pastedPicture()
    {
        QFETCH(QImage, picture);
        QFETCH(bool, sent);
        auto* editor = find<QTextEdit>("messageEditor");
        editor->clear();
        editor->setFocus();
        QApplication::clipboard()->setImage(picture);
        // Created before the paste, so the signal is caught however soon it comes.
        QSignalSpy stagedSpy(own, &ChatClient::attachmentStaged);
        const qsizetype before = staged.size();
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        // Holds for both rows: a picture is either sent or refused, but never ends up in the
        // draft.
        QCOMPARE(editor->toPlainText(), QString());
        if (!sent) {
            QCOMPARE(staged.size(), before);
            return;
        }
        // The upload must be on record as soon as the key press has been handled. The picture has
        // no file of its own, so it is found under the name the window gives it.
        const QJsonObject record = recordNamed("image.png");
        QVERIFY(!record.isEmpty());
        const QString blob = record.value("manifest").toObject().value("blob").toString();
        const QString source = record.value("source").toString();
        QCOMPARE(QFileInfo(source).fileName(), QString("image.png"));
        QVERIFY(QFileInfo(source).isFile());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(stagedSpy.begin(), stagedSpy.end(),
                                             [&](const QList<QVariant>& args) { return args.first().toString() == blob; }),
                                 slow);
        // The source file must exist while it is being staged, and once attachmentStaged has named
        // this blob its whole folder must go, not just the file. Removing it earlier could take
        // the data away from the upload.
        QTRY_VERIFY(!QFileInfo::exists(QFileInfo(source).path()));
    }

    void pastedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("inserted");
        // The link stands in the middle of a sentence, yet nothing at all is inserted, not even
        // the word before it. The next row does the same in capitals, since URL schemes ignore
        // case.
        QTest::newRow("file link") << "see file:///etc/hostname" << "";
        QTest::newRow("file link in capitals") << "FILE:///etc/hostname" << "";
        QTest::newRow("ordinary text") << "plain pasted words" << "plain pasted words";
    }
    void pastedText()
    {
        QFETCH(QString, text);
        auto* editor = find<QTextEdit>("messageEditor");
        editor->clear();
        editor->setFocus();
        QApplication::clipboard()->setText(text);
        const qsizetype before = staged.size();
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        // QTEST compares with the column of that name in the current data row.
        QTEST(editor->toPlainText(), "inserted");
        QCOMPARE(staged.size(), before);
        editor->clear();
    }

    // A paste on a button of the pane is not a paste into a conversation.
    void pasteOutsideAnEditorPasses()
    {
        QImage picture(10, 10, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QApplication::clipboard()->setImage(picture);
        auto* send = find<QPushButton>("sendButton");
        // Delivered straight to the button, so it does not depend on focus. A button has no use
        // for Ctrl+V, and a key event left ignored travels up to the parent widgets, where the
        // pane could mistake it for a paste.
        QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
        const qsizetype before = staged.size();
        QApplication::sendEvent(send, &paste);
        QCOMPARE(staged.size(), before);
    }

    void voiceMessageReachesThePeer()
    {
        auto script = scriptMicrophone();
        script->frames = QByteArray(32000, '\x11');
        QSignalSpy stagedSpy(own, &ChatClient::attachmentStaged);
        ModalAnswers answers;
        QString recording;
        // Must be set up before the action is triggered, because the trigger returns only after
        // the dialog has closed. The first click on the record button starts the recording, the
        // second ends it, and the third click sends it.
        answers.then([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("语音消息"));
            QTest::mouseClick(named<QPushButton>(dialog, "recordVoice"), Qt::LeftButton);
            QTest::mouseClick(named<QPushButton>(dialog, "recordVoice"), Qt::LeftButton);
            QTest::mouseClick(named<QPushButton>(dialog, "sendRecording"), Qt::LeftButton);
        });
        find<QAction>("privateMediaVoice")->trigger();
        QCOMPARE(answers.answered, 1);
        QCOMPARE(answers.unexpected, 0);
        const QJsonObject record = recordNamed("语音消息.wav");
        QVERIFY(!record.isEmpty());
        // The upload is tied to the friend whose conversation was open.
        QCOMPARE(record.value("scope").toString(), peer->userId());
        const QString blob = record.value("manifest").toObject().value("blob").toString();
        const QString source = record.value("source").toString();
        // The file on disk and the attachment have different names: the friend sees the one from
        // the manifest, not this one.
        QCOMPARE(QFileInfo(source).fileName(), QString("voice.wav"));
        QVERIFY(QFileInfo(source).isFile());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(stagedSpy.begin(), stagedSpy.end(),
                                             [&](const QList<QVariant>& args) { return args.first().toString() == blob; }),
                                 slow);
        QTRY_VERIFY(!QFileInfo::exists(QFileInfo(source).path()));

        QJsonObject received;
        QVERIFY(peerUntil([&] {
            for (const QJsonValue& value : peer->messages()) {
                // Matched by blob instead of by name, which ties the row to this very upload.
                if (value.toObject().value("attachment").toObject().value("blob").toString() == blob)
                    received = value.toObject();
            }
            return !received.isEmpty();
        }));
        QCOMPARE(received.value("attachment").toObject().value("kind").toString(), QString("voice"));
        QCOMPARE(received.value("attachment").toObject().value("name").toString(), QString("语音消息.wav"));
    }

    // Opening another conversation while recording closes the recorder unsent.
    void switchDuringRecordingSendsNothing()
    {
        auto script = scriptMicrophone();
        script->frames = QByteArray(32000, '\x22');
        const qsizetype before = staged.size();
        ModalAnswers answers;
        bool closed = false;
        answers.then([&](QWidget* dialog) {
            // The switch may delete the dialog outright. The guarded pointer then turns null,
            // which counts as closed below, where a plain pointer would dangle.
            QPointer<QWidget> recorder = dialog;
            QTest::mouseClick(named<QPushButton>(dialog, "recordVoice"), Qt::LeftButton);
            select(third.get());
            // Raised by hand so that the window reacts to a change in the client now, before the
            // next line looks at the recorder.
            emit own->changed();
            closed = !recorder || !recorder->isVisible();
            // If the recorder is still open it is closed here; otherwise the trigger below would
            // not return and the test would hang instead of failing at the check on closed.
            if (!closed)
                static_cast<QDialog*>(recorder.data())->reject();
        });
        find<QAction>("privateMediaVoice")->trigger();
        QCOMPARE(answers.answered, 1);
        QVERIFY(closed);
        // Closing the dialog is not enough: the microphone must have been stopped too, although
        // the record button was never clicked a second time.
        QVERIFY(!script->running);
        QCOMPARE(staged.size(), before);
    }
};

// Creates the QApplication that the widgets need and runs the private slots in the order they are
// declared.
QTEST_MAIN(AttachmentSendingTest)
#include "tst_attachmentsending.moc"
