/*
 * Turns the state of the report dialog into the JSON that is submitted, and manages the files
 * included in it. refreshReportPayload is the centre: it reads the widgets and includedFiles and
 * writes the submission, the preview and the button states. Changing includedFiles emits no
 * signal, so whoever does it must call refreshReportPayload afterwards.
 */
#include "social/reportform.h"

#include "conversation_view/openmediapreview.h"
#include "core/chatclient.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// With nothing selected each step yields an empty object, so callers need no separate check.
QJsonObject selectedAttachment(const ReportForm& form)
{
    return form.attachments->currentData(Qt::UserRole).toJsonObject().value("attachment").toObject();
}

bool isIncluded(const ReportForm& form, const QString& blob)
{
    return form.includedFiles && form.includedFiles->contains(blob);
}

} // namespace

QString includedFilePath(const ReportForm& form, const QString& blob)
{
    // Exactly 32 lowercase hex digits; "../a" or an id in capitals gives an empty path.
    static const QRegularExpression blobId(QStringLiteral("^[0-9a-f]{32}$"));
    if (!form.includedFilesDir || !blobId.match(blob).hasMatch())
        return {};
    return QDir(form.includedFilesDir->path()).filePath(blob);
}

void refreshReportPayload(ReportForm& form)
{
    // Starts from the target's item data, which supplies "kind" and "target".
    QJsonObject submission = form.target->currentData(Qt::UserRole).toJsonObject();
    submission.insert("reporter", form.reporterUid);
    submission.insert("reason", form.reason->text().trimmed());

    QJsonArray evidence;
    // Counts UTF-8 bytes, not characters: "举报" is 2 characters but 6 bytes.
    qsizetype textBytes = 0;
    for (int i = 0; i < form.evidence->count(); ++i) {
        const QListWidgetItem* item = form.evidence->item(i);
        if (item->checkState() != Qt::Checked)
            continue;
        const QJsonObject message = item->data(Qt::UserRole).toJsonObject();
        textBytes += message.value("text").toString().toUtf8().size();
        evidence.append(message);
    }
    // Walks the offered originals rather than the map, because only their messages hold the "from"
    // and "id" an entry needs.
    for (int i = 0; i < form.attachments->count(); ++i) {
        const QJsonObject entry = form.attachments->itemData(i, Qt::UserRole).toJsonObject();
        const QString blob = entry.value("attachment").toObject().value("blob").toString();
        if (!isIncluded(form, blob))
            continue;
        const QJsonObject file = form.includedFiles->value(blob);
        bool joined = false;
        // A file joins the checked message it belongs to, so both count as one entry. With 8
        // messages checked, a file of one of them keeps the count at 8; a file of another message
        // makes it 9, over the limit.
        for (qsizetype j = 0; j < evidence.size(); ++j) {
            QJsonObject message = evidence.at(j).toObject();
            if (message.value("from") == entry.value("from") && message.value("id") == entry.value("id")) {
                message.insert("attachment", file);
                // at() returned a copy, so the changed entry has to be written back.
                evidence.replace(j, message);
                joined = true;
                break;
            }
        }
        if (!joined)
            evidence.append(QJsonObject{
                {"from", entry.value("from")}, {"id", entry.value("id")}, {"text", ""}, {"attachment", file}});
    }

    const QJsonObject attachment = selectedAttachment(form);
    const bool included = isIncluded(form, attachment.value("blob").toString());
    // Limits the number of files alone; messages and files together are checked below.
    form.include->setEnabled(!attachment.isEmpty() && !included
                             && (!form.includedFiles || form.includedFiles->size() < maxReportEntries));
    form.remove->setEnabled(included);
    form.inspect->setEnabled(included);

    submission.insert("evidence", evidence);
    form.reportSubmission = submission;
    form.preview->setPlainText(QString::fromUtf8(QJsonDocument(submission).toJson(QJsonDocument::Indented)));

    // Measured without the indentation of the preview, but including keys, file descriptions and
    // JSON escapes.
    const qsizetype compact = QJsonDocument(submission).toJson(QJsonDocument::Compact).size();
    // All three limits are inclusive: 8 entries pass, 9 do not.
    if (evidence.size() <= maxReportEntries && textBytes <= maxReportTextBytes && compact <= maxReportBytes) {
        form.count->setText(QObject::tr("已选 %1 条").arg(evidence.size()));
        // A locked target that could not be listed leaves the list empty, which keeps submission
        // off, as does a reason of blanks only.
        form.submit->setEnabled(form.target->count() > 0 && !submission.value("reason").toString().isEmpty());
    } else {
        form.count->setText(QObject::tr("请减少所选消息，最多 8 条、正文合计 64 KiB。"));
        form.submit->setEnabled(false);
    }
}

void addReportTarget(ReportForm& form, const QString& kind, const QString& target, const QString& name)
{
    if (target.isEmpty() || target == form.reporterUid)
        return;
    // The kind is part of the key, so "user42" and "group42" are both listed.
    const QString pair = kind + target;
    if (form.addedTargets.contains(pair))
        return;
    form.addedTargets.insert(pair);
    // The three-argument arg() substitutes in one pass, so a "%3" inside a name is shown as it is.
    form.target->addItem(QIcon(),
                         QObject::tr("%1 · %2 (%3)")
                             .arg(kind == QLatin1String("group") ? QObject::tr("群") : QObject::tr("用户"), name, target),
                         QJsonObject{{"kind", kind}, {"target", target}});
}

void previewIncludedFile(ReportForm& form)
{
    const QJsonObject attachment = selectedAttachment(form);
    const QString blob = attachment.value("blob").toString();
    const QString path = includedFilePath(form, blob);
    if (!isIncluded(form, blob) || path.isEmpty())
        return;
    openMediaPreview(form.dialog, path, attachment, watchIncludedFile(form, blob));
}

DialogHook watchIncludedFile(ReportForm& form, const QString& blob)
{
    // The hook keeps a bare pointer, so the form must outlive the preview.
    ReportForm* watched = &form;
    return [watched, blob](QDialog* preview) {
        if (!watched->client)
            return;
        // openReport connected its refill to this signal earlier, and slots run in order of
        // connection, so a file dropped by the refill is already missing here.
        QObject::connect(watched->client, &ChatClient::changed, preview, [watched, blob, preview] {
            if (!isIncluded(*watched, blob))
                preview->reject();
        });
    };
}

void removeIncludedFile(ReportForm& form)
{
    const QString blob = selectedAttachment(form).value("blob").toString();
    if (isIncluded(form, blob))
        form.includedFiles->remove(blob);
    // Also deletes a download that never made it into the report.
    const QString path = includedFilePath(form, blob);
    if (!path.isEmpty())
        QFile::remove(path);
    refreshReportPayload(form);
}
