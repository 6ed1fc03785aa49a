// The rules every sent file passes (size limit, media only, thumbnails), the
// group file permissions of the attach menu, and the group files dialog, with
// real clients in a group on the local chat server.

#include "conversation_view/attachmenu.h"
#include "conversation_view/opengroupfiles.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/mediafiles.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace {

// Upper bound in milliseconds, one minute, for a single wait. Waits end as soon as their condition
// holds, so a passing run seldom comes near it.
constexpr int slow = 60000;

QString sizeText(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 2);
}

QStringList itemTexts(QWidget* dialog)
{
    QStringList texts;
    auto* list = named<QListWidget>(dialog, "groupFileList");
    for (int i = 0; i < list->count(); ++i)
        texts.append(list->item(i)->text());
    return texts;
}

// Matches the name together with the separator that follows it, so "member.txt" can't pick a row
// whose name merely begins that way. If no row matches, the current selection stays as it was.
void selectNamed(QWidget* dialog, const QString& name)
{
    auto* list = named<QListWidget>(dialog, "groupFileList");
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->text().startsWith(name + " · "))
            list->setCurrentRow(i);
    }
}

// Reads the state at the moment of the call, so select the row first and call this while the
// dialog is still open.
bool enabled(QWidget* dialog, const char* name)
{
    return named<QPushButton>(dialog, name)->isEnabled();
}

// A picture of random pixels, which no small JPEG can hold.
QByteArray noisePng(int side, int description)
{
    QImage image(side, side, QImage::Format_RGB32);
    // The text is stored in the PNG and comes back when the picture is read. A description of 0
    // leaves the picture without any.
    if (description > 0)
        image.setText("Description", QString(description, QLatin1Char('x')));
    // The fixed seed gives the same pixels on every run. The thumbnail size expected for noise
    // depends on how well these pixels compress, so it would not be repeatable with a random seed.
    QRandomGenerator random(42);
    // A new QImage holds uninitialised pixels, so each one is written. The mask sets the top byte,
    // which makes every pixel opaque.
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, random.generate() | 0xff000000u);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// One flat colour compresses to very little, so thumbnails of these pictures are decided by their
// shape and not by the byte limit.
QByteArray colourPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// One server and one group of three clients serve all the tests, which Qt Test runs in the order
// they are declared. Later tests build on earlier ones: managerDeletes needs the files that
// listingAndPermissions uploads, and leavingCloses takes the member out of the group for good.
// Keep that order when adding or moving tests.
class GroupFilesTest : public QObject {
    Q_OBJECT

    QTemporaryDir settings;
    QTemporaryDir files;
    // Declared before the clients, so that it is destroyed after them even when cleanupTestCase
    // has not run.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> owner;
    std::unique_ptr<ChatClient> admin;
    std::unique_ptr<ChatClient> member;
    // Set once in initTestCase; every group call in the tests uses it.
    QString gid;

    // Returns an empty path when the file can't be written, so the failure shows up in whatever
    // the caller does with the path.
    QString fileOf(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        return writeFileBytes(path, bytes) ? path : QString();
    }

    // Stages a file through the sending rules and waits until its upload is complete.
    bool uploadToGroup(ChatClient& client, const QString& name, qint64 size)
    {
        // The final argument is the media-only switch. It is off here, so documents pass. An empty
        // result means nothing was staged, and the check below then returns false at once instead
        // of waiting a minute for a transfer that doesn't exist.
        const QString blob = sendAttachmentFile(nullptr, client, true, gid, fileOf(name, documentBytes(size)), false);
        return !blob.isEmpty() && QTest::qWaitFor([&] {
            return transferOf(client, blob).value("status").toString() == QLatin1String("complete");
        }, slow);
    }

    // The names of the group's files this client lists.
    QStringList listedNames(ChatClient& client)
    {
        QStringList names;
        for (const QJsonValue& value : client.groupFiles(gid))
            names.append(value.toObject().value("attachment").toObject().value("name").toString());
        return names;
    }

    // Lists the group's files on this client until the condition holds.
    bool listedUntil(ChatClient& client, const std::function<bool(const QStringList&)>& condition)
    {
        // The condition is tried before a refresh is asked for, so a list that already fits costs
        // no request. The event loop runs between tries, which lets the answer to a refresh arrive
        // before the next look.
        return QTest::qWaitFor([&] {
            if (condition(listedNames(client)))
                return true;
            client.refreshGroupFiles(gid);
            return false;
        }, slow);
    }

    // Changes what this client holds about one stored group file.
    void patchAttachment(ChatClient& client, const QString& name, const QJsonObject& fields)
    {
        // The store is held by reference, but the arrays and objects taken out of it are copies.
        // Each level therefore has to be put back: the attachment into its row, the row into the
        // rows, and the rows into the store. Leave out one of these and the change is lost.
        QJsonObject& store = ChatClientProbe::store(client);
        QJsonArray rows = store.value("groupMessages").toArray();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QJsonObject row = rows.at(i).toObject();
            QJsonObject attachment = row.value("attachment").toObject();
            if (attachment.value("name").toString() != name)
                continue;
            // Given fields replace those of the same key and the rest of the attachment stays.
            // Every row with this name is changed, not just the first.
            for (auto it = fields.begin(); it != fields.end(); ++it)
                attachment.insert(it.key(), it.value());
            row.insert("attachment", attachment);
            rows.replace(i, row);
        }
        store.insert("groupMessages", rows);
    }

    // Lets the owner change the policy, then waits until each client sees it, because the
    // permission checks read the client's own view of the group. Returns false at the first client
    // that doesn't see it in time.
    bool memberFilesEverywhere(bool allowed)
    {
        owner->editGroup(gid, QJsonObject{{"memberFiles", allowed}});
        for (ChatClient* client : {owner.get(), admin.get(), member.get()}) {
            // A missing value is undefined in JSON and differs from false, so a client that
            // doesn't know the group or its policy yet is not taken for one that has the new
            // setting.
            if (!groupsUntil(*client, [&] {
                    return groupIn(client->groups(), gid).value("policy").toObject().value("memberFiles")
                        == QJsonValue(allowed);
                }, slow))
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settings.isValid());
        QVERIFY(files.isValid());
        // Comes before any client is created, so that none of them starts with the settings of the
        // user running the tests.
        isolateSettings(settings.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(owner, admin) = bed->registeredFriends("ownerone", "adminone");
        member = bed->registeredClient("memberone");
        QVERIFY(owner && admin && member);
        QVERIFY(bed->makeFriends(*owner, *member));
        gid = buildGroup(*owner, "files", {admin.get(), member.get()});
        QVERIFY(!gid.isEmpty());
        owner->setGroupRole(gid, admin->userId(), true);
        // The role has to reach all three clients before the tests begin. Otherwise the admin rows
        // of permissions could run while a client still holds the old role.
        for (ChatClient* client : {owner.get(), admin.get(), member.get()}) {
            QVERIFY(groupsUntil(*client, [&] {
                return memberIn(groupIn(client->groups(), gid), admin->userId()).value("role").toString() == "admin";
            }, slow));
        }
    }

    void cleanupTestCase()
    {
        // The clients go first, while the server and the temporary folders still exist; those are
        // released with the test object.
        member.reset();
        admin.reset();
        owner.reset();
    }

    void sizeLimit_data()
    {
        // The limit of 2,500,000,000 is above the largest 32-bit signed integer, 2,147,483,647, so
        // the sizes have to stay 64-bit throughout.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("refused");
        QTest::newRow("exactly the limit") << qint64(2500000000) << false;
        QTest::newRow("one byte more") << qint64(2500000001) << true;
    }
    void sizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, refused);
        const QString path = files.filePath(QString("sparse-%1.bin").arg(size));
        {
            // Resizing sets the length without writing the content, which avoids producing 2.5 GB
            // of data. The inner block closes the file before it is sent.
            QFile sparse(path);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            QVERIFY(sparse.resize(size));
        }
        QWidget parent;
        ModalAnswers answers;
        QString text;
        // Runs only if a message box appears. In the accepted row none does, so both the titles
        // and the text stay empty.
        answers.then([&](QWidget* dialog) {
            text = static_cast<QMessageBox*>(dialog)->text();
            static_cast<QMessageBox*>(dialog)->button(QMessageBox::Ok)->click();
        });
        const QString blob = sendAttachmentFile(&parent, *owner, true, gid, path, false);
        // Nothing this large may actually travel in a test.
        if (!blob.isEmpty())
            owner->cancelTransfer(blob);
        // Cancelling and removing come before the comparisons, because a failed QCOMPARE leaves
        // the function at once and would leave the transfer and the huge file behind.
        QFile::remove(path);
        QCOMPARE(blob.isEmpty(), refused);
        QCOMPARE(answers.titles, refused ? QStringList({"文件过大"}) : QStringList());
        QCOMPARE(text, refused ? QString("单个文件最大为 2,500,000,000 字节。") : QString());
        if (!refused) {
            // A cancelled transfer can still be looked up, with its manifest, which is how the
            // size is checked after the upload was stopped.
            const QJsonObject manifest = transferOf(*owner, blob).value("manifest").toObject();
            QCOMPARE(manifest.value("size").toInteger(), size);
            QCOMPARE(transferOf(*owner, blob).value("status").toString(), QString("cancelled"));
        }
    }

    void mediaOnly_data()
    {
        QTest::addColumn<bool>("mediaOnly");
        QTest::newRow("through the image action") << true;
        QTest::newRow("through the file action") << false;
    }
    void mediaOnly()
    {
        QFETCH(bool, mediaOnly);
        // The same text file goes through both rows, so only the media-only switch can account for
        // the different outcome.
        const QString path = fileOf("notes.txt", "plain notes, nothing to look at\n");
        QWidget parent;
        ModalAnswers answers;
        QString text;
        answers.then([&](QWidget* dialog) {
            text = static_cast<QMessageBox*>(dialog)->text();
            static_cast<QMessageBox*>(dialog)->button(QMessageBox::Ok)->click();
        });
        const QString blob = sendAttachmentFile(&parent, *owner, true, gid, path, mediaOnly);
        if (mediaOnly) {
            QVERIFY(blob.isEmpty());
            QCOMPARE(answers.titles, QStringList({"无法发送媒体"}));
            QCOMPARE(text, QString("请选择图片或视频。其他类型请使用“文件”。"));
        } else {
            QVERIFY(!blob.isEmpty());
            QCOMPARE(answers.titles, QStringList());
            QCOMPARE(transferOf(*owner, blob).value("manifest").toObject().value("kind").toString(), QString("file"));
        }
    }

    void thumbnails_data()
    {
        // An invalid QSize stands for "no thumbnail expected". The flat pictures keep their
        // proportions with the longer side at 150: 20 x 10 gives 150 x 75, and 10 x 40 gives 37.5
        // x 150, expected as 37 x 150. The noise is expected at 96 x 96, a smaller step that fits
        // the byte limit. 5000 x 5000 is 25,000,000 pixels, and one more row of pixels is enough
        // to go without a thumbnail.
        QTest::addColumn<QByteArray>("png");
        QTest::addColumn<QSize>("thumbnail");
        QTest::newRow("20 x 10 read at 160 x 80") << colourPng(20, 10) << QSize(150, 75);
        QTest::newRow("tall 10 x 40") << colourPng(10, 40) << QSize(37, 150);
        QTest::newRow("noise too large at 150 px") << noisePng(160, 0) << QSize(96, 96);
        // Its text goes into every JPEG with it: even 60 px needs more than 8192 bytes.
        QTest::newRow("noise with a long description") << noisePng(160, 9000) << QSize();
        QTest::newRow("5000 x 5000 is tried") << mediafiles::greyPng(5000, 5000, true) << QSize(150, 150);
        QTest::newRow("5000 x 5001 is not") << mediafiles::greyPng(5000, 5001, true) << QSize();
        QTest::newRow("unreadable pixels") << mediafiles::greyPng(30, 30, false) << QSize();
    }
    void thumbnails()
    {
        QFETCH(QByteArray, png);
        QFETCH(QSize, thumbnail);
        // Each row writes a file named after its tag, with the spaces replaced.
        const QString path = fileOf(QString("picture-%1.png").arg(QTest::currentDataTag()).replace(' ', '-'), png);
        const QString blob = sendAttachmentFile(nullptr, *owner, true, gid, path, true);
        // The picture must be accepted and keep the kind "image" in every row, also where no
        // thumbnail can be made.
        QVERIFY(!blob.isEmpty());
        owner->cancelTransfer(blob);
        const QJsonObject manifest = transferOf(*owner, blob).value("manifest").toObject();
        QCOMPARE(manifest.value("kind").toString(), QString("image"));
        // The manifest carries the thumbnail as base64 text. The 8192 byte limit below is checked
        // on the decoded JPEG, not on the longer text.
        const QByteArray jpeg = QByteArray::fromBase64(manifest.value("thumbnail").toString().toLatin1());
        if (!thumbnail.isValid()) {
            QVERIFY(jpeg.isEmpty());
            return;
        }
        QVERIFY(jpeg.size() <= 8192);
        // These two bytes open every JPEG stream. Decoding it afterwards shows that the picture is
        // whole and has the expected size.
        QVERIFY(jpeg.startsWith("\xff\xd8"));
        QCOMPARE(QImage::fromData(jpeg, "JPEG").size(), thumbnail);
    }

    void permissions_data()
    {
        // The rows with the same policy stand together, so the slow change across all clients is
        // rarely needed. The last row leaves sending open to members.
        QTest::addColumn<QString>("who");
        QTest::addColumn<bool>("memberFiles");
        QTest::addColumn<bool>("sending");
        QTest::newRow("member, files for managers") << "member" << false << false;
        QTest::newRow("admin, files for managers") << "admin" << false << true;
        QTest::newRow("owner, files for managers") << "owner" << false << true;
        QTest::newRow("no conversation") << "nobody" << false << false;
        QTest::newRow("member, files for all") << "member" << true << true;
    }
    void permissions()
    {
        QFETCH(QString, who);
        QFETCH(bool, memberFiles);
        QFETCH(bool, sending);
        // Skips the edit and the wait for three clients when the policy already fits the row.
        if (groupIn(owner->groups(), gid).value("policy").toObject().value("memberFiles") != QJsonValue(memberFiles))
            QVERIFY(memberFilesEverywhere(memberFiles));
        ChatClient& client = who == "admin" ? *admin : who == "owner" ? *owner : *member;
        // The "nobody" row uses the member's client with an empty conversation, as when no chat is
        // open.
        const QString conversation = who == "nobody" ? QString() : gid;

        QToolButton button;
        installAttachMenu(&button, client, true, [conversation] { return conversation; });
        QMenu* menu = button.menu();
        QStringList names;
        QStringList on;
        // Unlike exec, popup returns at once, so the actions can be read while the menu is open.
        menu->popup(QPoint(0, 0));
        for (QAction* action : menu->actions()) {
            names.append(action->objectName());
            if (action->isEnabled())
                on.append(action->objectName());
        }
        if (who == "owner")
            QVERIFY(saveScreenshot(menu, "group-attach-menu.png"));
        menu->hide();
        QCOMPARE(names, QStringList({"groupMediaImage", "groupMediaFile", "groupMediaVoice", "groupMediaList",
                                     "groupMediaTransfers"}));
        // Without the right to send, the image, file and voice actions are off, while the file
        // list and the transfers stay available, even with no conversation.
        QCOMPARE(on, sending ? names : QStringList({"groupMediaList", "groupMediaTransfers"}));
        QCOMPARE(canShareGroupFiles(client, conversation), sending);
        // Being a manager depends on the role alone. In the last row the member may send and still
        // isn't one.
        QCOMPARE(isGroupManager(client, conversation), who == "admin" || who == "owner");

        // A file dropped on the conversation follows the same rule; where it may not go,
        // nothing is even tried, so the client has nothing to refuse.
        QSignalSpy failed(&client, &ChatClient::failed);
        const QString dropped = sendDroppedFile(nullptr, client, true, conversation,
                                                fileOf("dropped-" + who + ".txt", "dropped words\n"));
        if (!dropped.isEmpty())
            client.cancelTransfer(dropped);
        QCOMPARE(!dropped.isEmpty(), sending);
        QCOMPARE(failed.size(), 0);
    }

    // An id that matches no group gives "no" to both questions, even for a client that owns
    // another group.
    void unknownGroup()
    {
        QVERIFY(!canShareGroupFiles(*owner, "no-such-group"));
        QVERIFY(!isGroupManager(*owner, "no-such-group"));
    }

    void listingAndPermissions()
    {
        // Makes the test independent of the policy left by earlier ones, since the member must be
        // allowed to send for the first upload.
        if (!canShareGroupFiles(*member, gid))
            QVERIFY(memberFilesEverywhere(true));
        QVERIFY(uploadToGroup(*member, "member.txt", 1500));
        QVERIFY(uploadToGroup(*owner, "owner.txt", 2500));
        QVERIFY(uploadToGroup(*owner, "limit.txt", 3000));
        QVERIFY(uploadToGroup(*owner, "over.txt", 3500));
        QVERIFY(uploadToGroup(*owner, "picture.txt", 4000));
        // Closed only after the uploads. The member then has a file of their own in a group where
        // they may no longer send, which is the case the buttons are checked for.
        QVERIFY(memberFilesEverywhere(false));
        const QStringList uploaded{"member.txt", "owner.txt", "limit.txt", "over.txt", "picture.txt"};
        // Asks only that these five are present; files sent by earlier tests may be listed too.
        const auto all = [&](const QStringList& names) {
            return std::all_of(uploaded.begin(), uploaded.end(), [&](const QString& name) { return names.contains(name); });
        };
        QVERIFY(listedUntil(*member, all));
        QVERIFY(listedUntil(*admin, all));
        // Changes only what these two clients hold, so the dialog's filter can be tried at its
        // edges without large uploads. A size of 5,000,000 is still shown, 5,000,001 is not, and
        // neither is an attachment of kind "image". The rows must be listed before this, because
        // patching acts only on rows that are there.
        for (ChatClient* client : {member.get(), admin.get()}) {
            patchAttachment(*client, "limit.txt", {{"size", 5000000}});
            patchAttachment(*client, "over.txt", {{"size", 5000001}});
            patchAttachment(*client, "picture.txt", {{"kind", "image"}});
        }

        QWidget parent;
        parent.resize(700, 500);
        ModalAnswers answers;
        QStringList shown;
        // Each flag starts as the opposite of what is expected, so the test can't pass when the
        // dialog was never examined.
        bool upload = true;
        bool saveOwn = false;
        bool deleteOwn = false;
        bool deleteOther = true;
        QString proposed;
        QPointer<QWidget> filesDialog;
        answers.then([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("群文件"));
            shown = itemTexts(dialog);
            upload = enabled(dialog, "groupFileUpload");
            // The buttons follow the selected row, so each file is selected before its buttons are
            // read.
            selectNamed(dialog, "member.txt");
            saveOwn = enabled(dialog, "groupFileSave");
            deleteOwn = enabled(dialog, "groupFileDelete");
            selectNamed(dialog, "owner.txt");
            deleteOther = enabled(dialog, "groupFileDelete");
            QVERIFY(saveScreenshot(dialog, "group-files.png"));
            filesDialog = dialog;
            // Clicked from the dialog's own loop, so that the chooser is answered in turn.
            QTimer::singleShot(0, named<QPushButton>(dialog, "groupFileSave"), &QPushButton::click);
        });
        // Answers the save chooser: notes the proposed path, then rejects, so nothing is saved.
        answers.then([&](QWidget* dialog) {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            if (chooser && !chooser->selectedFiles().isEmpty())
                proposed = chooser->selectedFiles().first();
            static_cast<QDialog*>(dialog)->reject();
            // The zero timer lets the chooser's own loop end before the files dialog beneath it is
            // closed. With the dialog as context, the call is dropped if the dialog is already
            // gone.
            if (filesDialog)
                QTimer::singleShot(0, filesDialog.data(), [&] { static_cast<QDialog*>(filesDialog.data())->reject(); });
        });
        // Returns only once the dialog has closed, so the answers above run inside this call and
        // the results are checked after it.
        openGroupFiles(&parent, *member, gid);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.answered, 2);
        QVERIFY(shown.contains("member.txt · " + sizeText(1500)));
        QVERIFY(shown.contains("owner.txt · " + sizeText(2500)));
        // The patched size is expected here, not the 3000 bytes that were uploaded, which shows
        // that the row comes from what the client holds.
        QVERIFY(shown.contains("limit.txt · " + sizeText(5000000)));
        QVERIFY(!std::any_of(shown.begin(), shown.end(), [](const QString& text) {
            return text.startsWith("over.txt") || text.startsWith("picture.txt");
        }));
        // A member who may not send can still save files and delete their own, but not delete the
        // owner's.
        QVERIFY(!upload);
        QVERIFY(saveOwn);
        QVERIFY(deleteOwn);
        QVERIFY(!deleteOther);
        QCOMPARE(QFileInfo(proposed).fileName(), QString("owner.txt"));
    }

    // An admin may delete another member's file; it goes once the client has removed it.
    void managerDeletes()
    {
        // Relies on member.txt, which listingAndPermissions uploaded and this admin's client has
        // already listed.
        QWidget parent;
        ModalAnswers answers;
        bool deletable = false;
        bool gone = false;
        QString question;
        QPointer<QWidget> filesDialog;
        answers.then([&](QWidget* dialog) {
            selectNamed(dialog, "member.txt");
            deletable = enabled(dialog, "groupFileDelete");
            filesDialog = dialog;
            QTimer::singleShot(0, named<QPushButton>(dialog, "groupFileDelete"), &QPushButton::click);
        });
        answers.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            question = box->text();
            // No button is preset as the default for a deletion that can't be undone by the group.
            QCOMPARE(box->defaultButton(), nullptr);
            box->button(QMessageBox::Yes)->click();
        });
        // Once the question has returned, watch the list until the row goes (or time runs out).
        QTimer watch;
        QDeadlineTimer deadline(slow);
        connect(&watch, &QTimer::timeout, this, [&] {
            // Leaves the files dialog alone until the question has been answered, and does nothing
            // once the dialog is gone.
            if (!filesDialog || answers.answered < 2)
                return;
            const QStringList texts = itemTexts(filesDialog);
            gone = std::none_of(texts.begin(), texts.end(),
                                [](const QString& text) { return text.startsWith("member.txt"); });
            // At the deadline the dialog is closed with the flag still false, so the test fails
            // instead of hanging in the dialog's loop.
            if (gone || deadline.hasExpired())
                static_cast<QDialog*>(filesDialog.data())->reject();
        });
        watch.start(20);
        openGroupFiles(&parent, *admin, gid);
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.titles, QStringList({"群文件", "删除群文件"}));
        QCOMPARE(question, QString("删除选中的群文件？群成员之后将无法重新下载。"));
        QVERIFY(deletable);
        QVERIFY(gone);
        // The owner's list confirms that the deletion reached the server and not just the admin's
        // own view.
        QVERIFY(listedUntil(*owner, [](const QStringList& names) { return !names.contains("member.txt"); }));
    }

    // Last: leaving the group closes the open dialog.
    void leavingCloses()
    {
        QWidget parent;
        ModalAnswers answers;
        bool shown = false;
        QPointer<QWidget> filesDialog;
        answers.then([&](QWidget* dialog) {
            shown = true;
            filesDialog = dialog;
            // Leaves while the dialog is open and doesn't close it. The dialog has to do that
            // itself once the group is gone.
            member->leaveGroup(gid);
        });
        // Closed by the test only when the dialog failed to close itself in time.
        bool forced = false;
        QTimer watch;
        QDeadlineTimer deadline(slow);
        connect(&watch, &QTimer::timeout, this, [&] {
            // Ends the wait if the dialog stays open too long, and records that it had to.
            if (filesDialog && deadline.hasExpired()) {
                forced = true;
                static_cast<QDialog*>(filesDialog.data())->reject();
            }
        });
        watch.start(100);
        openGroupFiles(&parent, *member, gid);
        // Checked as well because a dialog that never opened would also leave the forced flag
        // false.
        QVERIFY(shown);
        QVERIFY(!forced);
        QCOMPARE(answers.unexpected, 0);
        QVERIFY(groupIn(member->groups(), gid).isEmpty());
    }
};

// Supplies main with an application object and runs the test class. The include below is needed
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(GroupFilesTest)
#include "tst_groupfiles.moc"
