/*
 * Lets the user generate or revoke the invitation link of one group. Both buttons call
 * rotateGroupLink(), with a lifetime in seconds to generate and 0 to revoke, and the outcome
 * arrives later through groupLinkReady. That signal is not tied to this dialog, so a link is
 * matched by the group id in its path and an empty text by a count of the dialog's own
 * revocations. Failures replace the text of the note label.
 */
#include "social/opengrouplink.h"

#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "social/findgroup.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace {

// Whether an announced link leads into this group: velmor://host:port/group/GID/SECRET.
bool linkNamesGroup(const QString& link, const QString& gid)
{
    // The path starts with a slash, so the split yields an empty first piece: "/group/G1/S"
    // becomes "", "group", "G1" and "S". Hence four pieces, with the group id at index 2. An empty
    // text gives a single piece and does not match.
    const QStringList pieces = QUrl(link).path(QUrl::FullyDecoded).split('/');
    return pieces.size() == 4 && pieces.at(1) == QLatin1String("group") && pieces.at(2) == gid;
}

} // namespace

void openGroupLink(ChatClient& client, QWidget* parent, const QString& gid)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("群邀请链接"));
    auto* form = new QFormLayout(&dialog);
    auto* validity = new QSpinBox(&dialog);
    // From one minute to 604800 seconds, which is seven days; the preset 86400 is one day. The
    // lower bound also keeps 0 out of the generate call, where it would mean a revocation.
    validity->setRange(60, 604800);
    validity->setValue(86400);
    validity->setSuffix(QObject::tr(" 秒"));
    form->addRow(QObject::tr("有效期"), validity);
    auto* link = new QLineEdit(&dialog);
    link->setObjectName("groupLink");
    link->setReadOnly(true);
    form->addRow(QObject::tr("邀请地址"), link);
    auto* note = new QLabel(QObject::tr("生成或撤销链接后，原链接和通过它提交的待审申请会失效。"), &dialog);
    // The label later shows failure reasons as they come, so its text must not be read as markup.
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    form->addRow(note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* generate = buttons->addButton(QObject::tr("生成新链接"), QDialogButtonBox::ActionRole);
    generate->setObjectName("generateGroupLink");
    QPushButton* revoke = buttons->addButton(QObject::tr("撤销链接"), QDialogButtonBox::ActionRole);
    form->addRow(buttons);

    // The client announces links of every group, and a revocation names none:
    // an empty link is ours only while our own revoke is on its way.
    auto revokesPending = std::make_shared<int>(0);
    QObject::connect(generate, &QPushButton::clicked, &dialog,
                     [&client, gid, validity] { client.rotateGroupLink(gid, validity->value()); });
    QObject::connect(revoke, &QPushButton::clicked, &dialog, [&client, &dialog, gid, revokesPending] {
        const auto answer = Questions::question(&dialog, QObject::tr("撤销链接"), QObject::tr("使此前生成的群邀请链接失效？"),
                                                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        // Anything but Yes, including closing the box, leaves the link as it is.
        if (answer != QMessageBox::Yes)
            return;
        // Counted before the call, so that a reply delivered during the call is already recognized
        // as ours.
        ++*revokesPending;
        client.rotateGroupLink(gid, 0);
    });
    QObject::connect(&client, &ChatClient::groupLinkReady, &dialog, [gid, link, note, revokesPending](const QString& text) {
        // With a count of 0 an empty text is ignored. With 1 the count drops to 0 and the link
        // field is cleared below.
        if (text.isEmpty()) {
            if (*revokesPending == 0)
                return;
            --*revokesPending;
        } else if (!linkNamesGroup(text, gid)) {
            return;
        }
        link->setText(text);
        note->setText(text.isEmpty() ? QObject::tr("链接已撤销") : QObject::tr("可复制链接并发送给希望加入的人。"));
    });
    QObject::connect(&client, &ChatClient::failed, note, &QLabel::setText);
    closeWhenGroupChanges(client, &dialog, gid, true);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
