// The main window's actions on the selected friend.
#include "app/keyfingerprint.h"
#include "app/mainwindow.h"
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "social/openfriendfinder.h"

#include <QJsonObject>
#include <QMessageBox>

void MainWindow::addFriend()
{
    openFriendFinder(*client, this, QString(), QStringLiteral("search"), QString(), QString());
}

void MainWindow::editRemark()
{
    const QString uid = currentConversation();
    if (uid.isEmpty())
        return;
    // The account is remembered along with the uid because the same uid could be open under
    // another account by the time the question closes.
    const QString account = client->accountKey();
    const QString initial = client->friendEntry(uid).value("remark").toString();
    bool confirmed = false;
    const QString text = Questions::getText(this, tr("好友备注"), tr("仅对自己可见"), QLineEdit::Normal, initial, &confirmed);
    // The question may have outlived the conversation or the account it was asked for.
    if (!confirmed || currentConversation() != uid || client->accountKey() != account)
        return;
    // The text is passed on as entered, so confirming an emptied field sends an empty remark.
    client->setRemark(uid, text);
}

void MainWindow::confirmDeleteFriend()
{
    const QString uid = currentConversation();
    if (uid.isEmpty())
        return;
    const QString account = client->accountKey();
    const QString shown = shownUid(client->store(), client->userId(), uid);
    const auto answer = Questions::question(this, tr("删除好友"), tr("删除 UID %1 的好友关系？").arg(shown),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // Anything but Yes cancels. A confirmed deletion is also dropped if the conversation or
    // account changed meanwhile, as in editRemark.
    if (answer != QMessageBox::Yes || currentConversation() != uid || client->accountKey() != account)
        return;
    client->deleteFriend(uid);
}

void MainWindow::verifyDeviceKeys()
{
    const QString uid = currentConversation();
    if (uid.isEmpty())
        return;
    // Without a friend entry there is no peer key to compare, so no box opens.
    const QJsonObject peer = client->friendEntry(uid);
    if (peer.isEmpty())
        return;
    Question<QMessageBox> held(this);
    QMessageBox& box = *held;
    box.setWindowTitle(tr("核对设备密钥"));
    // Plain text keeps names from being rendered as markup, and selectable text lets the
    // fingerprints be copied.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // One arg call fills all four places, so a percent sign inside a name is not replaced by a
    // later value. The keys are read once, before the box opens, and do not follow changes while
    // it is shown.
    box.setText(tr("请与好友当面或通过其他可信渠道逐项核对指纹。\n\n我的设备 · %1\n%2\n\n对方设备 · %3\n%4")
                    .arg(shownUid(client->store(), currentUid, currentUid), keyFingerprint(client->devicePublicKey()),
                         shownUid(client->store(), currentUid, uid), keyFingerprint(peer.value("key").toString())));
    held.exec();
}
