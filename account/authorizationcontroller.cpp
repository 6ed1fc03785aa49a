#include "account/authorizationcontroller.h"

#include "app/livelanguage.h"
#include "core/chatclient.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

AuthorizationController::AuthorizationController(ChatClient* chatClient, QMainWindow* parent)
    : QObject(parent)
    , client(chatClient)
    , window(parent)
{
}

AuthorizationController::~AuthorizationController() = default;

void AuthorizationController::showInbox()
{
    client->refreshLoginRequests();
    if (inbox) {
        inbox->show();
        inbox->raise();
        return;
    }
    auto* dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("loginRequestInbox"));
    dialog->setWindowTitle(tr("登录申请"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    inboxLabel = new QLabel(tr("暂无待处理的登录申请。"), dialog);
    inboxList = new QListWidget(dialog);
    inboxList->setObjectName(QStringLiteral("pendingLoginList"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* refresh = buttons->addButton(tr("刷新"), QDialogButtonBox::ActionRole);
    layout->addWidget(inboxLabel);
    layout->addWidget(inboxList);
    layout->addWidget(buttons);
    inbox = dialog;

    connect(client, &ChatClient::loginRequestsChanged, dialog, [this] { fillInbox(); });
    connect(client, &ChatClient::changed, dialog, [this, dialog] {
        if (client->userId().isEmpty())
            dialog->reject();
    });
    connect(refresh, &QPushButton::clicked, dialog, [this] { client->refreshLoginRequests(); });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    fillInbox();
    LiveLanguage::attach(dialog);
    dialog->show();
}

bool AuthorizationController::showRequest(const QString& requestId)
{
    // No approval card exists yet, so no request is ever shown as one.
    Q_UNUSED(requestId);
    return false;
}

void AuthorizationController::fillInbox()
{
    if (!inboxList)
        return;
    inboxList->clear();
    for (const QJsonValue& entry : client->pendingLoginRequests()) {
        const QJsonObject request = entry.toObject();
        auto* item = new QListWidgetItem(request.value("deviceName").toString() + " · " + request.value("uid").toString(),
                                         inboxList);
        item->setData(Qt::UserRole, request.value("requestId").toString());
    }
    const bool any = inboxList->count() > 0;
    inboxList->setVisible(any);
    inboxLabel->setText(any ? tr("选择要核对的登录申请。") : tr("暂无待处理的登录申请。"));
}
