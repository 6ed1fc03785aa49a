#include "account/openretireaccount.h"

#include "core/accountnames.h"
#include "core/chatclient.h"
#include "core/secretbytes.h"
#include "kit/question.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

void openRetireAccount(ChatClient& client, QMainWindow* window)
{
    const QString uid = client.userId();
    if (uid.isEmpty())
        return;
    // Named as the window header names it; the bare uid is accepted as well.
    const QString shown = shownUid(client.store(), uid, uid);

    Question<QDialog> held(window);
    QDialog& dialog = *held;
    dialog.setObjectName(QStringLiteral("retireDialog"));
    dialog.setWindowTitle(QObject::tr("永久注销账号"));
    auto* form = new QFormLayout(&dialog);

    auto* explanation = new QLabel(
        QObject::tr("当前 UID %1。注销后，所有设备将退出，好友、申请和附件访问权限将移除。请先转让或解散你拥有的多人群。"
                    "对方的历史密文、已另存的文件、举报材料和保留期内的备份可能继续存在。")
            .arg(shown),
        &dialog);
    explanation->setWordWrap(true);
    form->addRow(explanation);

    auto* typedUid = new QLineEdit(&dialog);
    typedUid->setObjectName(QStringLiteral("retireUid"));
    form->addRow(QObject::tr("输入当前 UID"), typedUid);

    auto* uidReason = new QLabel(&dialog);
    uidReason->setObjectName(QStringLiteral("retireUidReason"));
    uidReason->setTextFormat(Qt::PlainText);
    uidReason->setWordWrap(true);
    uidReason->hide();
    form->addRow(uidReason);

    auto* password = new QLineEdit(&dialog);
    password->setObjectName(QStringLiteral("retirePassword"));
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QObject::tr("当前账号密码"), password);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    QPushButton* verify = buttons->addButton(QObject::tr("核对并继续"), QDialogButtonBox::AcceptRole);
    verify->setEnabled(false);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // The UID must be typed exactly, in either form: no trimming, no case folding. While it
    // does not match, a line below it says why.
    const auto refresh = [&] {
        const QString typed = typedUid->text();
        const bool matches = typed == shown || typed == uid;
        verify->setEnabled(matches && !password->text().isEmpty());
        QString reason;
        if (!matches && !typed.isEmpty()) {
            const QString trimmed = typed.trimmed();
            reason = trimmed == shown || trimmed == uid ? QObject::tr("请删除 UID 前后的空格。")
                                                        : QObject::tr("与当前 UID %1 不一致。").arg(shown);
        }
        uidReason->setText(reason);
        if (uidReason->isHidden() != reason.isEmpty()) {
            uidReason->setVisible(!reason.isEmpty());
            // The line comes and goes: the dialog grows to keep the explanation whole.
            dialog.adjustSize();
        }
    };
    QObject::connect(typedUid, &QLineEdit::textChanged, &dialog, refresh);
    QObject::connect(password, &QLineEdit::textChanged, &dialog, refresh);

    const bool accepted = held.exec() == QDialog::Accepted;
    // The dialog may have gone with its window.
    QString typedPassword = held ? password->text() : QString();
    if (held)
        password->clear();
    // The account may have signed out while the dialog was open.
    if (accepted && client.userId() == uid) {
        const auto answer = Questions::warning(window, QObject::tr("最后确认"),
                                               QObject::tr("永久注销 UID %1？此操作无法撤销。").arg(shown),
                                               QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer == QMessageBox::Yes)
            client.retireAccount(uid, typedPassword);
    }
    wipeText(typedPassword);
}
