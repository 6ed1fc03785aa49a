// The main window's people dialogs: the blocked list, the friend requests and the
// message requests.
#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/contactlabels.h"
#include "kit/question.h"
#include "social/openfriendrequests.h"

#include "ui_mainwindow.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <functional>

namespace {

// Fills the list with one item per row, keeping the current uid when it is still listed.
void fillPeople(QListWidget* list, const QJsonArray& rows, bool withText)
{
    // The remembered uid is copied out before clear(), because clear() deletes the items and
    // leaves this pointer dangling.
    const QListWidgetItem* current = list->currentItem();
    const QString remembered = current ? current->data(Qt::UserRole).toString() : QString();
    list->clear();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        auto* item = new QListWidgetItem(contactLabels(row), list);
        item->setData(Qt::UserRole, row.value("uid").toString());
        if (withText)
            item->setData(Qt::UserRole + 1, row.value("text").toString());
        // The test for an empty memory keeps a row without a uid from being taken for the earlier
        // choice. If two rows carry the same uid, the later one ends up current.
        if (!remembered.isEmpty() && row.value("uid").toString() == remembered)
            list->setCurrentItem(item);
    }
    // When the remembered person is gone, the first row takes over. With rows A, B, C and B
    // current, new rows A, C leave A selected. A filled list therefore has a current item, and the
    // callers can treat a null current item as an empty list.
    if (!list->currentItem() && list->count() > 0)
        list->setCurrentRow(0);
}

} // namespace

// With false this hands over to the friend request dialog and then jumps to the friend it
// returned; with true it runs the blocked list. The blocked list is rebuilt on the client's
// changed signal, so the dialog follows changes made elsewhere while it is open.
void MainWindow::showPeopleDialog(bool blocked)
{
    if (!blocked) {
        const QString peer = openFriendRequests(*client, this);
        // An empty peer means there is no conversation to jump to, so search text and selection
        // stay as they were.
        if (peer.isEmpty())
            return;
        ui->searchBar->clear();
        // Friends are matched by the uid kept in the item's user role, not by the visible label. A
        // peer without a row leaves the selection alone and emits nothing.
        for (int i = 0; i < ui->friendList->count(); ++i) {
            if (ui->friendList->item(i)->data(Qt::UserRole).toString() == peer) {
                ui->friendList->setCurrentItem(ui->friendList->item(i));
                // Emitted after the row is current, so a receiver that asks for the selection
                // finds the new friend. It also fires when that row was current already, a case in
                // which setCurrentItem alone would report no change.
                emit conversationOpened();
                return;
            }
        }
        return;
    }

    Question<QDialog> held(this);
    QDialog& dialog = *held;
    dialog.setWindowTitle(tr("黑名单"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* empty = new QLabel(tr("黑名单为空"), &dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("blockedList"));
    auto* status = new QLabel(&dialog);
    // Reasons passed on by the client are shown literally; with the automatic format a text that
    // looks like markup would be rendered.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->hide();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // The action role keeps the button box from closing the dialog on a click; just the Close
    // button leads to rejected. What happens after a block or unblock is decided in the handlers
    // below.
    QPushButton* unblock = buttons->addButton(tr("解除拉黑"), QDialogButtonBox::ActionRole);
    unblock->setObjectName(QStringLiteral("unblockUser"));
    QPushButton* block = buttons->addButton(tr("拉黑账号…"), QDialogButtonBox::ActionRole);
    block->setObjectName(QStringLiteral("blockUser"));
    layout->addWidget(empty);
    layout->addWidget(list);
    layout->addWidget(status);
    layout->addWidget(buttons);

    // A refusal stays until the list changes: a later block or unblock that
    // worked must not be shown beside it.
    const auto shownIds = [list] {
        // The ids are kept in row order, so a mere reordering also counts as a changed list.
        QStringList ids;
        for (int row = 0; row < list->count(); ++row)
            ids << list->item(row)->data(Qt::UserRole).toString();
        return ids;
    };
    const auto reload = [this, empty, list, unblock, status, shownIds] {
        // The ids must be taken before the refill, which replaces the items. Going from 5, 9 to 5
        // clears an old refusal, while a changed signal that brings 5, 9 again leaves it readable.
        const QStringList before = shownIds();
        fillPeople(list, client->blocked(), false);
        if (shownIds() != before) {
            status->clear();
            status->hide();
        }
        const bool any = list->count() > 0;
        empty->setVisible(!any);
        list->setVisible(any);
        // Set here as well as in the selection handler: a list that is empty from the start never
        // changes its current item, so no signal would disable the button.
        unblock->setEnabled(list->currentItem() != nullptr);
    };
    // The dialog is the context object, so these connections end with it and the captured widgets
    // are not used afterwards. An empty user id means the session is over, and the dialog closes
    // instead of listing anything.
    connect(client, &ChatClient::changed, &dialog, [this, &dialog, reload] {
        if (client->userId().isEmpty())
            dialog.reject();
        else
            reload();
    });
    // The client's failed signal is not tied to one request, so a failure from another operation
    // can appear here too while the dialog is open.
    connect(client, &ChatClient::failed, &dialog, [status](const QString& reason) {
        status->setText(reason);
        status->show();
    });
    connect(list, &QListWidget::currentItemChanged, &dialog,
            [unblock](QListWidgetItem* current) { unblock->setEnabled(current != nullptr); });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Unblocking closes the dialog at once. Blocking leaves it open, and the result arrives
    // through the changed or failed handler above.
    connect(unblock, &QPushButton::clicked, &dialog, [this, &dialog, list] {
        const QListWidgetItem* current = list->currentItem();
        if (!current)
            return;
        client->unblockUser(current->data(Qt::UserRole).toString());
        dialog.accept();
    });
    connect(block, &QPushButton::clicked, &dialog, [this, &dialog] {
        // The account key is taken before the prompt, because events keep running while it is open
        // and the session may change. A name typed under one account is then not blocked on behalf
        // of another.
        const QString account = client->accountKey();
        bool confirmed = false;
        const QString text = Questions::getText(&dialog, tr("拉黑账号"), tr("用户名或 UID"), QLineEdit::Normal,
                                                QString(), &confirmed).trimmed();
        if (confirmed && !text.isEmpty() && client->accountKey() == account)
            client->blockUser(text);
    });
    // The first fill runs before exec() so that the dialog opens with the right one of label and
    // list visible and the button state set.
    reload();
    held.exec();
}

// Shows strangers' messages with a preview of the selected one and three possible answers. The
// preview text travels in each item's second user role, so choosing another row needs no further
// request to the client.
void MainWindow::showMessageRequests()
{
    Question<QDialog> held(this);
    QDialog& dialog = *held;
    dialog.setWindowTitle(tr("消息请求"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("strangerList"));
    auto* preview = new QLabel(&dialog);
    preview->setObjectName(QStringLiteral("strangerPreview"));
    preview->setTextFormat(Qt::PlainText);
    preview->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* accept = buttons->addButton(tr("接受并添加好友"), QDialogButtonBox::ActionRole);
    accept->setObjectName(QStringLiteral("acceptStranger"));
    QPushButton* reject = buttons->addButton(tr("拒绝"), QDialogButtonBox::ActionRole);
    reject->setObjectName(QStringLiteral("rejectStranger"));
    QPushButton* block = buttons->addButton(tr("拉黑"), QDialogButtonBox::ActionRole);
    layout->addWidget(list);
    layout->addWidget(preview);
    layout->addWidget(buttons);

    const auto reload = [this, list, preview, accept, reject, block] {
        // Clearing and refilling would report passing selections, such as none and then the first
        // row. The list's signals stay blocked, and preview and buttons are set once from the
        // final selection.
        const QSignalBlocker blocker(list);
        fillPeople(list, client->strangerRequests(), true);
        list->setVisible(list->count() > 0);
        const QListWidgetItem* current = list->currentItem();
        preview->setText(current ? current->data(Qt::UserRole + 1).toString() : tr("没有待处理的消息请求。"));
        // All three answers need a sender, so they are switched together.
        for (QPushButton* button : {accept, reject, block})
            button->setEnabled(current != nullptr);
    };
    // A null item is ignored here because reload writes the text for an empty list itself.
    connect(list, &QListWidget::currentItemChanged, &dialog, [preview](QListWidgetItem* current) {
        if (current)
            preview->setText(current->data(Qt::UserRole + 1).toString());
    });
    connect(client, &ChatClient::changed, &dialog, [this, &dialog, reload] {
        if (client->userId().isEmpty())
            dialog.reject();
        else
            reload();
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Each answer goes to the selected sender only, then the dialog closes.
    const auto answer = [list, &dialog](const std::function<void(const QString&)>& send) {
        // The uid is handed over as a string of its own. If the call makes the client report a
        // change at once, reload deletes this item, but the id stays valid.
        if (const QListWidgetItem* current = list->currentItem())
            send(current->data(Qt::UserRole).toString());
        dialog.accept();
    };
    connect(accept, &QPushButton::clicked, &dialog, [this, answer] { answer([this](const QString& uid) { client->acceptStranger(uid); }); });
    connect(reject, &QPushButton::clicked, &dialog, [this, answer] { answer([this](const QString& uid) { client->rejectStranger(uid); }); });
    // A bare identity may be read as a user name: block by uid.
    connect(block, &QPushButton::clicked, &dialog,
            [this, answer] { answer([this](const QString& uid) { client->blockUser("uid:" + uid); }); });
    // Fills preview and buttons before the dialog appears, since the selection handler is silent
    // during a reload.
    reload();
    held.exec();
}
