// Opening received attachments end to end: Alice sends, Bob's transcript in a
// main window opens through the download dialog. Pictures reach the image
// viewer, documents the desktop (a stub here) unless they would run, HTML the
// HTML preview, videos the player under their detected name; a recall during
// the download closes the dialog; inline voice plays and pauses; a press on
// an attachment opens it and a longer move drags it out.

#include "conversation_view/openedcopies.h"
#include "conversation_view/transcript.h"
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/mediafiles.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QAudioDevice>
#include <QBuffer>
#include <QDesktopServices>
#include <QDirIterator>
#include <QDrag>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMimeData>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>

namespace {

// Upper limit in milliseconds for waits on the network or on playback. The waits end as soon as
// their condition holds, so a high value costs time only on failure.
constexpr int slow = 60000;

// Receives file URLs in place of the desktop. QDesktopServices finds open() by its name through
// the meta-object, so it has to remain a slot that takes a QUrl.
class FileUrlStub : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    QStringList existed;  // the files as they were when handed over
public slots:
    void open(const QUrl& url)
    {
        opened.append(url);
        // Checked at the moment of the call, because a copy could be removed before the test gets
        // to look. A URL without a file appears in opened but not in existed.
        if (QFileInfo(url.toLocalFile()).isFile())
            existed.append(QFileInfo(url.toLocalFile()).fileName());
    }
};

// A real encoded picture, so that detection by content and the viewer's decoder both accept it.
QByteArray pngPicture()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray elfBytes()
{
    // The literal is split after \x7f because the E of "ELF" is itself a hex digit and would be
    // read as part of the escape.
    QByteArray bytes("\x7f" "ELF\x02\x01\x01", 7);
    // Fills the 7 bytes up to the 16 of the ELF identification; type, machine and version follow
    // directly. The rest is filler, enough for detection but not a program that could run.
    bytes += QByteArray(9, '\0');
    bytes += QByteArray("\x02\x00\x3e\x00\x01\x00\x00\x00", 8);  // executable, x86-64
    bytes += documentBytes(400, 3).mid(9);
    return bytes;
}

// Every file below the "opened-" directories where the program makes them.
QStringList openedFiles()
{
    // Paths are relative to the cache, so a test can filter them by file name. The list is empty
    // if no copy has been made yet.
    QStringList files;
    const QString cache = openedCopiesLocation();
    QDirIterator it(cache, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash in front matches a directory whose name begins with "opened-", so other files
        // in the cache are left out.
        if (path.contains("/opened-"))
            files.append(QDir(cache).relativeFilePath(path));
    }
    return files;
}

} // namespace

// The tests share two befriended clients, one window and one transcript, and messages pile up from
// one test to the next. The files sent carry different names, so a search for a leftover copy by
// that name does not hit another test's file.
class AttachmentOpeningTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;
    QTemporaryDir files;
    // Declared before the clients and so destroyed after them: the server in the test bed outlives
    // its users even if cleanup does not run.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    std::unique_ptr<QMainWindow> window;
    // Belongs to the window through its parent widget, so it must not be used once the window is
    // gone.
    QTextBrowser* browser = nullptr;
    Transcript* transcript = nullptr;

    // Sends a file from Alice and waits until Bob holds its message; the message id.
    QString send(const QString& name, const QByteArray& bytes, const QString& kind = "file")
    {
        const QString path = files.filePath(name);
        if (!writeFileBytes(path, bytes))
            return {};
        // Returns the blob id, which is the only link between what Alice staged and the row Bob
        // receives; the message id is not known at this point.
        const QString blob = alice->stageAttachment(false, bobUid, path, kind, {}, {});
        if (blob.isEmpty())
            return {};
        QString id;
        // Waits for a row with this blob and a seq above zero; a row without a seq counts as 0 and
        // is passed over. On timeout the id stays empty, which callers check.
        const bool arrived = QTest::qWaitFor([&] {
            for (const QJsonValue& value : bob->messages()) {
                const QJsonObject row = value.toObject();
                if (row.value("attachment").toObject().value("blob").toString() == blob
                    && row.value("seq").toInteger(0) > 0)
                    id = row.value("id").toString();
            }
            return !id.isEmpty();
        }, slow);
        return arrived ? id : QString();
    }
    // Bob's conversation with Alice, rendered; the index of the message among the shown rows.
    int show(const QString& id)
    {
        // Keeps rows that Alice sent or received, so messages of Bob's other conversations cannot
        // shift the index.
        QJsonArray rows;
        for (const QJsonValue& value : bob->messages()) {
            const QJsonObject row = value.toObject();
            if (row.value("from").toString() == aliceUid || row.value("to").toString() == aliceUid)
                rows.append(row);
        }
        transcript->render(aliceUid, bobUid, rows, {{aliceUid, "Alice"}});
        // Links are numbered within the last 40 rows: with 45 rows the first shown is row 5, and
        // row 44 gets index 39. The 40 has to match the number of rows the transcript shows, or
        // the tests activate the wrong link.
        const qsizetype first = qMax<qsizetype>(0, rows.size() - 40);
        for (qsizetype i = first; i < rows.size(); ++i) {
            if (rows.at(i).toObject().value("id").toString() == id)
                return int(i - first);
        }
        // The message is not in the conversation or is older than the rows shown.
        return -1;
    }
    QString blobOf(const QString& id)
    {
        return storedMessage(*bob, false, id).value("attachment").toObject().value("blob").toString();
    }
    // The viewport point of the first attachment link of shown row `index`.
    QPoint linkPoint(int index)
    {
        // Finds the link in the laid-out document by its target, so tests do not depend on fixed
        // coordinates. Callers treat a negative x as not found.
        const QString href = QString("#media%1").arg(index);
        for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (fragment.charFormat().anchorHref() == href) {
                    QTextCursor cursor(browser->document());
                    // One character into the link, so that the point lies inside it and not on its
                    // leading edge. A link of a single character uses its start.
                    cursor.setPosition(fragment.position() + qMin(1, fragment.length() - 1));
                    return browser->cursorRect(cursor).center();
                }
            }
        }
        return {-1, -1};
    }

    // Moves the pressed mouse to `to`; the drag that move started, before the event loop
    // runs again and lets it go.
    QDrag* dragTo(QWidget* viewport, const QPoint& to)
    {
        // Earlier drags may still be children of the browser, so only one that was not there
        // before the move counts.
        const QList<QDrag*> before = browser->findChildren<QDrag*>();
        // A move has no button of its own; the held left button goes into the separate buttons
        // argument, without which the move would not look like a drag.
        QMouseEvent move(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        // sendEvent() delivers directly, without the event loop. When it returns, a drag has been
        // started and its object still exists.
        QApplication::sendEvent(viewport, &move);
        for (QDrag* drag : browser->findChildren<QDrag*>()) {
            if (!before.contains(drag) && drag->mimeData())
                return drag;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(files.isValid());
        // Set before the test bed and the clients are created, so that cache paths taken from this
        // variable lie in the temporary directory and not in the user's own cache.
        qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);

        window = std::make_unique<QMainWindow>();
        auto* central = new QWidget(window.get());
        browser = new QTextBrowser(central);
        auto* quote = new QLabel(central);
        transcript = new Transcript(browser, quote, [](const QString&) {});
        // A plain pointer without ownership: the client must stay alive as long as the transcript
        // uses it.
        transcript->client = bob.get();
        window->setCentralWidget(central);
        // The central widget has no layout, so the browser keeps the size it is given here.
        browser->resize(700, 500);
        window->resize(720, 540);
        window->show();
        // linkPoint() and the mouse events need a window that is shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanupTestCase()
    {
        // The window goes first because what it shows refers to Bob's client; both clients go
        // before the test bed they are connected to.
        window.reset();
        alice.reset();
        bob.reset();
    }

    // Runs before each test. A test that failed halfway may have left replies held, and the next
    // download would then wait in vain.
    void init() { bed->server().releaseReplies("blob_get"); }

    // The document waits in the download dialog until the server answers;
    // then it goes to the desktop, and its copy stays for the desktop to read.
    void documentThroughTheDownloadDialog()
    {
        const QString id = send("plan.pdf", documentBytes(120000, 5));
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        QVERIFY(index >= 0);
        FileUrlStub stub;
        QDesktopServices::setUrlHandler("file", &stub, "open");
        // Held before the link is activated, so the dialog is certain to be still open when its
        // status is read.
        bed->server().holdReplies("blob_get");
        // The answers are queued before activateLink(), because the dialogs run within that call;
        // the checks after it rely on their being closed.
        ModalAnswers answers;
        QString status;
        answers.then([&](QWidget* dialog) {
            // Only once the request has reached the server is the download under way and its
            // status worth reading.
            QTRY_VERIFY(!bed->server().receivedFor("blob_get").isEmpty());
            status = named<QLabel>(dialog, "downloadStatus")->text();
            QVERIFY(saveScreenshot(dialog, "download-dialog.png"));
            bed->server().releaseReplies("blob_get");
        });
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        // The handler applies to the whole process, so it is removed before the checks, where a
        // failure leaves the test at once.
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(answers.titles, QStringList{"下载并验证附件"});
        QCOMPARE(answers.unexpected, 0);
        // Whether the transfer is already running or still queued depends on timing, so both texts
        // are accepted.
        QVERIFY(status.startsWith("传输中 · ") || status.startsWith("排队中 · "));
        // The file was there when it was handed over; the last check shows that it is still there
        // afterwards.
        QCOMPARE(stub.existed, QStringList{"plan.pdf"});
        QCOMPARE(QFileInfo(stub.opened.first().toLocalFile()).dir().dirName().left(7), QString("opened-"));
        QVERIFY(openedFiles().filter("plan.pdf").size() == 1);
    }

    void pictureOpensInTheViewer()
    {
        const QString id = send("kite.png", pngPicture());
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        ModalAnswers answers;
        bool image = false;
        // One answer for the download dialog, one for the viewer. The same callback serves both:
        // it recognises the viewer by its image label and leaves the download dialog to close by
        // itself.
        for (int i = 0; i < 2; ++i) {
            answers.then([&](QWidget* dialog) {
                if (named<QLabel>(dialog, "mediaImage")) {
                    image = true;
                    static_cast<QDialog*>(dialog)->accept();
                }
            });
        }
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        QVERIFY(image);
        // The viewer comes last and has the name of the attachment as its title.
        QCOMPARE(answers.titles.last(), QString("kite.png"));
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(openedFiles().filter("kite.png").isEmpty());  // removed once the viewer closed
    }

    void recallDuringTheDownload()
    {
        const QString id = send("secret.pdf", documentBytes(150000, 9));
        QVERIFY(!id.isEmpty());
        const QString blob = blobOf(id);
        const int index = show(id);
        FileUrlStub stub;
        QDesktopServices::setUrlHandler("file", &stub, "open");
        // The replies stay held until activateLink() has returned. The dialog can therefore close
        // only because of the recall, not because the download finished.
        bed->server().holdReplies("blob_get");
        ModalAnswers answers;
        answers.then([&](QWidget*) {
            // This download's own request, held: earlier tests' requests do not count.
            QTRY_VERIFY(bed->server().heldCount("blob_get") > 0);
            alice->retractMessage(id);
        });
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        QDesktopServices::unsetUrlHandler("file");
        bed->server().releaseReplies("blob_get");
        QCOMPARE(answers.titles, QStringList{"下载并验证附件"});
        // Even with the reply released, nothing may be opened, the transfer has to stand as
        // cancelled and no copy may be left.
        QVERIFY(stub.opened.isEmpty());
        QCOMPARE(transferOf(*bob, blob).value("status").toString(), QString("cancelled"));
        QVERIFY(openedFiles().filter("secret").isEmpty());
    }

    void desktopNeverRunsPrograms_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("opened");
        // The end record of a ZIP archive, 4 bytes of signature and 18 zero bytes, is by itself a
        // valid empty archive.
        QByteArray zip("PK\x05\x06", 4);
        zip += QByteArray(18, '\0');
        QTest::newRow("shell script") << "run.sh" << QByteArray("#!/bin/sh\necho hello\n") << false;
        // There is no suffix to go by, so only the "#!" at the start of the content gives the
        // script away.
        QTest::newRow("script without suffix") << "tidy" << QByteArray("#!/bin/sh\nrm -rf ~/tmp\n") << false;
        QTest::newRow("launcher") << "open.desktop"
                                  << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=xterm\n") << false;
        QTest::newRow("ELF file") << "viewer" << elfBytes() << false;
        // Same bytes as the ZIP row below, with the opposite result: here the decision hangs on
        // the name alone.
        QTest::newRow("Java archive") << "tool.jar" << zip << false;
        QTest::newRow("ZIP archive") << "photos.zip" << zip << true;
    }
    void desktopNeverRunsPrograms()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, opened);
        const QString id = send(name, bytes);
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        FileUrlStub stub;
        QDesktopServices::setUrlHandler("file", &stub, "open");
        ModalAnswers answers;
        QString refusal;
        // The second answer is for the message box that explains a refusal; for a file that is
        // opened, the download dialog is the only one to serve.
        for (int i = 0; i < 2; ++i) {
            answers.then([&](QWidget* dialog) {
                if (dialog->windowTitle() == "打开文件") {
                    // "qt_msgbox_label" is the name Qt gives the text label of a QMessageBox. The
                    // text has to be read before accept() closes the box.
                    refusal = dialog->findChild<QLabel*>("qt_msgbox_label")->text();
                    static_cast<QDialog*>(dialog)->accept();
                }
            });
        }
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(stub.opened.size(), opened ? 1 : 0);
        // The explanation appears exactly when the file is held back, so a refusal is never silent
        // and an opened file brings no warning.
        QCOMPARE(refusal.isEmpty(), opened);
        if (!opened)
            QVERIFY(openedFiles().filter(name).isEmpty());
    }

    void htmlNamedPlainTextOpensInThePreview()
    {
        // The content alone would pass for plain text, so the preview has to be chosen by the
        // name.
        const QString id = send("notes.html", "just some plain words, no markup at all\n");
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        ModalAnswers answers;
        QString page;
        for (int i = 0; i < 2; ++i) {
            answers.then([&](QWidget* dialog) {
                if (auto* html = dialog->findChild<QTextBrowser*>("localHtmlPage")) {
                    // Copied while the dialog is open, as its page is not available after the
                    // dialog has closed.
                    page = html->toPlainText();
                    static_cast<QDialog*>(dialog)->accept();
                }
            });
        }
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        QCOMPARE(page.trimmed(), QString("just some plain words, no markup at all"));
        QCOMPARE(answers.unexpected, 0);
    }

    void videoGetsItsDetectedName()
    {
        // The first box states its length as 0x18, the 24 bytes written here. The literals are
        // split where an f follows, since it would otherwise count as part of the hex escape.
        QByteArray mp4("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24);
        // The second box states 0x0bc0 = 3008 bytes: 8 of header and 3000 of filler. The file is
        // thus consistent in its structure but holds no track to play.
        mp4 += QByteArray("\x00\x00\x0b\xc0" "free", 8) + QByteArray(3000, char(0x11));
        const QString id = send("clip.bin", mp4, "video");
        QVERIFY(!id.isEmpty());
        QCOMPARE(storedMessage(*bob, false, id).value("attachment").toObject().value("kind").toString(),
                 QString("video"));
        const int index = show(id);
        ModalAnswers answers;
        QStringList during;
        // The download dialog closes by itself, the player is closed here, and the third answer
        // covers a further dialog, which is simply dismissed.
        for (int i = 0; i < 3; ++i) {
            answers.then([&](QWidget* dialog) {
                if (dialog->windowTitle() == "播放视频") {
                    // Listed while the player is open, since this is when the copy has to exist
                    // under its detected name.
                    during = openedFiles();
                    static_cast<QDialog*>(dialog)->reject();
                } else if (dialog->windowTitle() != "下载并验证附件") {
                    static_cast<QDialog*>(dialog)->reject();
                }
            });
        }
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        QVERIFY(answers.titles.contains("播放视频"));
        // The copy is called video.mp4 although the attachment came as clip.bin: the suffix
        // follows the content, not the sender's name.
        QVERIFY2(during.filter(QRegularExpression("/video\\.mp4$")).size() == 1, qPrintable(during.join(", ")));
        QVERIFY(during.filter("clip.bin").isEmpty());
    }

    void inlineVoice()
    {
        const QString first = send("one.wav", mediafiles::toneWav(1500), "voice");
        const QString second = send("two.wav", mediafiles::toneWav(1200), "voice");
        QVERIFY(!first.isEmpty());
        QVERIFY(!second.isEmpty());
        show(first);
        // Both indices are taken from the same set of rows, with nothing sent in between, so the
        // first is still valid after the second rendering.
        const int firstIndex = show(first);
        const int secondIndex = show(second);
        // Without an output device playback cannot be relied on, so the play and pause steps are
        // skipped. The checks on the copies run either way.
        const bool audible = !QMediaDevices::audioOutputs().isEmpty();
        ModalAnswers answers;
        for (int i = 0; i < 6; ++i)
            answers.then([](QWidget*) {});
        transcript->activateLink(QUrl(QString("#media%1").arg(firstIndex)));
        // The player is looked up by its object name once the first clip has been activated. It is
        // reused for the second clip, so the pointer stays good.
        auto* player = transcript->findChild<QMediaPlayer*>("inlineVoicePlayer");
        QVERIFY(player);
        const QString firstSource = player->source().toLocalFile();
        QCOMPARE(QFileInfo(firstSource).fileName(), QString("voice.wav"));
        QVERIFY(QFileInfo(firstSource).isFile());
        QVERIFY(QFileInfo(firstSource).dir().dirName().startsWith("opened-"));
        if (audible) {
            // Starting may take a while and is waited for. Pausing and resuming afterwards are
            // checked at once, as the state has to change within the call.
            QTRY_COMPARE_WITH_TIMEOUT(player->playbackState(), QMediaPlayer::PlayingState, slow);
            transcript->activateLink(QUrl(QString("#media%1").arg(firstIndex)));
            QCOMPARE(player->playbackState(), QMediaPlayer::PausedState);
            transcript->activateLink(QUrl(QString("#media%1").arg(firstIndex)));
            QCOMPARE(player->playbackState(), QMediaPlayer::PlayingState);
        }
        // Another clip unloads the first: its copy goes.
        transcript->activateLink(QUrl(QString("#media%1").arg(secondIndex)));
        QVERIFY(!QFileInfo::exists(firstSource));
        QVERIFY(QFileInfo(player->source().toLocalFile()).isFile());
        QVERIFY(player->source().toLocalFile() != firstSource);
        // Stopping must unload the source as well, or the copy would remain in use and on disk.
        transcript->stopVoice();
        QVERIFY(player->source().isEmpty());
        QVERIFY(openedFiles().filter("voice.wav").isEmpty());
    }

    // A press on an attachment link and a short move open it on release; a
    // longer move drags the verified file out instead.
    void pressMoveAndDrag()
    {
        const QString id = send("drag.pdf", documentBytes(30000, 21));
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        QWidget* viewport = browser->viewport();
        const QPoint point = linkPoint(index);
        QVERIFY(point.x() >= 0);
        // Makes sure that the point really hits the link; otherwise the missing reaction to a
        // click would prove nothing.
        QCOMPARE(browser->anchorAt(point), QString("#media%1").arg(index));

        FileUrlStub stub;
        QDesktopServices::setUrlHandler("file", &stub, "open");
        {
            // The block ends these answers before the drag below sets up its own.
            ModalAnswers answers;
            answers.then([](QWidget*) {});  // the download dialog closes by itself
            QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, point);
            // One pixel is below the usual drag distance, so the gesture still counts as a click
            // when the button is released.
            QMouseEvent move(QEvent::MouseMove, point + QPoint(1, 0), viewport->mapToGlobal(point + QPoint(1, 0)),
                             Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
            QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, point + QPoint(1, 0));
            QTRY_COMPARE_WITH_TIMEOUT(stub.existed, QStringList{"drag.pdf"}, slow);
        }

        // The drag. The offscreen platform ends every drag at once, refused; its copy's holder
        // then lives until the event loop runs again, which stands for a drag still running.
        const int opens = int(stub.opened.size());
        ModalAnswers answers;
        answers.then([](QWidget*) {});  // the drag's download dialog closes by itself
        answers.then([](QWidget*) {});  // and so would one the release wrongly opened
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, point);
        // Two pixels beyond the platform's drag distance, whatever it is set to: with a distance
        // of 10 the pointer moves 12.
        const QPoint far = point + QPoint(QApplication::startDragDistance() + 2, 0);
        QDrag* drag = dragTo(viewport, far);
        QVERIFY2(drag, "the move started no drag");
        QCOMPARE(drag->mimeData()->urls().size(), 1);
        // The path is stored as text now, because the drag object will be gone by the time the
        // file's removal is checked.
        const QStringList dragged{drag->mimeData()->urls().first().toLocalFile()};
        QCOMPARE(QFileInfo(dragged.first()).fileName(), QString("drag.pdf"));
        QVERIFY(QFileInfo(dragged.first()).isFile());
        // The release that ends the drag is no click on the link it still lies on.
        QCOMPARE(browser->anchorAt(far), QString("#media%1").arg(index));
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, far);
        QDesktopServices::unsetUrlHandler("file");
        // Compared with the count taken before the drag, since the click above has already opened
        // the file once.
        QCOMPARE(stub.opened.size(), opens);  // the drag opened nothing
        // A cancelled drag lets its copy go at once.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(dragged.first()), slow);
    }

    // A dragged copy goes as soon as its message is recalled or the account changes,
    // while the drag still runs.
    void draggedCopyGoesWithItsMessage_data()
    {
        QTest::addColumn<bool>("signOut");
        QTest::newRow("message recalled") << false;
        QTest::newRow("account changed") << true;
    }

    void draggedCopyGoesWithItsMessage()
    {
        QFETCH(bool, signOut);
        // Each row sends a file of its own name and content, so the second does not meet a copy or
        // message of the first.
        const QString id = send(signOut ? "leaving.pdf" : "recalled.pdf", documentBytes(20000, signOut ? 23 : 22));
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        QWidget* viewport = browser->viewport();
        const QPoint point = linkPoint(index);
        QVERIFY(point.x() >= 0);

        // While the drag runs (see pressMoveAndDrag), the message goes or the account
        // changes; the copy must be gone before the drag ends, which would let it go anyway.
        ModalAnswers answers;
        answers.then([](QWidget*) {});  // the download dialog closes by itself
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, point);
        const QPoint far = point + QPoint(QApplication::startDragDistance() + 2, 0);
        QDrag* drag = dragTo(viewport, far);
        QVERIFY2(drag, "the move started no drag");
        QCOMPARE(drag->mimeData()->urls().size(), 1);
        const QString dragged = drag->mimeData()->urls().first().toLocalFile();
        QVERIFY(QFileInfo(dragged).isFile());
        if (signOut) {
            // The account changes while the drag object still exists; its copy has to go within
            // this call.
            bob->logout();
        } else {
            // The recall is applied to Bob's store directly. Having Alice send it would mean
            // waiting for the network, and running the event loop would end the drag first.
            QJsonObject store = ChatClientProbe::store(*bob);
            applyRecall(store, {{"kind", "private"}, {"from", aliceUid}, {"id", id}}, bobUid);
            QVERIFY(bob->saveStore(store));
        }
        // Taken before the release and before the event loop runs, since the end of the drag would
        // remove the copy in any case.
        const bool goneDuringDrag = !QFileInfo::exists(dragged);
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, far);
        // Signs Bob in again before the result is checked, so that a failure there does not leave
        // later tests without an account.
        if (signOut)
            QVERIFY(bed->signIn(*bob, "bob"));
        QVERIFY2(goneDuringDrag, "the dragged copy outlived its message");
    }

    // A clip whose download ends after the conversation or the account changed is not played.
    void voiceForAnotherViewIsNotPlayed_data()
    {
        QTest::addColumn<bool>("otherAccount");
        QTest::newRow("conversation changed") << false;
        QTest::newRow("account changed") << true;
    }

    void voiceForAnotherViewIsNotPlayed()
    {
        QFETCH(bool, otherAccount);
        const QString id = send(otherAccount ? "three.wav" : "four.wav", mediafiles::toneWav(900), "voice");
        QVERIFY(!id.isEmpty());
        const int index = show(id);
        // Unloads a clip left from an earlier test, so that the empty source checked at the end
        // says something about this download.
        transcript->stopVoice();
        bed->server().holdReplies("blob_get");
        ModalAnswers answers;
        bool switched = false;
        answers.then([&](QWidget*) {
            // Counts requests held at this moment; requests from earlier tests were answered and
            // do not satisfy it.
            QTRY_VERIFY(bed->server().heldCount("blob_get") > 0);
            // Only the view changes, through either the own or the other uid given to render().
            // Bob stays signed in, so the download itself can still succeed.
            if (otherAccount)
                transcript->render(aliceUid, "someone-else", {}, {});
            else
                transcript->render("another-peer", bobUid, {}, {});
            // Set after the view has changed; the check below then proves that the download ended
            // in the new view and not before.
            switched = true;
            bed->server().releaseReplies("blob_get");
        });
        transcript->activateLink(QUrl(QString("#media%1").arg(index)));
        // Has an effect only if the callback did not get as far as its own release; nothing stays
        // held for what follows.
        bed->server().releaseReplies("blob_get");
        QVERIFY(switched);
        // The download dialog is the only one to appear: dropping the clip is no error and brings
        // no message.
        QCOMPARE(answers.titles, QStringList{"下载并验证附件"});
        auto* player = transcript->findChild<QMediaPlayer*>("inlineVoicePlayer");
        QVERIFY(player);
        // The clip must not even be loaded, and its copy must be gone as well, although the
        // download went through.
        QCOMPARE(player->source(), QUrl());
        QVERIFY(openedFiles().filter("voice.wav").isEmpty());
    }
};

// Widgets, dialogs and drags need a full QApplication, which this macro creates.
QTEST_MAIN(AttachmentOpeningTest)
#include "tst_attachmentopening.moc"
