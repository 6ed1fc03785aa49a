// The report builder on the report dialog's widgets: the submission it builds,
// the limits on evidence, the targets offered, and included files (preview,
// removal, and a preview that closes when its file is dropped).

#include "core/chatclient.h"
#include "social/reportform.h"
#include "support/clienttestbed.h"
#include "support/transfertesthelpers.h"
#include "support/windowtesting.h"

#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The constructor of Dialog puts this id in the form as reporterUid, and targetsOffered passes it
// to addReportTarget to show that it is refused. It must differ from "peer-1", the target of the
// other tests.
const QString self = QStringLiteral("reporter-1");

// Gives a blob id of 32 hex digits: n in base 16, padded on the left with zeros. blobOf(100) is
// thirty zeros followed by "64", so different small numbers give different ids.
QString blobOf(int n)
{
    return QString::number(n, 16).rightJustified(32, '0');
}

// The widgets of one report dialog and the form on them.
struct Dialog {
    // Declared before the widgets because it is their parent: it owns and deletes them, so they
    // need no delete of their own.
    QDialog dialog;
    QComboBox* target = new QComboBox(&dialog);
    QLineEdit* reason = new QLineEdit(&dialog);
    QListWidget* evidence = new QListWidget(&dialog);
    QComboBox* attachments = new QComboBox(&dialog);
    QPushButton* include = new QPushButton(&dialog);
    QPushButton* remove = new QPushButton(&dialog);
    QPushButton* inspect = new QPushButton(&dialog);
    QPlainTextEdit* preview = new QPlainTextEdit(&dialog);
    QLabel* count = new QLabel(&dialog);
    QPushButton* submit = new QPushButton(&dialog);
    QTemporaryDir directory;
    // Holds plain pointers to the members above. Being the last member, it is destroyed first,
    // before the widgets and the directory it points to.
    ReportForm form;

    // Without a client the form can still be refreshed; only the preview test passes one. The
    // target and reason set here are enough to enable submit, so a test spoils just the part it is
    // about.
    explicit Dialog(ChatClient* client = nullptr)
    {
        form.client = client;
        form.dialog = &dialog;
        form.target = target;
        form.reporterUid = self;
        form.reason = reason;
        form.evidence = evidence;
        form.attachments = attachments;
        form.includedFilesDir = &directory;
        form.include = include;
        form.remove = remove;
        form.inspect = inspect;
        form.preview = preview;
        form.count = count;
        form.submit = submit;
        // Needs form.target and form.reporterUid to be set already, since the call fills that
        // combo box and compares the id with the reporter's.
        addReportTarget(form, "user", "peer-1", "Peer");
        reason->setText("spam");
    }

    // Creating the item with the list as parent also appends it. The object under Qt::UserRole is
    // what the evidence entry is built from, and the check state decides whether the text goes in.
    void addMessage(const QString& id, const QString& text, bool checked)
    {
        auto* item = new QListWidgetItem(text, evidence);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, QJsonObject{{"from", "peer-1"}, {"id", id}, {"text", text}});
    }
    // Only offers the file; includeFile has to follow before it becomes evidence. The id ties the
    // file to the message added with the same id, and n selects the blob.
    void addFile(const QString& id, int n)
    {
        attachments->addItem(id, QJsonObject{{"from", "peer-1"}, {"id", id},
                                             {"attachment", QJsonObject{{"blob", blobOf(n)}, {"name", id + ".txt"},
                                                                        {"kind", "file"}}}});
    }
    // Includes the file of attachments item n as the dialog's include step would.
    void includeFile(int n)
    {
        // A form starts with no set of included files, so the first inclusion creates it;
        // removeTouchesOnlyBlobFiles runs without one.
        if (!form.includedFiles)
            form.includedFiles.emplace();
        const QString blob = blobOf(n);
        // The blob id is also the file's name in the directory, which is how the preview finds its
        // bytes and removal finds what to delete.
        writeFileBytes(directory.filePath(blob), "evidence file " + QByteArray::number(n));
        form.includedFiles->insert(blob, QJsonObject{{"blob", blob}, {"name", QString("f%1.txt").arg(n)},
                                                     {"size", 16}, {"mime", "text/plain"}, {"sha256", "00"}});
    }
    // Reads the submission as last built, so refreshReportPayload must have run after the latest
    // change; before that the array is empty.
    QJsonArray entries() const { return form.reportSubmission.value("evidence").toArray(); }
};

} // namespace

// Each test makes its own Dialog, changes its widgets and calls refreshReportPayload by hand,
// because Dialog connects no signals that would do it.
class ReportFormTest : public QObject {
    Q_OBJECT

private slots:
    void submission()
    {
        Dialog d;
        d.reason->setText("  abuse  ");
        d.addMessage("m1", "first", true);
        d.addMessage("m2", "second", false);
        refreshReportPayload(d.form);
        // The whole object is compared, so an extra member fails as well as a missing one. The
        // reason has lost its outer spaces and the unchecked m2 has left no entry.
        const QJsonObject expected{{"kind", "user"}, {"target", "peer-1"}, {"reporter", self}, {"reason", "abuse"},
                                   {"evidence", QJsonArray{QJsonObject{{"from", "peer-1"}, {"id", "m1"}, {"text", "first"}}}}};
        QCOMPARE(d.form.reportSubmission, expected);
        QCOMPARE(d.preview->toPlainText(), QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Indented)));
        QCOMPARE(d.count->text(), QString("已选 1 条"));
        QVERIFY(d.submit->isEnabled());
    }

    // textBytes is the total over all checked messages. filesOfUnchecked adds messages that are
    // not checked but whose file is included; each still takes one of the eight entries, so 8 + 1
    // is refused.
    void limits_data()
    {
        QTest::addColumn<int>("checked");
        QTest::addColumn<int>("textBytes");
        QTest::addColumn<int>("filesOfUnchecked");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("eight checked") << 8 << 10 << 0 << true;
        QTest::newRow("eight checked and a ninth message's file") << 8 << 10 << 1 << false;
        QTest::newRow("nine checked") << 9 << 10 << 0 << false;
        // Two messages share the 64 KiB, which shows that the limit is on the sum and not on a
        // single text.
        QTest::newRow("65536 text bytes") << 2 << 65536 << 0 << true;
        QTest::newRow("65537 text bytes") << 2 << 65537 << 0 << false;
    }
    void limits()
    {
        QFETCH(int, checked);
        QFETCH(int, textBytes);
        QFETCH(int, filesOfUnchecked);
        QFETCH(bool, accepted);
        Dialog d;
        int left = textBytes;
        for (int i = 0; i < checked; ++i) {
            // Two-byte characters count twice; the last message takes what is left.
            const int bytes = i + 1 < checked ? left / (checked - i) : left;
            QString text = QString(bytes / 2, QChar(0x00e9)) + QString(bytes % 2, 'x');
            left -= bytes;
            d.addMessage(QString("m%1").arg(i), text, true);
        }
        // Blob numbers from 100 up keep these files apart from others. Their entries carry an
        // empty text, so the word "unchecked" does not add to the byte total.
        for (int i = 0; i < filesOfUnchecked; ++i) {
            d.addMessage(QString("u%1").arg(i), "unchecked", false);
            d.addFile(QString("u%1").arg(i), 100 + i);
            d.includeFile(100 + i);
        }
        refreshReportPayload(d.form);
        // A submission over the limit is still built in full; the refusal shows only in the
        // disabled button and the changed label.
        QCOMPARE(d.entries().size(), checked + filesOfUnchecked);
        QCOMPARE(d.submit->isEnabled(), accepted);
        QCOMPARE(d.count->text(), accepted ? QString("已选 %1 条").arg(checked)
                                           : QString("请减少所选消息，最多 8 条、正文合计 64 KiB。"));
    }

    void compactSizeLimit()
    {
        Dialog d;
        // Control characters are written as six-byte escapes: few text bytes, a large submission.
        d.addMessage("m1", QString(16000, QChar(1)), true);
        refreshReportPayload(d.form);
        // Confirms the setup: if the escapes were shorter, the refusal below would prove nothing.
        QVERIFY(QJsonDocument(d.form.reportSubmission).toJson(QJsonDocument::Compact).size() > 94000);
        QVERIFY(!d.submit->isEnabled());
        QCOMPARE(d.count->text(), QString("请减少所选消息，最多 8 条、正文合计 64 KiB。"));
    }

    // A checked message and its file share one entry. A file whose message is unchecked gets an
    // entry of its own with an empty text, so including a file does not disclose words the
    // reporter did not select.
    void filesJoinTheirMessages()
    {
        Dialog d;
        d.addMessage("m1", "checked with a file", true);
        d.addMessage("m2", "unchecked with a file", false);
        d.addFile("m1", 1);
        d.addFile("m2", 2);
        d.includeFile(1);
        d.includeFile(2);
        refreshReportPayload(d.form);
        const QJsonArray entries = d.entries();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).toObject().value("text").toString(), QString("checked with a file"));
        QCOMPARE(entries.at(0).toObject().value("attachment").toObject().value("blob").toString(), blobOf(1));
        // The attachment is the record held in includedFiles, with size, mime and hash, and not
        // the shorter one stored in the attachments item, which has a "kind" instead.
        QCOMPARE(entries.at(1).toObject(), (QJsonObject{{"from", "peer-1"}, {"id", "m2"}, {"text", ""},
                                                        {"attachment", d.form.includedFiles->value(blobOf(2))}}));
        QCOMPARE(d.count->text(), QString("已选 2 条"));
    }

    // None of these rows has evidence, so the last one also shows that a report without any can be
    // submitted.
    void reasonAndTargets_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("withTarget");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("blank reason") << "   " << true << false;
        QTest::newRow("no target") << "spam" << false << false;
        QTest::newRow("reason and target") << "spam" << true << true;
    }
    void reasonAndTargets()
    {
        QFETCH(QString, reason);
        QFETCH(bool, withTarget);
        QFETCH(bool, enabled);
        Dialog d;
        // Takes away the "peer-1" target that the Dialog constructor added.
        if (!withTarget)
            d.target->clear();
        d.reason->setText(reason);
        refreshReportPayload(d.form);
        QCOMPARE(d.submit->isEnabled(), enabled);
    }

    void targetsOffered()
    {
        Dialog d;
        addReportTarget(d.form, "user", self, "Me");          // never the reporter
        addReportTarget(d.form, "group", self, "Me as a group"); // not even as a group id
        addReportTarget(d.form, "user", "", "Nobody");
        addReportTarget(d.form, "user", "peer-1", "Peer again");  // first one wins
        // Duplicates are judged by kind and id together, so "peer-1" is accepted once as a user
        // and once as a group.
        addReportTarget(d.form, "group", "peer-1", "Same id, a group");
        addReportTarget(d.form, "group", "g-1", "Group");
        QStringList texts;
        for (int i = 0; i < d.target->count(); ++i)
            texts.append(d.target->itemText(i));
        // Seven targets were handed in, counting the constructor's, and three remain, in the order
        // they were added.
        QCOMPARE(texts, QStringList({"用户 · Peer (peer-1)", "群 · Same id, a group (peer-1)", "群 · Group (g-1)"}));
        QCOMPARE(d.target->itemData(1, Qt::UserRole).toJsonObject(),
                 (QJsonObject{{"kind", "group"}, {"target", "peer-1"}}));
        d.target->setCurrentIndex(2);
        refreshReportPayload(d.form);
        QCOMPARE(d.form.reportSubmission.value("kind").toString(), QString("group"));
        QCOMPARE(d.form.reportSubmission.value("target").toString(), QString("g-1"));
    }

    // Item i of the attachments has blob i + 1. The steps build on one another: nothing included,
    // eight of nine included, then seven after a removal.
    void includeButtonStates()
    {
        Dialog d;
        for (int i = 0; i < 9; ++i)
            d.addFile(QString("m%1").arg(i), i + 1);
        d.attachments->setCurrentIndex(0);
        refreshReportPayload(d.form);
        QVERIFY(d.include->isEnabled());
        QVERIFY(!d.remove->isEnabled());
        QVERIFY(!d.inspect->isEnabled());
        for (int i = 0; i < 8; ++i)
            d.includeFile(i + 1);
        refreshReportPayload(d.form);
        QVERIFY(!d.include->isEnabled());  // included already
        QVERIFY(d.remove->isEnabled());
        QVERIFY(d.inspect->isEnabled());
        // The ninth file is not included itself; the button is disabled purely because eight
        // others are.
        d.attachments->setCurrentIndex(8);
        refreshReportPayload(d.form);
        QVERIFY(!d.include->isEnabled());  // an eighth file is the last
        // Removing one frees a place and deletes its file.
        d.attachments->setCurrentIndex(0);
        QVERIFY(QFile::exists(d.directory.filePath(blobOf(1))));
        // Works on the current attachment, here the first. No refresh is called before the checks,
        // so the removal has to update the buttons itself.
        removeIncludedFile(d.form);
        QVERIFY(!QFile::exists(d.directory.filePath(blobOf(1))));
        QCOMPARE(d.form.includedFiles->size(), 7);
        QVERIFY(d.include->isEnabled());
        d.attachments->setCurrentIndex(8);
        refreshReportPayload(d.form);
        QVERIFY(d.include->isEnabled());
    }

    // Only a blob id names a file of the directory; anything else deletes nothing.
    void removeTouchesOnlyBlobFiles()
    {
        Dialog d;
        QTemporaryDir outside;
        const QString victim = outside.filePath("victim");
        QVERIFY(writeFileBytes(victim, "keep me"));
        // A path that climbs out of the directory with "..": joined to the directory's path it
        // would lead to the victim file.
        const QString relative = QDir(d.directory.path()).relativeFilePath(victim);
        // The first item added to an empty combo box becomes the current one, which is the one
        // removeIncludedFile acts on.
        d.attachments->addItem("odd", QJsonObject{{"from", "peer-1"}, {"id", "x"},
                                                  {"attachment", QJsonObject{{"blob", relative}}}});
        removeIncludedFile(d.form);
        QVERIFY(QFile::exists(victim));
    }

    // The preview shows the file as an evidence page and closes once the file is dropped.
    void previewClosesWhenDropped()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto client = bed.newClient();
        Dialog d(client.get());
        d.addFile("m1", 1);
        d.includeFile(1);
        refreshReportPayload(d.form);
        ModalAnswers answers;
        QString firstPage;
        bool closedByDrop = false;
        // Set up before previewIncludedFile is called, because the handler has to act while the
        // preview is open.
        answers.then([&](QWidget* preview) {
            firstPage = named<QPlainTextEdit>(preview, "originalHex")->toPlainText();
            // Turns null if closing the preview also deletes it, so the later checks do not touch
            // a dead widget.
            QPointer<QWidget> guard(preview);
            emit client->changed();
            QVERIFY(guard && guard->isVisible());  // still included: stays
            // Drops the record directly; the preview learns of it through the client's next
            // changed signal.
            d.form.includedFiles->remove(blobOf(1));
            emit client->changed();
            closedByDrop = !guard || !guard->isVisible();
            // Closes a preview that failed to close by itself, so that the test ends with a failed
            // check and does not hang.
            if (guard && guard->isVisible())
                static_cast<QDialog*>(preview)->reject();
        });
        previewIncludedFile(d.form);
        QCOMPARE(answers.answered, 1);
        // The page shows bytes in hex with spaces between them, starting "65 76" for "ev".
        QCOMPARE(firstPage, QString::fromLatin1(QByteArray("evidence file 1").toHex(' ')));
        QVERIFY(closedByDrop);
        // Not included: nothing opens.
        previewIncludedFile(d.form);
        QCOMPARE(answers.answered, 1);
    }
};

QTEST_MAIN(ReportFormTest)
#include "tst_reportform.moc"
