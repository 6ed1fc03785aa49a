/*
 * Builds the report dialog, keeps it in step with the client and hands over a confirmed report. A
 * chosen target makes fillReportEvidence rebuild the message and original lists from the client's
 * messages; that ends in refreshReportPayload, which composes the submission from the widgets. An
 * original joins the report only after checkReportAttachment has downloaded and examined it. All
 * of this works on one ReportDialog on openReport's stack, captured by reference in the signal
 * handlers, so none of them may run once openReport has returned. The account at opening stays the
 * reporter, and a change of account closes the dialog unsent.
 */
#include "social/openreport.h"

#include "conversation_view/fetchattachment.h"
#include "conversation_view/safeattachmentname.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "social/reportform.h"
#include "transfers/mediakinds.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

namespace {

// Inclusive: an original of exactly 5000000 bytes is still offered, one of 5000001 is not.
constexpr qint64 maxOriginalBytes = 5000000;
// Shortens only the label in the list; the report carries the full text from the item's data.
constexpr int excerptLength = 80;

// The open dialog: the form the builder works on, and what only the fill needs.
struct ReportDialog {
    ReportForm form;
    // Both preselected fields serve the first fill only, which clears them at its end.
    QString preselectedSender;
    QString preselectedId;
};

// Gives equal objects equal strings, since QJsonObject keeps its keys sorted. That makes the
// result usable as a set key for evidence entries.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString originalLabel(const QJsonObject& attachment)
{
    // The size is shown in binary units with two decimals, so 1536 bytes read as 1.50 KiB in an
    // English locale.
    return QObject::tr("%1 · %2").arg(
        safeAttachmentName(attachment.value("name").toString()),
        QLocale().formattedDataSize(attachment.value("size").toInteger(), 2, QLocale::DataSizeIecFormat));
}

// Judges by the message's own description, before anything is downloaded. A missing size reads as
// 0 and passes here; checkReportAttachment reads it as -1, which no file size equals, so such a
// file is never included.
bool offersOriginal(const QJsonObject& attachment)
{
    return !attachment.isEmpty() && !attachment.value("relayOnly").toBool() && !isVisualAttachment(attachment)
        && attachment.value("size").toInteger() <= maxOriginalBytes;
}

// The evidence and originals of the current target's conversation, keeping what the
// user checked and chose across refills.
void fillReportEvidence(ReportDialog& report)
{
    ReportForm& form = report.form;
    ChatClient& client = *form.client;
    // Filling the list would emit itemChanged for item after item, and each would rebuild the
    // payload from a half-filled form. The single refresh at the end replaces them.
    const QSignalBlocker evidenceBlock(form.evidence);
    const int scroll = form.evidence->verticalScrollBar()->value();
    // Checks are remembered by content (from, id and text), not by row, because rows shift when
    // messages come or go. A message whose text has changed therefore loses its check.
    QSet<QString> checked;
    for (int i = 0; i < form.evidence->count(); ++i) {
        const QListWidgetItem* item = form.evidence->item(i);
        if (item->checkState() == Qt::Checked)
            checked.insert(compact(item->data(Qt::UserRole).toJsonObject()));
    }
    form.evidence->clear();

    const QSignalBlocker attachmentsBlock(form.attachments);
    // Remembered before clear() drops the selection. If that blob is no longer offered, the combo
    // box stays on the first item added.
    const QString currentBlob = form.attachments->currentData(Qt::UserRole)
                                    .toJsonObject().value("attachment").toObject().value("blob").toString();
    form.attachments->clear();
    QSet<QString> offered;

    // With an empty target list this is an empty object, so targetId is empty and both lists stay
    // empty.
    const QJsonObject target = form.target->currentData(Qt::UserRole).toJsonObject();
    const QString targetId = target.value("target").toString();
    const bool group = target.value("kind").toString() == QLatin1String("group");
    const QJsonArray rows = targetId.isEmpty() ? QJsonArray() : group ? client.groupMessages() : client.messages();
    for (const QJsonValue& value : rows) {
        const QJsonObject message = value.toObject();
        const QString from = message.value("from").toString();
        // The other side of a direct conversation: the recipient of the reporter's own messages,
        // the sender of the rest. For reporter A and target B, both A to B and B to A give B,
        // while C to A gives C and is skipped.
        const QString key = group ? message.value("gid").toString()
                          : from == form.reporterUid ? message.value("to").toString()
                                                     : from;
        if (key != targetId)
            continue;
        // A missing sequence number reads as 0, so a message without a positive one is left out,
        // as is a retracted one.
        if (message.value("seq").toInteger(0) <= 0 || message.value("status").toString() == QLatin1String("retracted"))
            continue;
        const QJsonObject attachment = message.value("attachment").toObject();
        // Comes before the check for empty text, so a message that is only a file still offers its
        // original though it gets no evidence row.
        if (offersOriginal(attachment)) {
            const QString blob = attachment.value("blob").toString();
            offered.insert(blob);
            form.attachments->addItem(originalLabel(attachment), message);
            if (blob == currentBlob)
                form.attachments->setCurrentIndex(form.attachments->count() - 1);
        }
        const QString text = message.value("text").toString();
        if (text.isEmpty())
            continue;
        // Just these three fields enter the report. The same object is the key by which the next
        // refill recognises a checked message, so a new field here changes both.
        const QJsonObject data{{"from", message.value("from")}, {"id", message.value("id")}, {"text", text}};
        auto* item = new QListWidgetItem(
            QObject::tr("%1 · %2").arg(from == form.reporterUid ? QObject::tr("我") : from, text.left(excerptLength)),
            form.evidence);
        item->setData(Qt::UserRole, data);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // The id alone does not select a message; the sender has to match as well.
        const bool preselected = !report.preselectedId.isEmpty() && from == report.preselectedSender
                              && message.value("id").toString() == report.preselectedId;
        const bool check = preselected || checked.contains(compact(data));
        item->setCheckState(check ? Qt::Checked : Qt::Unchecked);
    }

    // Files whose message is no longer offered, for instance after a switch of target or a
    // retraction, leave the report along with their downloaded copy. If they stayed in the map,
    // they would still count toward the limit that enables the include button.
    if (form.includedFiles) {
        for (auto it = form.includedFiles->begin(); it != form.includedFiles->end();) {
            if (offered.contains(it.key())) {
                ++it;
                continue;
            }
            const QString path = includedFilePath(form, it.key());
            if (!path.isEmpty())
                QFile::remove(path);
            // erase() returns the next entry, so the loop advances only in the other branch.
            it = form.includedFiles->erase(it);
        }
    }
    // The preselection counts once. Kept, it would check the message again at each client change
    // after the user had unchecked it.
    report.preselectedSender.clear();
    report.preselectedId.clear();
    form.evidence->verticalScrollBar()->setValue(scroll);
    refreshReportPayload(form);
}

// Searches the data of the offered originals, so the answer reflects the latest refill and not the
// current selection.
bool offersBlob(const ReportForm& form, const QString& blob)
{
    for (int i = 0; i < form.attachments->count(); ++i) {
        const QJsonObject message = form.attachments->itemData(i, Qt::UserRole).toJsonObject();
        if (message.value("attachment").toObject().value("blob").toString() == blob)
            return true;
    }
    return false;
}

// Downloads and checks the current original, then includes it in the report.
void checkReportAttachment(ReportDialog& report)
{
    ReportForm& form = report.form;
    // Message and target are copied before the download, since a refill during it can replace the
    // items they come from.
    const QJsonObject message = form.attachments->currentData(Qt::UserRole).toJsonObject();
    const QJsonObject attachment = message.value("attachment").toObject();
    const QJsonObject target = form.target->currentData(Qt::UserRole).toJsonObject();
    const QString blob = attachment.value("blob").toString();
    const QString path = includedFilePath(form, blob);
    // An empty path means that the blob is no well-formed id, so there is no file name to download
    // to.
    if (path.isEmpty() || !form.includedFilesDir->isValid())
        return;
    const bool group = target.value("kind").toString() == QLatin1String("group");
    if (!fetchAttachment(form.dialog, *form.client, group, message, path))
        return;
    // The nested download loop may have outlived the account, the target or the offer.
    if (form.client->userId() != form.reporterUid || form.target->currentData(Qt::UserRole).toJsonObject() != target
        || !offersBlob(form, blob) || QFileInfo(path).size() != attachment.value("size").toInteger(-1))
        return;
    // offersOriginal had only the message's description to go by; this second check has the
    // downloaded file too, so an image or video described as something else can be turned away.
    const MediaKind kind = detectMediaKind(path, attachment.value("name").toString(), attachment.value("kind").toString());
    if (isVisualMediaKind(kind)) {
        QFile::remove(path);
        Questions::information(form.dialog, QObject::tr("举报材料"),
                               QObject::tr("此文件的内容是图片或视频，不能作为举报附件。"), QMessageBox::Ok);
        return;
    }
    // Only when unset: emplace() on an existing map would discard the files included so far.
    if (!form.includedFiles)
        form.includedFiles.emplace();
    // A field the attachment lacks stays absent, because inserting an undefined value into a
    // QJsonObject removes the key instead of storing null.
    QJsonObject included;
    for (const char* key : {"blob", "name", "mime", "size", "sha256"})
        included.insert(QLatin1String(key), attachment.value(QLatin1String(key)));
    form.includedFiles->insert(blob, included);
    refreshReportPayload(form);
}

} // namespace

void openReport(QMainWindow& parent, ChatClient& client, const QString& kind, const QString& target,
                const QString& sender, const QString& messageId)
{
    // Without an account there is no reporter, so no dialog opens. The value is compared again on
    // each client change and before submitting.
    const QString account = client.userId();
    if (account.isEmpty())
        return;

    Question<QDialog> held(&parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("举报用户或群"));
    auto* layout = new QFormLayout(&dialog);
    // Holds the downloaded originals. As a local QTemporaryDir it removes itself and its contents
    // when openReport returns, whether the report was confirmed or cancelled.
    QTemporaryDir directory;

    ReportDialog report;
    ReportForm& form = report.form;
    form.client = &client;
    form.dialog = &dialog;
    form.reporterUid = account;
    form.includedFilesDir = &directory;
    form.includedFiles.emplace();
    report.preselectedSender = sender;
    report.preselectedId = messageId;

    form.target = new QComboBox(&dialog);
    form.target->setObjectName(QStringLiteral("reportTarget"));
    layout->addRow(QObject::tr("举报对象"), form.target);
    form.reason = new QLineEdit(&dialog);
    form.reason->setObjectName(QStringLiteral("reportReason"));
    form.reason->setMaxLength(512);
    layout->addRow(QObject::tr("原因"), form.reason);
    form.evidence = new QListWidget(&dialog);
    form.evidence->setObjectName(QStringLiteral("reportEvidence"));
    form.evidence->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addRow(QObject::tr("附上消息（最多 8 条）"), form.evidence);
    form.attachments = new QComboBox(&dialog);
    form.attachments->setObjectName(QStringLiteral("reportAttachments"));
    layout->addRow(QObject::tr("可附上的原件"), form.attachments);
    auto* fileButtons = new QHBoxLayout;
    form.include = new QPushButton(QObject::tr("附上所选文件"), &dialog);
    form.include->setObjectName(QStringLiteral("includeReportFile"));
    form.inspect = new QPushButton(QObject::tr("预览选中原件"), &dialog);
    form.inspect->setObjectName(QStringLiteral("inspectReportFile"));
    form.remove = new QPushButton(QObject::tr("移除所选文件"), &dialog);
    form.remove->setObjectName(QStringLiteral("removeReportFile"));
    fileButtons->addWidget(form.include);
    fileButtons->addWidget(form.inspect);
    fileButtons->addWidget(form.remove);
    layout->addRow(fileButtons);
    form.count = new QLabel(&dialog);
    layout->addRow(form.count);
    auto* notice = new QLabel(
        QObject::tr("审核人员可下载你提交的文件原件。图片、视频和缩略图不能作为附件提交，可在原因中描述。"), &dialog);
    notice->setWordWrap(true);
    layout->addRow(notice);
    form.preview = new QPlainTextEdit(&dialog);
    form.preview->setObjectName(QStringLiteral("reportPreview"));
    form.preview->setReadOnly(true);
    layout->addRow(QObject::tr("审核员将收到"), form.preview);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    form.submit = buttons->addButton(QObject::tr("确认提交"), QDialogButtonBox::AcceptRole);
    form.submit->setObjectName(QStringLiteral("submitReport"));
    form.submit->setAutoDefault(false);
    layout->addRow(buttons);

    // The dialog's own operations, bound to its form.
    const auto reportTargetLabel = [&form](const QString& targetKind, const QString& id, const QString& name) {
        addReportTarget(form, targetKind, id, name);
    };
    const auto previewReportOriginal = [&form] { previewIncludedFile(form); };
    const auto removeReportOriginal = [&form] { removeIncludedFile(form); };

    // A person may occur in several of these lists. addReportTarget keeps the first entry, so a
    // name from the friends list wins over a later one.
    for (const QJsonArray& people : {client.friends(), client.blocked(), client.friendRequests()}) {
        for (const QJsonValue& value : people) {
            const QJsonObject person = value.toObject();
            reportTargetLabel("user", person.value("uid").toString(), person.value("username").toString());
        }
    }
    // Members are listed too, so that someone known only through a group can be reported. The
    // reporter, usually a member as well, is dropped by addReportTarget.
    for (const QJsonValue& value : client.groups()) {
        const QJsonObject group = value.toObject();
        reportTargetLabel("group", group.value("gid").toString(), group.value("name").toString());
        for (const QJsonValue& member : group.value("members").toArray())
            reportTargetLabel("user", member.toObject().value("uid").toString(),
                              member.toObject().value("username").toString());
    }
    if (!kind.isEmpty() && !target.isEmpty()) {
        // Runs after the lists, so a known target keeps its name and this call adds nothing. An
        // unknown user u7 is added with the id as name and shows as "用户 · u7 (u7)".
        reportTargetLabel(kind, target, target);
        int found = -1;
        for (int i = 0; i < form.target->count() && found < 0; ++i) {
            const QJsonObject entry = form.target->itemData(i, Qt::UserRole).toJsonObject();
            // Kind and id must both match, since a user and a group could carry the same id.
            if (entry.value("kind").toString() == kind && entry.value("target").toString() == target)
                found = i;
        }
        // A target that cannot be listed (the reporter) locks an empty list, never another entry.
        if (found < 0)
            form.target->clear();
        else
            form.target->setCurrentIndex(found);
        form.target->setEnabled(false);
    }

    // Connected only now that the targets are in place. Earlier, the first item added would have
    // triggered a fill and used up the preselection on the wrong conversation.
    QObject::connect(form.target, &QComboBox::currentIndexChanged, &dialog, [&report] { fillReportEvidence(report); });
    QObject::connect(form.reason, &QLineEdit::textChanged, &dialog, [&form] { refreshReportPayload(form); });
    QObject::connect(form.evidence, &QListWidget::itemChanged, &dialog, [&form] { refreshReportPayload(form); });
    QObject::connect(form.attachments, &QComboBox::currentIndexChanged, &dialog,
                     [&form] { refreshReportPayload(form); });
    QObject::connect(form.include, &QPushButton::clicked, &dialog, [&report] { checkReportAttachment(report); });
    QObject::connect(form.inspect, &QPushButton::clicked, &dialog, previewReportOriginal);
    QObject::connect(form.remove, &QPushButton::clicked, &dialog, removeReportOriginal);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // New or retracted messages arrive through this signal; the refill keeps the user's checks.
    // After an account switch the lists would belong to someone else, so the dialog closes
    // instead.
    QObject::connect(&client, &ChatClient::changed, &dialog, [&report, &client, &dialog, account] {
        if (client.userId() != account)
            dialog.reject();
        else
            fillReportEvidence(report);
    });

    // The first fill, which applies the preselection and sets the initial state of the buttons.
    fillReportEvidence(report);
    dialog.resize(600, 570);
    Surfaces::fitDialog(&dialog);
    const int result = held.exec();
    // The dialog's children go before the form they point into.
    if (held)
        QObject::disconnect(&client, nullptr, &dialog, nullptr);
    // The account is compared once more, so that a report composed under one account is not sent
    // under another. Each submission gets a fresh UUID.
    if (result == QDialog::Accepted && client.userId() == account)
        client.submitReport(QJsonObject(form.reportSubmission), QUuid::createUuid().toString(QUuid::WithoutBraces));
}
