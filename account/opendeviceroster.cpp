/*
 * Shows the account's devices in a modal dialog, where a waiting device can be approved by pasting
 * its key and another one revoked. The refill lambda rebuilds the list from the client,
 * selectionUpdate sets fields and buttons from the selected entry, and selectedId carries the
 * selection from one rebuild to the next. Approving and revoking only call the client; the list
 * itself changes when the changed signal leads to another refill. That signal closes the dialog
 * instead when no user is signed in.
 */
#include "account/opendeviceroster.h"

#include "account/authorizationcontroller.h"
#include "account/confirmpairing.h"
#include "account/devicelabels.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The name falls back from the label to the text built by deviceRowText, and then to the id. A
// status other than pending or active is shown as revoked. For example, label Laptop with status
// active and current true gives "Laptop · 已批准 · 本机".
QString rowText(const QJsonObject& entry, const ChatClient& client)
{
    QString name = entry.value("label").toString();
    if (name.isEmpty())
        name = deviceRowText({deviceLine(entry)}, client.endpoint(), client.userId(), entry.value("key").toString());
    if (name.isEmpty())
        name = entry.value("id").toString();
    const QString status = entry.value("status").toString();
    QString text = name + QStringLiteral(" · ")
        + (status == QLatin1String("pending")  ? QObject::tr("待审批")
           : status == QLatin1String("active") ? QObject::tr("已批准")
                                               : QObject::tr("已撤销"));
    if (entry.value("current").toBool())
        text += QObject::tr(" · 本机");
    return text;
}

} // namespace

void openDeviceRoster(ChatClient* client, QWidget* parent)
{
    // The controller is looked up among the children of the parent's top-level window; without a
    // parent or a controller, the requests button is not created. The QPointer turns null if the
    // controller is destroyed while the dialog is open.
    QPointer<AuthorizationController> controller =
        parent ? parent->window()->findChild<AuthorizationController*>() : nullptr;

    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("登录设备"));
    dialog.resize(490, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* nearby = new QPushButton(QObject::tr("扫描或连接附近的新设备"), &dialog);
    nearby->setObjectName("approveNearbyDevice");
    layout->addWidget(nearby);
    QPushButton* requests = nullptr;
    if (controller) {
        requests = new QPushButton(QObject::tr("登录申请"), &dialog);
        requests->setObjectName("viewDeviceLoginRequests");
        layout->addWidget(requests);
    }
    auto* list = new QListWidget(&dialog);
    list->setObjectName("deviceRoster");
    auto* caption = new QLabel(QObject::tr("设备公钥"), &dialog);
    auto* keyField = new QLineEdit(&dialog);
    keyField->setObjectName("deviceKey");
    keyField->setReadOnly(true);
    auto* comparison = new QLineEdit(&dialog);
    comparison->setObjectName("verifyDeviceKey");
    comparison->setPlaceholderText(QObject::tr("粘贴从新设备独立取得的公钥"));
    auto* status = new QLabel(&dialog);
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* approve = buttons->addButton(QObject::tr("批准此设备"), QDialogButtonBox::ActionRole);
    approve->setObjectName("approveDevice");
    QPushButton* revoke = buttons->addButton(QObject::tr("撤销设备"), QDialogButtonBox::ActionRole);
    revoke->setObjectName("revokeDevice");
    for (QWidget* widget : {static_cast<QWidget*>(list), static_cast<QWidget*>(caption),
                            static_cast<QWidget*>(keyField), static_cast<QWidget*>(comparison),
                            static_cast<QWidget*>(status), static_cast<QWidget*>(buttons)})
        layout->addWidget(widget);

    // Id of the entry last shown, which refill uses to find it again. It has to live outside the
    // list, since each rebuild deletes the items.
    QString selectedId;
    const auto currentEntry = [list] {
        QListWidgetItem* item = list->currentItem();
        return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
    };
    const auto keyMatches = [&] {
        // Two empty fields must not count as a match, so an entry without a key never enables the
        // approve button. Only the pasted side is trimmed.
        return !keyField->text().isEmpty() && keyField->text() == comparison->text().trimmed();
    };
    const auto selectionUpdate = [&] {
        const QJsonObject entry = currentEntry();
        const QString id = entry.value("id").toString();
        // A pasted key belongs to one device, so it goes when the id changes but survives a refill
        // that keeps the same device selected.
        if (id != selectedId)
            comparison->clear();
        selectedId = id;
        keyField->setText(entry.value("key").toString());
        const QString entryStatus = entry.value("status").toString();
        // Login requests are approved from their card, after the nearby exchange.
        const bool awaitsKey = entryStatus == QLatin1String("pending") && entry.value("requestId").toString().isEmpty();
        comparison->setVisible(awaitsKey);
        approve->setVisible(awaitsKey);
        approve->setEnabled(awaitsKey && keyMatches());
        // The device in use and those already revoked cannot be revoked from here; a pending one
        // can.
        revoke->setEnabled(!entry.isEmpty() && entryStatus != QLatin1String("revoked")
                           && !entry.value("current").toBool());
    };
    const auto refill = [&] {
        // Without this, clearing the list would report that no row is current, selectionUpdate
        // would see an empty entry, and both selectedId and the pasted key would be lost before
        // the loop could use them.
        const QSignalBlocker blocker(list);
        list->clear();
        for (const QJsonValue& value : client->devices()) {
            const QJsonObject entry = value.toObject();
            auto* item = new QListWidgetItem(rowText(entry, *client), list);
            item->setData(Qt::UserRole, entry);
            if (entry.value("id").toString() == selectedId)
                list->setCurrentItem(item);
        }
        // Covers the first fill, when nothing is selected yet, and a selected device that is no
        // longer in the list.
        if (!list->currentItem() && list->count() > 0)
            list->setCurrentRow(0);
        selectionUpdate();
    };

    QObject::connect(list, &QListWidget::currentRowChanged, &dialog, [&] { selectionUpdate(); });
    // The status needs no test here, because selectionUpdate shows this field only for entries
    // that wait for a key.
    QObject::connect(comparison, &QLineEdit::textChanged, &dialog, [&] { approve->setEnabled(keyMatches()); });
    QObject::connect(client, &ChatClient::changed, &dialog, [&] {
        if (client->userId().isEmpty())
            dialog.reject();
        else
            refill();
    });
    QObject::connect(client, &ChatClient::failed, &dialog, [status](const QString& reason) { status->setText(reason); });
    QObject::connect(approve, &QPushButton::clicked, &dialog, [&] {
        const QJsonObject entry = currentEntry();
        // The entry is read afresh and tested again, as a refill may have replaced it since the
        // button was enabled.
        if (entry.isEmpty() || entry.value("status").toString() != QLatin1String("pending")
            || entry.value("key").toString() != comparison->text().trimmed())
            return;
        // Emptying the field disables the button through textChanged, so a second click cannot
        // repeat the approval unless the key is pasted again.
        comparison->clear();
        client->approveDevice(entry.value("id").toString());
    });
    QObject::connect(revoke, &QPushButton::clicked, &dialog, [&] {
        if (selectedId.isEmpty())
            return;
        if (Questions::question(&dialog, QObject::tr("撤销设备"),
                                QObject::tr("撤销设备 %1？撤销后该密钥将不能登录。").arg(selectedId))
            == QMessageBox::Yes)
            client->revokeDevice(selectedId);
    });
    QObject::connect(nearby, &QPushButton::clicked, &dialog, [&] { confirmPairing(&dialog, client); });
    if (requests) {
        QObject::connect(requests, &QPushButton::clicked, &dialog, [&] {
            dialog.accept();
            // Queued so that the inbox does not open from inside this click handler while the
            // dialog is closing. The lambda holds its own copy of the pointer, as the local one
            // may be gone when it runs.
            if (controller)
                QTimer::singleShot(0, controller.data(), [controller] {
                    if (controller)
                        controller->showInbox();
                });
        });
    }
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    refill();
    // Comes after the connections and the first refill: the devices the client already holds show
    // at once, and a changed signal that follows reaches the handler above.
    client->refresh();
    Surfaces::fitDialog(&dialog);
    held.exec();
}
