/*
 * Shows the people who have applied to join a group in a modal list and passes each approval or
 * refusal to the client. The refill builds the rows from the client's current group data; the
 * dialog runs it once before it opens and again on every changed signal. A decision therefore does
 * not touch the list itself: a row goes when a refill no longer finds its application. The uid
 * kept in each row under Qt::UserRole ties the two together, as the key that restores the
 * selection and as the applicant named in the decision.
 */
#include "social/openjoinrequests.h"

#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "social/findgroup.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

void refillJoinRequests(ChatClient& client, const QString& gid, const JoinRequestsView& view)
{
    // The uid is copied out first because clear() deletes the items, which would leave current
    // dangling.
    const QListWidgetItem* current = view.list->currentItem();
    const QString selected = current ? current->data(Qt::UserRole).toString() : QString();
    view.list->clear();
    const QJsonArray applications = findGroup(client, gid).value("applications").toArray();
    for (const QJsonValue& value : applications) {
        const QJsonObject application = value.toObject();
        auto* item = new QListWidgetItem(QStringLiteral("%1 · %2\n%3")
                                             .arg(application.value("username").toString(),
                                                  shownUid(client.store(), client.userId(), application),
                                                  application.value("answer").toString()),
                                         view.list);
        item->setData(Qt::UserRole, application.value("uid").toVariant());
        if (application.value("uid").toString() == selected)
            view.list->setCurrentItem(item);
    }
    // If the selected applicant is gone, or nothing was selected, the first row becomes current,
    // so that the enabled buttons have an applicant to act on.
    if (!view.list->currentItem() && view.list->count() > 0)
        view.list->setCurrentRow(0);
    const bool any = view.list->count() > 0;
    view.empty->setVisible(!any);
    view.list->setVisible(any);
    view.approve->setEnabled(any);
    view.reject->setEnabled(any);
}

void openJoinRequests(ChatClient& client, QWidget* parent, const QString& gid)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("入群申请"));
    auto* layout = new QVBoxLayout(&dialog);
    JoinRequestsView view;
    view.list = new QListWidget(&dialog);
    view.list->setObjectName("joinRequests");
    view.empty = new QLabel(QObject::tr("没有待审批的申请。"), &dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    view.approve = buttons->addButton(QObject::tr("批准加入"), QDialogButtonBox::ActionRole);
    view.approve->setObjectName("approveApplicant");
    view.reject = buttons->addButton(QObject::tr("拒绝"), QDialogButtonBox::ActionRole);
    view.reject->setObjectName("rejectApplicant");
    layout->addWidget(view.list);
    layout->addWidget(view.empty);
    layout->addWidget(buttons);

    // The view is captured by value, since it holds just pointers to children of the dialog. With
    // the dialog as context object the connection ends when the dialog is destroyed.
    QObject::connect(&client, &ChatClient::changed, &dialog, [&client, gid, view] { refillJoinRequests(client, gid, view); });
    closeWhenGroupChanges(client, &dialog, gid, true);
    // The current row is looked up at the moment of the click, so a refill in between cannot leave
    // an old item behind; without a current row nothing is sent.
    const auto decide = [&client, gid, list = view.list](bool approve) {
        if (const QListWidgetItem* item = list->currentItem())
            client.decideGroupApplication(gid, item->data(Qt::UserRole).toString(), approve);
    };
    QObject::connect(view.approve, &QPushButton::clicked, &dialog, [decide] { decide(true); });
    QObject::connect(view.reject, &QPushButton::clicked, &dialog, [decide] { decide(false); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    refillJoinRequests(client, gid, view);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
