/*
 * Runs a modal dialog over the stored files of one group, where the list items carry the JSON row
 * that the buttons work on. A refill lambda rebuilds the list from the client's current data, once
 * before the dialog is shown and again on the client's change signals, while a timer keeps asking
 * the client to refresh. The buttons hand their work to other functions and leave the list alone;
 * it follows at the next signal. The lambdas use the client by reference, so it must outlive the
 * call.
 */
#include "conversation_view/opengroupfiles.h"

#include "conversation_view/attachmenu.h"
#include "conversation_view/openattachment.h"
#include "conversation_view/safeattachmentname.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "transfers/mediakinds.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

// Larger files travel live through the relay and are never stored.
constexpr qint64 storedFileLimit = 5000000;

} // namespace

void openGroupFiles(QWidget* parent, ChatClient& client, const QString& gid)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("群文件"));
    dialog.resize(540, 340);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("groupFileList"));
    auto* explanation = new QLabel(
        QObject::tr("群文件显示可离线获取的文件。图片、视频及超过 5 MB 的文件在群聊中在线传送。"), &dialog);
    explanation->setWordWrap(true);
    auto* status = new QLabel(&dialog);
    status->setTextFormat(Qt::PlainText);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    auto* upload = buttons->addButton(QObject::tr("上传"), QDialogButtonBox::ActionRole);
    upload->setObjectName(QStringLiteral("groupFileUpload"));
    auto* save = buttons->addButton(QObject::tr("下载"), QDialogButtonBox::ActionRole);
    save->setObjectName(QStringLiteral("groupFileSave"));
    auto* remove = buttons->addButton(QObject::tr("删除"), QDialogButtonBox::ActionRole);
    remove->setObjectName(QStringLiteral("groupFileDelete"));
    layout->addWidget(list, 1);
    layout->addWidget(explanation);
    layout->addWidget(status);
    layout->addWidget(buttons);

    // Gives an empty object when nothing is selected, which the callers test for instead of a null
    // item.
    const auto currentRow = [list] {
        QListWidgetItem* item = list->currentItem();
        return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
    };
    // Downloading needs only a selected row; deleting also needs the user to be the file's sender
    // or a manager of the group.
    const auto updateButtons = [=, &client] {
        const QJsonObject row = currentRow();
        save->setEnabled(!row.isEmpty());
        remove->setEnabled(!row.isEmpty()
                           && (row.value("from").toString() == client.userId() || isGroupManager(client, gid)));
    };
    // Clearing the list destroys the items and the selection, so the selected id is saved first
    // and looked up again among the new items.
    const auto fill = [=, &dialog, &client] {
        const QString selected = currentRow().value("id").toString();
        // Otherwise clearing and refilling would run updateButtons on half-built content; it is
        // called once by hand at the end instead.
        const bool blocked = list->blockSignals(true);
        list->clear();
        if (client.groupEntry(gid).isEmpty()) {
            dialog.reject();
            list->blockSignals(blocked);
            return;
        }
        const QLocale locale;
        for (const QJsonValue& value : client.groupFiles(gid)) {
            const QJsonObject row = value.toObject();
            const QJsonObject attachment = row.value("attachment").toObject();
            // The limit itself still passes: 5000000 bytes is listed, 5000001 is skipped.
            if (attachment.value("relayOnly").toBool() || isVisualAttachment(attachment)
                || attachment.value("size").toInteger() > storedFileLimit)
                continue;
            auto* item = new QListWidgetItem(safeAttachmentName(attachment.value("name").toString()) + " · "
                                                 + locale.formattedDataSize(attachment.value("size").toInteger(), 2),
                                             list);
            item->setData(Qt::UserRole, row);
            if (!selected.isEmpty() && row.value("id").toString() == selected)
                list->setCurrentItem(item);
        }
        // The selected file may be gone after a refresh; the first row then takes its place.
        if (!list->currentItem() && list->count() > 0)
            list->setCurrentRow(0);
        // Rights can change while the dialog is open, so they are asked for again at each refill.
        upload->setEnabled(canShareGroupFiles(client, gid));
        updateButtons();
        list->blockSignals(blocked);
    };

    QObject::connect(&client, &ChatClient::failed, status, &QLabel::setText);
    QObject::connect(list, &QListWidget::currentRowChanged, &dialog, updateButtons);
    QObject::connect(upload, &QPushButton::clicked, &dialog,
                     [&dialog, &client, gid] { pickAndSendFile(&dialog, client, true, gid, false); });
    QObject::connect(save, &QPushButton::clicked, &dialog, [&dialog, &client, currentRow] {
        const QJsonObject row = currentRow();
        if (!row.isEmpty())
            Media::openAttachment(&dialog, client, true, row, true);
    });
    QObject::connect(remove, &QPushButton::clicked, &dialog, [&dialog, &client, currentRow] {
        const QJsonObject row = currentRow();
        if (row.isEmpty())
            return;
        // The row was copied before asking, so a refill while the question is open cannot change
        // which file gets deleted.
        const auto answer = Questions::question(&dialog, QObject::tr("删除群文件"),
                                                QObject::tr("删除选中的群文件？群成员之后将无法重新下载。"),
                                                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes)
            client.deleteAttachment(true, row.value("from").toString(), row.value("id").toString());
    });
    QObject::connect(&client, &ChatClient::transfersChanged, list, fill);
    QObject::connect(&client, &ChatClient::changed, list, fill);
    // Declared after the dialog's holder, the timer is destroyed first. Its first tick comes after
    // two seconds, hence the direct refresh below.
    QTimer refresh;
    refresh.setInterval(2000);
    QObject::connect(&refresh, &QTimer::timeout, &dialog, [&client, gid] { client.refreshGroupFiles(gid); });
    refresh.start();
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    fill();
    // The reject in fill does not stop a later exec, so a vanished group has to be checked for
    // again here.
    if (client.groupEntry(gid).isEmpty())
        return;
    client.refreshGroupFiles(gid);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
