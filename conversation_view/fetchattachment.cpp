/*
 * Downloads a message's attachment behind a modal dialog and confirms that the message still
 * stands before giving out the file. attachmentFileUrl looks the message up with
 * currentAttachmentMessage, lets fetchAttachment do the transfer, then looks it up again, because
 * the dialog runs an event loop in which the account or the conversation can change. The client
 * does the transfer itself; the dialog only follows its rows.
 */
#include "conversation_view/fetchattachment.h"

#include "conversation_view/opentransfers.h"
#include "conversation_view/safeattachmentname.h"
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"
#include "kit/question.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QTemporaryDir>

bool fetchAttachment(QWidget* parent, ChatClient& client, bool group, const QJsonObject& message,
                     const QString& target)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("下载并验证附件"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* status = new QLabel(&dialog);
    status->setObjectName(QStringLiteral("downloadStatus"));
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    auto* progress = new QProgressBar(&dialog);
    progress->setObjectName(QStringLiteral("downloadProgress"));
    progress->setRange(0, 100);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(status);
    layout->addWidget(progress);
    layout->addWidget(buttons);

    const QString id = message.value("id").toString();
    const QString from = message.value("from").toString();
    const QString blob = message.value("attachment").toObject().value("blob").toString();
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    bool finished = false;

    // Finds this download's row and shows its state. The blob alone is not enough, since the same
    // blob may have an upload or a download to another target; the target is compared both as
    // given and as an absolute path.
    const auto step = [&] {
        for (const QJsonValue& value : client.transferRows()) {
            const QJsonObject row = value.toObject();
            if (row.value("blob").toString() != blob || row.value("direction").toString() != QLatin1String("download")
                || (row.value("target").toString() != target && row.value("target").toString() != absoluteTarget))
                continue;
            const QLocale locale;
            const qint64 done = row.value("done").toInteger(0);
            const qint64 total = row.value("total").toInteger(0);
            status->setText(transferStatusText(row) + QStringLiteral(" · ") + locale.formattedDataSize(done, 2)
                            + QStringLiteral(" / ") + locale.formattedDataSize(total, 2));
            // A total of 0 shows 0 rather than dividing by it; 3 MB of 12 MB shows 25.
            progress->setValue(total > 0 ? int(qBound(qint64(0), done * 100 / total, qint64(100))) : 0);
            const QString state = row.value("status").toString();
            if (state == QLatin1String("complete")) {
                finished = true;
                dialog.accept();
            } else if (state == QLatin1String("failed") || state == QLatin1String("paused")
                       || state == QLatin1String("cancelled")) {
                // The dialog stays open so the error can be read. Closing it then leads to the
                // unfinished branch below.
                status->setText(QObject::tr("下载未完成。可关闭后从会话重新预览。") + QLatin1Char(' ')
                                + row.value("error").toString());
            }
            return;
        }
    };
    // The handlers use local variables by reference, so they are tied to the dialog and end with
    // it.
    QObject::connect(&client, &ChatClient::transfersChanged, &dialog, step);
    QObject::connect(&client, &ChatClient::changed, &dialog, [&] {
        // Once the message is gone from the conversation, the dialog closes as if cancelled.
        if (findMessage(client.visibleMessages(group), {from, id, blob}).isEmpty())
            dialog.reject();
    });

    // Started only after the signals are connected, so that no progress is missed. An empty result
    // means there is no transfer to wait for.
    if (client.downloadAttachment(group, from, id, target).isEmpty())
        return false;
    // The transfer may be complete already. Accepting a dialog that is not yet running would not
    // stop a later exec(), so finished decides whether it is run at all.
    step();
    if (!finished)
        held.exec();
    if (!finished) {
        // Reached by Cancel, by a closed window and by a vanished message alike.
        client.cancelTransfer(blob);
        return false;
    }
    return QFileInfo(target).isFile();
}

QJsonObject currentAttachmentMessage(const QString& accountKey, ChatClient& client, bool group,
                                     const QJsonObject& message)
{
    // An empty key means no account, which must not match a client that has none either.
    if (accountKey.isEmpty() || accountKey != client.accountKey())
        return {};
    const QJsonObject attachment = message.value("attachment").toObject();
    const QJsonObject row = findMessage(client.visibleMessages(group),
                                        {message.value("from").toString(), message.value("id").toString(),
                                         attachment.value("blob").toString()});
    // The whole attachment, not its blob alone: the file is verified against it.
    return row.value("attachment").toObject() == attachment ? row : QJsonObject();
}

QUrl attachmentFileUrl(QWidget* parent, ChatClient& client, bool group, const QJsonObject& message,
                       QTemporaryDir& directory)
{
    // Kept from before the download, so the second lookup notices a switch of account.
    const QString key = client.accountKey();
    const QJsonObject current = currentAttachmentMessage(key, client, group, message);
    const QJsonObject attachment = current.value("attachment").toObject();
    // An empty attachment covers every way the lookup can fail.
    if (!directory.isValid() || attachment.isEmpty())
        return {};
    const QString target = directory.filePath(safeAttachmentName(attachment.value("name").toString()));
    if (!fetchAttachment(parent, client, group, current, target)) {
        // A failed download may have left a partial file.
        QFile::remove(target);
        return {};
    }
    // The download succeeded, but the message may have been withdrawn or changed meanwhile; its
    // file is then removed, not shown.
    if (currentAttachmentMessage(key, client, group, current).isEmpty()) {
        QFile::remove(target);
        return {};
    }
    return QUrl::fromLocalFile(target);
}
