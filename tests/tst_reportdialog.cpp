// The report dialog end to end: Alice reports Bob, from a message and from the
// Help menu, with messages and original files of their conversation.

#include "core/chatclient.h"
#include "social/openreport.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/evidencefixture.h"
#include "support/mediafiles.h"
#include "support/testhelpers.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"
#include "transfers/attachmentmanifest.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// onDialog finds the report dialog by this window title, so the two have to stay the same.
const QString title = QStringLiteral("举报用户或群");
// One character longer than the 80 that an evidence label shows, which makes the cut visible in
// reportFromHelpMenu.
const QString longText = QString(81, QChar(0x4e00 + 7));

// Plain pointers to widgets the dialog owns. Use them only while that dialog is open, which here
// means inside the onDialog callback.
struct Widgets {
    QComboBox* target;
    QLineEdit* reason;
    QListWidget* evidence;
    QComboBox* originals;
    QPushButton* include;
    QPushButton* inspect;
    QPushButton* remove;
    QPlainTextEdit* preview;
    QPushButton* submit;
};

Widgets widgetsOf(QDialog* dialog)
{
    // The values are matched to the members of Widgets by position. Two buttons in the wrong order
    // would still compile, so keep both lists in step.
    return {named<QComboBox>(dialog, "reportTarget"),       named<QLineEdit>(dialog, "reportReason"),
            named<QListWidget>(dialog, "reportEvidence"),   named<QComboBox>(dialog, "reportAttachments"),
            named<QPushButton>(dialog, "includeReportFile"), named<QPushButton>(dialog, "inspectReportFile"),
            named<QPushButton>(dialog, "removeReportFile"),  named<QPlainTextEdit>(dialog, "reportPreview"),
            named<QPushButton>(dialog, "submitReport")};
}

QStringList checkedIds(const QListWidget* list)
{
    // Goes by the message object stored with each item, not by the label, since labels are
    // shortened and may repeat.
    QStringList ids;
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->checkState() == Qt::Checked)
            ids << list->item(i)->data(Qt::UserRole).toJsonObject().value("id").toString();
    }
    return ids;
}

QListWidgetItem* itemWithId(const QListWidget* list, const QString& id)
{
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->data(Qt::UserRole).toJsonObject().value("id").toString() == id)
            return list->item(i);
    }
    // A null result means the message is not offered as evidence; check it before using the item.
    return nullptr;
}

int originalWithBlob(const QComboBox* originals, const QString& blob)
{
    for (int i = 0; i < originals->count(); ++i) {
        if (originals->itemData(i).toJsonObject().value("attachment").toObject().value("blob").toString() == blob)
            return i;
    }
    // The tests also use -1 as a result in its own right, to show that an original is not offered.
    return -1;
}

QJsonObject previewOf(const Widgets& w)
{
    // The preview is the JSON of the report as it stands, so reading it back tells what the dialog
    // would send. Text that is no JSON object gives an empty object.
    return QJsonDocument::fromJson(w.preview->toPlainText().toUtf8()).object();
}

QStringList includedBlobs(const Widgets& w)
{
    QStringList blobs;
    for (const QJsonValue& entry : previewOf(w).value("evidence").toArray()) {
        const QString blob = entry.toObject().value("attachment").toObject().value("blob").toString();
        // Messages and files share the "evidence" list; entries without a blob are plain messages
        // and are skipped.
        if (!blob.isEmpty())
            blobs << blob;
    }
    return blobs;
}

} // namespace

// The test functions share the clients, the server and one conversation, and run in the order they
// are declared. Reports and downloads add up over the run, so each test notes the counts first and
// compares the difference.
class ReportDialogTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients so that it is destroyed after them: members go in reverse order,
    // and the clients still need the server while they shut down.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QTemporaryDir files;
    QTemporaryDir dialogTemp;  // where each dialog's own folder goes
    QMainWindow window;
    QString helloId;
    QString longId;
    QString replyId;
    QString exactBlob;     // 5,000,000 bytes, sent for real
    QString overBlob;      // 5,000,001 bytes
    QString photoBlob;     // an image
    QString disguisedBlob; // an image by content, declared a file
    // Raised by storeFromBob before each use, so no two messages it plants have the same number.
    qint64 seq = 900000;

    LocalChatServer& server() { return bed->server(); }

    // Waits until the client holds an accepted text from `from`; its id.
    QString waitForText(ChatClient& client, const QString& from, const QString& text)
    {
        // Looks through the whole message list on each poll. A row without a "seq" above 0 does
        // not count yet, so the returned id belongs to a message that already has its number.
        QString id;
        const bool arrived = QTest::qWaitFor([&] {
            for (const QJsonValue& value : client.messages()) {
                const QJsonObject row = value.toObject();
                if (row.value("from").toString() == from && row.value("text").toString() == text
                    && row.value("seq").toInteger(0) > 0)
                    id = row.value("id").toString();
            }
            return !id.isEmpty();
        }, 30000);
        // After 30 seconds without a match the result is an empty string, which callers check
        // before using the id.
        return arrived ? id : QString();
    }
    // A message from Bob holding this attachment, stored by Alice as her sync would.
    bool storeFromBob(const QJsonObject& attachment)
    {
        // Reads the whole store, appends one row and saves it back. Nothing passes through the
        // server, so the attachment can have a size, type or blob that a real send might not
        // produce.
        QJsonObject store = ChatClientProbe::store(*alice);
        QJsonArray messages = store.value("messages").toArray();
        ++seq;
        messages.append(QJsonObject{{"v", 1}, {"id", evidenceHex(8)}, {"from", bobUid}, {"to", aliceUid},
                                    {"text", ""}, {"status", "received"}, {"seq", seq}, {"arrival", seq},
                                    {"attachment", attachment}});
        store.insert("messages", messages);
        return alice->saveStore(store);
    }
    // An image sealed as a file under a document's name, on the server for Alice to fetch.
    QJsonObject disguisedImage()
    {
        const QByteArray plain = mediafiles::greyPng(64, 48, true);
        QByteArray key(32, '\0');
        for (int i = 0; i < key.size(); ++i)
            key[i] = char(i * 7 + 3);
        // Name, type and kind claim a text file, while size and hash are those of the real
        // picture. The download therefore passes its checks, and only a look at the content can
        // reveal the image.
        QJsonObject manifest{{"blob", evidenceHex(16)}, {"name", "minutes.txt"}, {"mime", "text/plain"},
                             {"kind", "file"}, {"size", plain.size()}, {"sha256", sha256HexBytes(plain)},
                             {"key", QString::fromLatin1(key.toBase64())}, {"chunkBytes", 262144},
                             {"relayOnly", false}};
        bool ok = false;
        // The picture fits in a single chunk, so it is sealed as chunk 0 with the key from the
        // manifest, and that one chunk is all the server holds.
        const QByteArray sealed = cryptAttachmentChunk(true, manifest, 0, plain, ok);
        // An empty object tells the caller that sealing or storing failed.
        if (!ok || !server().putSealedBlob(manifest.value("blob").toString(), {sealed}, aliceUid))
            return {};
        return manifest;
    }
    // The files of dialog folders with this name.
    QStringList copiesOf(const QString& blob) const
    {
        // Searches all folders below dialogTemp, because each dialog makes its own there under a
        // name the test does not know. Only a file named exactly like the blob counts.
        QStringList found;
        QDirIterator it(dialogTemp.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).fileName() == blob)
                found << path;
        }
        return found;
    }
    // Selects the original with this blob and includes it through the download dialog.
    void include(const Widgets& w, const QString& blob)
    {
        // A failed check returns from this helper alone and the caller carries on; the failure is
        // picked up by the currentTestFailed() check after openReport.
        const int index = originalWithBlob(w.originals, blob);
        QVERIFY(index >= 0);
        w.originals->setCurrentIndex(index);
        QVERIFY(w.include->isEnabled());
        // Callers read the preview and the copies straight after this call, so the click has to
        // return only when the download dialog is done.
        w.include->click();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        QVERIFY(dialogTemp.isValid());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        carol = bed->registeredClient("carol");
        QVERIFY(alice && bob && carol);
        aliceUid = alice->userId();
        bobUid = bob->userId();
        carolUid = carol->userId();
        // With Bob this gives Alice exactly two contacts, a number that the target lists in
        // reportFromHelpMenu and callerTargets are checked against.
        QVERIFY(bed->makeFriends(*alice, *carol));

        QVERIFY(bob->sendText(aliceUid, "hello"));
        helloId = waitForText(*alice, bobUid, "hello");
        QVERIFY(!helloId.isEmpty());
        QVERIFY(bob->sendText(aliceUid, longText));
        longId = waitForText(*alice, bobUid, longText);
        QVERIFY(!longId.isEmpty());
        QVERIFY(alice->sendText(bobUid, "stop it"));
        replyId = waitForText(*alice, aliceUid, "stop it");
        QVERIFY(!replyId.isEmpty());
        QVERIFY(carol->sendText(aliceUid, "from carol"));
        QVERIFY(!waitForText(*alice, carolUid, "from carol").isEmpty());

        const QString exactPath = files.filePath("exact.pdf");
        // documentBytes gives the same bytes for the same size, so reportMessage can make them
        // again to check the downloaded copy.
        QVERIFY(writeFileBytes(exactPath, documentBytes(5000000)));
        exactBlob = bob->stageAttachment(false, aliceUid, exactPath, "file", {}, {});
        QVERIFY(!exactBlob.isEmpty());
        // The lambda is called inside the macro's argument, so the search runs again on each poll.
        // The longer limit leaves time for five million bytes to go up.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonValue& value : alice->messages()) {
                    const QJsonObject row = value.toObject();
                    if (row.value("attachment").toObject().value("blob").toString() == exactBlob
                        && row.value("seq").toInteger(0) > 0)
                        return true;
                }
                return false;
            }(),
            60000);

        // This original and the photo below exist only as rows in Alice's store, with no blob on
        // the server. That is enough, as the dialog must not offer either of them.
        overBlob = evidenceHex(16);
        QVERIFY(storeFromBob({{"blob", overBlob}, {"name", "over.pdf"}, {"mime", "application/pdf"}, {"kind", "file"},
                              {"size", 5000001}, {"sha256", evidenceHex(32)}, {"relayOnly", false}}));
        // At 2,000 bytes this is far below the size limit, so only its being an image can keep it
        // out of the list.
        photoBlob = evidenceHex(16);
        QVERIFY(storeFromBob({{"blob", photoBlob}, {"name", "photo.png"}, {"mime", "image/png"}, {"kind", "image"},
                              {"size", 2000}, {"sha256", evidenceHex(32)}, {"relayOnly", false}}));
        const QJsonObject disguised = disguisedImage();
        QVERIFY(!disguised.isEmpty());
        disguisedBlob = disguised.value("blob").toString();
        QVERIFY(storeFromBob(disguised));
        // From here on the dialogs make their folders where the test can look.
        qputenv("TMPDIR", dialogTemp.path().toUtf8());
    }

    // Reporting one of Bob's messages from the conversation.
    void reportMessage()
    {
        QSignalSpy submitted(alice.get(), &ChatClient::reportSubmitted);
        const qsizetype reportsBefore = server().reports().size();
        const qsizetype downloadsBefore = server().receivedFor("blob_get").size();
        QJsonObject shown;
        QString refusal;
        // Set up before openReport, because the callback has to run while that call is still
        // showing the dialog. The same order is used in every test here.
        const auto watcher = onDialog(title, [&](QDialog* dialog) {
            const Widgets w = widgetsOf(dialog);
            QVERIFY(w.target && w.reason && w.evidence && w.originals && w.include && w.inspect && w.remove
                    && w.preview && w.submit);
            // The caller named the target, so the user can't change it.
            QVERIFY(!w.target->isEnabled());
            QCOMPARE(w.target->currentData().toJsonObject(), (QJsonObject{{"kind", "user"}, {"target", bobUid}}));
            QCOMPARE(checkedIds(w.evidence), QStringList{helloId});
            QVERIFY(itemWithId(w.evidence, replyId));
            // Alice's own messages are labelled "我", while those of others carry the sender's id.
            QCOMPARE(itemWithId(w.evidence, replyId)->text(), QString("我 · stop it"));

            // A refill keeps the check by content, and the preselection is not applied again.
            emit alice->changed();
            QCOMPARE(checkedIds(w.evidence), QStringList{helloId});
            itemWithId(w.evidence, helloId)->setCheckState(Qt::Unchecked);
            emit alice->changed();
            QCOMPARE(checkedIds(w.evidence), QStringList());
            itemWithId(w.evidence, helloId)->setCheckState(Qt::Checked);

            // Originals: up to 5,000,000 bytes and never an image.
            QVERIFY(originalWithBlob(w.originals, exactBlob) >= 0);
            // This one is offered because it is declared as a file; what it really holds is known
            // only after the download.
            QVERIFY(originalWithBlob(w.originals, disguisedBlob) >= 0);
            QCOMPARE(originalWithBlob(w.originals, overBlob), -1);
            QCOMPARE(originalWithBlob(w.originals, photoBlob), -1);
            QCOMPARE(w.originals->count(), 2);
            // The expected size is formatted through QLocale, so the check holds whatever locale
            // the test runs in.
            QCOMPARE(w.originals->itemText(originalWithBlob(w.originals, exactBlob)),
                     QString("exact.pdf · ") + QLocale().formattedDataSize(5000000, 2, QLocale::DataSizeIecFormat));

            include(w, exactBlob);
            QCOMPARE(includedBlobs(w), QStringList{exactBlob});
            // The buttons follow the selected original: once included, it can be inspected or
            // removed but not included a second time.
            QVERIFY(w.inspect->isEnabled() && w.remove->isEnabled() && !w.include->isEnabled());
            QCOMPARE(copiesOf(exactBlob).size(), 1);
            QCOMPARE(sha256Hex(readAll(copiesOf(exactBlob).first())), sha256Hex(documentBytes(5000000)));

            // An image by content is refused with a box and its copy deleted.
            const auto box = onDialog("举报材料", [&](QDialog* found) {
                refusal = qobject_cast<QMessageBox*>(found)->text();
                found->accept();
            });
            include(w, disguisedBlob);
            QCOMPARE(refusal, QString("此文件的内容是图片或视频，不能作为举报附件。"));
            // The refusal affects only the file in question: the original included earlier stays
            // in the report.
            QCOMPARE(includedBlobs(w), QStringList{exactBlob});
            QVERIFY(copiesOf(disguisedBlob).isEmpty());
            // For the selected original nothing was included, so there is nothing to remove, and
            // it may be tried again.
            QVERIFY(w.include->isEnabled() && !w.remove->isEnabled());

            QTest::keyClicks(w.reason, "threats");
            QVERIFY(w.submit->isEnabled());
            QVERIFY(saveScreenshot(dialog, "report-dialog.png"));
            // Taken before the click, while the dialog is still there to be read, and compared
            // below with what the server received.
            shown = previewOf(w);
            w.submit->click();
        });
        openReport(window, *alice, "user", bobUid, bobUid, helloId);
        // A QVERIFY that fails in the callback leaves only the callback. Without this line the
        // test would go on with half the steps done.
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(server().receivedFor("blob_get").size() > downloadsBefore);

        QTRY_COMPARE_WITH_TIMEOUT(server().reports().size(), reportsBefore + 1, 30000);
        const QJsonObject request = server().reports().last();
        // The client adds to each file only what fetching its sealed chunks needs.
        QJsonObject received = request.value("submission").toObject();
        QJsonArray receivedEvidence;
        for (const QJsonValue& value : received.value("evidence").toArray()) {
            QJsonObject entry = value.toObject();
            if (entry.contains("attachment")) {
                QJsonObject attachment = entry.value("attachment").toObject();
                QCOMPARE(attachment.value("mode").toString(), QString("sealed_blob"));
                for (const char* key : {"mode", "key", "chunkBytes"})
                    attachment.remove(QLatin1String(key));
                entry.insert("attachment", attachment);
            }
            receivedEvidence.append(entry);
        }
        received.insert("evidence", receivedEvidence);
        // What Alice saw in the preview is what was sent, once the three transport fields are
        // taken off each attachment.
        QCOMPARE(received, shown);
        const QJsonArray evidence = shown.value("evidence").toArray();
        // Two entries, the message first and then the file; the refused image has left no trace in
        // the report.
        QCOMPARE(evidence.size(), 2);
        QCOMPARE(evidence.at(0).toObject().value("id").toString(), helloId);
        QCOMPARE(evidence.at(1).toObject().value("attachment").toObject().value("blob").toString(), exactBlob);
        QCOMPARE(shown.value("reason").toString(), QString("threats"));
        QCOMPARE(shown.value("reporter").toString(), aliceUid);
        QTRY_COMPARE_WITH_TIMEOUT(submitted.size(), 1, 30000);
        // The reference shown to the user is "R-" and the first eight characters of the request
        // id: an id starting with 0123456789 gives R-01234567.
        QCOMPARE(submitted.first().first().toString(), "R-" + request.value("id").toString().left(8));
        // The dialog's folder went with it.
        QVERIFY(copiesOf(exactBlob).isEmpty());
    }

    // Opened from the Help menu: the user picks the target.
    void reportFromHelpMenu()
    {
        const qsizetype reportsBefore = server().reports().size();
        // Read from the client instead of assuming Bob or Carol, since the test does not fix the
        // order of the contact list.
        const QString firstFriend = alice->friends().first().toObject().value("uid").toString();
        const auto watcher = onDialog(title, [&](QDialog* dialog) {
            const Widgets w = widgetsOf(dialog);
            QVERIFY(w.target->isEnabled());
            QCOMPARE(w.target->currentIndex(), 0);
            QCOMPARE(w.target->currentData().toJsonObject().value("target").toString(), firstFriend);
            // Alice's two contacts; she belongs to no group in this test, so no other target is
            // listed.
            QCOMPARE(w.target->count(), 2);

            // findData compares whole JSON objects, so the target is found by kind and id together
            // and not by its label.
            w.target->setCurrentIndex(w.target->findData(QJsonObject{{"kind", "user"}, {"target", bobUid}}));
            QCOMPARE(w.target->currentData().toJsonObject().value("target").toString(), bobUid);
            // An 81-character text shows 80 in its label and travels whole.
            QListWidgetItem* item = itemWithId(w.evidence, longId);
            QVERIFY(item);
            // Only the label is cut to 80 characters; the object behind the item, checked next,
            // still has all 81.
            QCOMPARE(item->text(), bobUid + " · " + longText.left(80));
            QCOMPARE(item->data(Qt::UserRole).toJsonObject().value("text").toString(), longText);
            QVERIFY(checkedIds(w.evidence).isEmpty());

            // Another target drops the originals it does not offer, and their copies.
            include(w, exactBlob);
            QCOMPARE(includedBlobs(w), QStringList{exactBlob});
            QCOMPARE(copiesOf(exactBlob).size(), 1);
            w.target->setCurrentIndex(w.target->findData(QJsonObject{{"kind", "user"}, {"target", carolUid}}));
            // The copy is deleted as soon as the target changes, not only when the dialog closes.
            QVERIFY(copiesOf(exactBlob).isEmpty());
            QCOMPARE(w.originals->count(), 0);
            // Carol sent one text and no files, so her conversation offers one piece of evidence
            // and no originals.
            QCOMPARE(w.evidence->count(), 1);
            w.target->setCurrentIndex(w.target->findData(QJsonObject{{"kind", "user"}, {"target", bobUid}}));
            // Going back to Bob does not bring the earlier choice back: the original is offered
            // again but has to be included anew.
            QVERIFY(includedBlobs(w).isEmpty());
            QVERIFY(w.include->isEnabled());
            dialog->reject();
        });
        openReport(window, *alice, {}, {}, {}, {});
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(server().reports().size(), reportsBefore);
    }

    // Targets the caller names: one outside the contacts, and the reporter.
    void callerTargets()
    {
        const auto outside = onDialog(title, [&](QDialog* dialog) {
            const Widgets w = widgetsOf(dialog);
            QVERIFY(!w.target->isEnabled());
            // The two contacts and the stranger, who is added to the list for this dialog because
            // the caller asked for that id.
            QCOMPARE(w.target->count(), 3);
            // The label has the form "name (id)". No name is known for a stranger, so the id
            // stands in both places.
            QCOMPARE(w.target->currentText(), QString("用户 · stranger-7 (stranger-7)"));
            QCOMPARE(w.target->currentData().toJsonObject(), (QJsonObject{{"kind", "user"}, {"target", "stranger-7"}}));
            QCOMPARE(w.evidence->count(), 0);
            dialog->reject();
        });
        openReport(window, *alice, "user", "stranger-7", {}, {});
        QVERIFY(!QTest::currentTestFailed());

        const auto own = onDialog(title, [&](QDialog* dialog) {
            const Widgets w = widgetsOf(dialog);
            // Naming the reporter empties the list altogether: the dialog does not fall back to a
            // contact the caller never meant.
            QCOMPARE(w.target->count(), 0);
            QVERIFY(!w.target->isEnabled());
            QCOMPARE(w.evidence->count(), 0);
            QTest::keyClicks(w.reason, "testing");
            // A reason alone is not enough to submit; without a target the button stays off.
            QVERIFY(!w.submit->isEnabled());
            QVERIFY(!previewOf(w).contains("target"));
            dialog->reject();
        });
        openReport(window, *alice, "user", aliceUid, {}, {});
        QVERIFY(!QTest::currentTestFailed());
    }

    // Message data never names a path: an original whose blob is no blob id is not
    // fetched into any file, inside the dialog's folder or beside it.
    void blobThatIsNoBlobId_data()
    {
        QTest::addColumn<QString>("blob");
        // Joined to the dialog's folder, this would name a file one level above it.
        QTest::newRow("parent folder") << "../" + evidenceHex(16);
        QTest::newRow("folder inside") << "inner/" + evidenceHex(16);
        // Has no folder part at all and differs from a blob id only in the case of its letters, so
        // a check for slashes alone would let it through.
        QTest::newRow("capital letters") << evidenceHex(16).toUpper();
    }

    void blobThatIsNoBlobId()
    {
        QFETCH(QString, blob);
        QVERIFY(storeFromBob({{"blob", blob}, {"name", "notes.txt"}, {"mime", "text/plain"}, {"kind", "file"},
                              {"size", 12}, {"sha256", evidenceHex(32)}, {"relayOnly", false}}));
        // Takes the planted message out again however the function ends, even when a check returns
        // early, so the next row and the later tests find the conversation as it was.
        const auto forget = qScopeGuard([&] {
            QJsonObject store = ChatClientProbe::store(*alice);
            QJsonArray kept;
            for (const QJsonValue& value : store.value("messages").toArray()) {
                if (value.toObject().value("attachment").toObject().value("blob").toString() != blob)
                    kept.append(value);
            }
            store.insert("messages", kept);
            alice->saveStore(store);
        });
        const qsizetype downloadsBefore = server().receivedFor("blob_get").size();
        bool fetched = false;
        const auto watcher = onDialog(title, [&](QDialog* dialog) {
            const Widgets w = widgetsOf(dialog);
            const int index = originalWithBlob(w.originals, blob);
            // The original is still listed; the refusal comes when it is to be included.
            QVERIFY(index >= 0);
            w.originals->setCurrentIndex(index);
            QVERIFY(w.include->isEnabled());
            // A download would wait in a dialog of its own: it is closed at once.
            const auto download = onDialog("下载并验证附件", [&](QDialog* found) {
                fetched = true;
                found->reject();
            });
            w.include->click();
            // The click has returned without adding anything to the report.
            QVERIFY(includedBlobs(w).isEmpty());
            dialog->reject();
        });
        openReport(window, *alice, "user", bobUid, {}, {});
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(!fetched);
        // Together with the download count below, this covers both ends: the client kept no
        // transfer for the blob, and the server was never asked for one.
        for (const QJsonValue& value : alice->transferRows())
            QVERIFY(value.toObject().value("blob").toString() != blob);
        QCOMPARE(server().receivedFor("blob_get").size(), downloadsBefore);
    }

    // Signing out closes the dialog; a report confirmed as the account goes sends nothing.
    void accountChanges()
    {
        const qsizetype reportsBefore = server().reports().size();
        const qsizetype requestsBefore = server().receivedFor("report").size();
        // Set at the end of the callback, so it proves both that the dialog opened and that the
        // wait for it to close succeeded.
        bool closed = false;
        const auto signOut = onDialog(title, [&](QDialog* dialog) {
            QTest::keyClicks(widgetsOf(dialog).reason, "spam");
            // Signing out may delete the dialog and not just hide it. The guard turns null in that
            // case, so the wait never touches a dead object, and either outcome counts as closed.
            QPointer<QDialog> guard(dialog);
            alice->logout();
            QTRY_VERIFY(!guard || !guard->isVisible());
            closed = true;
        });
        openReport(window, *alice, {}, {}, {}, {});
        QVERIFY(closed);
        QVERIFY(bed->signIn(*alice, "alice"));

        const auto confirmThenGo = onDialog(title, [&](QDialog* dialog) {
            const Widgets w = widgetsOf(dialog);
            QTest::keyClicks(w.reason, "spam");
            QVERIFY(w.submit->isEnabled());
            // The account goes right after the confirmation, inside the same callback, so
            // openReport finds it gone when it gets control back.
            w.submit->click();
            alice->logout();
        });
        openReport(window, *alice, {}, {}, {}, {});
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(bed->signIn(*alice, "alice"));
        // Lets the client finish what it still has under way. Without this, a report sent late
        // would arrive after the counts were compared and go unnoticed.
        QVERIFY(ClientTestbed::quiesce(*alice));
        QCOMPARE(server().reports().size(), reportsBefore);
        // Checks the requests as well as the stored reports, so a report that was sent but not
        // kept would also show.
        QCOMPARE(server().receivedFor("report").size(), requestsBefore);

        // Nobody signed in: nothing opens.
        alice->logout();
        const auto none = onDialog(title, [&](QDialog* dialog) {
            // Closed before the failure is noted, because QFAIL returns at once and an open dialog
            // would keep openReport from coming back.
            dialog->reject();
            QFAIL("a dialog opened without an account");
        });
        // Alice is signed out from here on, so a test added after this one has to sign her in
        // first.
        openReport(window, *alice, {}, {}, {}, {});
        QVERIFY(!QTest::currentTestFailed());
    }
};

// The test object has a QMainWindow as a member, which needs a QApplication to exist already. This
// macro creates the application first and the test object second.
QTEST_MAIN(ReportDialogTest)
#include "tst_reportdialog.moc"
