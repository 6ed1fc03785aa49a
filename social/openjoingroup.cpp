/*
 * Takes an invitation link, shows the group it leads to and sends an application to join. The
 * steps are tied together by the link text: inspecting makes it pending, a usable answer makes it
 * confirmed, and only a confirmed link that still equals the field can be applied with. Editing
 * the field throws both away. A sent application or the loss of the signed-in account closes the
 * dialog.
 */
#include "social/openjoingroup.h"

#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace {

// The link last sent for inspection, and the same link once the server described its group.
struct JoinLinks {
    // Compared with the field when the answer arrives; an edit in between empties it.
    QString pending;
    // Must equal the trimmed field for an application to go out; empty until a group has been
    // shown.
    QString confirmed;
};

// These labels show names, questions and failure reasons that come from outside the dialog, so
// markup in them must appear as plain characters.
QLabel* plainLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

void openJoinGroup(ChatClient& client, QWidget* parent)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("申请加入群聊"));
    auto* form = new QFormLayout(&dialog);
    auto* link = new QLineEdit(&dialog);
    link->setObjectName("joinLink");
    form->addRow(QObject::tr("邀请链接"), link);
    auto* inspect = new QPushButton(QObject::tr("查看群资料"), &dialog);
    inspect->setObjectName("inspectGroup");
    form->addRow(inspect);
    QLabel* name = plainLabel(&dialog);
    name->setObjectName("joinGroupName");
    form->addRow(QObject::tr("群名称"), name);
    QLabel* question = plainLabel(&dialog);
    form->addRow(QObject::tr("入群问题"), question);
    auto* answer = new QLineEdit(&dialog);
    answer->setObjectName("joinAnswer");
    form->addRow(QObject::tr("回答"), answer);
    QLabel* status = plainLabel(&dialog);
    form->addRow(status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* apply = buttons->addButton(QObject::tr("提交申请"), QDialogButtonBox::ActionRole);
    apply->setObjectName("applyGroup");
    // Stays off until an inspection has confirmed a link.
    apply->setEnabled(false);
    form->addRow(buttons);

    // The handlers outlive the statements that connect them and copy what they capture, so they
    // share the links through a pointer.
    auto links = std::make_shared<JoinLinks>();
    // Undoes the lock set by the inspect button. Both the answer and the failure handler call it
    // before any test, so an unusable answer does not leave the field read-only.
    const auto endInspecting = [link, inspect] {
        link->setReadOnly(false);
        inspect->setEnabled(true);
    };
    // The shown name and question describe the old link, so the first edit removes them and
    // disables applying until the new text is inspected.
    QObject::connect(link, &QLineEdit::textChanged, &dialog, [links, name, question, apply] {
        links->pending.clear();
        links->confirmed.clear();
        name->clear();
        question->clear();
        apply->setEnabled(false);
    });
    QObject::connect(inspect, &QPushButton::clicked, &dialog, [&client, links, link, inspect] {
        links->pending = link->text().trimmed();
        if (links->pending.isEmpty())
            return;
        // The field is locked before the call, so the text cannot change while the answer is
        // awaited, and an answer delivered during the call can already lift the lock.
        link->setReadOnly(true);
        inspect->setEnabled(false);
        client.inspectGroupLink(links->pending);
    });
    QObject::connect(&client, &ChatClient::groupLinkInfo, &dialog,
                     [links, link, name, question, apply, endInspecting](const QJsonObject& group) {
                         endInspecting();
                         // The answer must belong to the text now in the field and name a group;
                         // otherwise nothing is confirmed.
                         if (link->text().trimmed() != links->pending || group.value("gid").toString().isEmpty())
                             return;
                         name->setText(group.value("name").toString());
                         question->setText(group.value("joinQuestion").toString());
                         links->confirmed = links->pending;
                         apply->setEnabled(true);
                     });
    QObject::connect(&client, &ChatClient::failed, &dialog,
                     [links, link, status, apply, endInspecting](const QString& reason) {
                         endInspecting();
                         status->setText(reason);
                         // After a failed application the link is still confirmed, so the user can
                         // try again without a new inspection. If the inspection of a new link
                         // failed, confirmed is empty and the button stays off.
                         apply->setEnabled(!links->confirmed.isEmpty() && links->confirmed == link->text().trimmed());
                     });
    QObject::connect(apply, &QPushButton::clicked, &dialog, [&client, links, link, question, answer, status, apply] {
        const QString trimmed = link->text().trimmed();
        if (trimmed.isEmpty() || trimmed != links->confirmed)
            return;
        // An answer is required only when the group asks a question, and blanks alone do not count
        // as one.
        if (!question->text().isEmpty() && answer->text().trimmed().isEmpty()) {
            status->setText(QObject::tr("请填写入群问题的回答。"));
            return;
        }
        // Keeps a second click from sending the application twice; the failure handler can enable
        // the button again.
        apply->setEnabled(false);
        // The answer goes out as typed.
        client.applyToGroup(links->confirmed, answer->text());
    });
    QObject::connect(&client, &ChatClient::groupApplicationSent, &dialog, &QDialog::accept);
    // The signal reports other changes as well, so only an empty user id closes the dialog.
    QObject::connect(&client, &ChatClient::changed, &dialog, [&client, &dialog] {
        if (client.userId().isEmpty())
            dialog.reject();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
