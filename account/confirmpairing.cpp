/*
 * Takes a pairing link from the user, has the client parse it, and approves it after an explicit
 * yes to the account and safety code shown.
 */
#include "account/confirmpairing.h"

#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "nearby/pairinginput.h"
#include "nearby/verificationlink.h"

#include <QJsonObject>
#include <QMessageBox>
#include <QObject>

void confirmPairing(QWidget* parent, ChatClient* client)
{
    const QString title = QObject::tr("批准新设备");
    const QString text = openPairingInput(parent, title, nullptr);
    if (text.isEmpty())
        return;
    const QJsonObject info = client->parsePairingLink(text);
    if (info.isEmpty()) {
        Questions::information(parent, title, QObject::tr("请求无效或已过期，请让新设备重新申请。"), QMessageBox::Ok);
        return;
    }
    const QString uid = info.value("uid").toString();
    const QString code = safetyCode(client->endpoint(), uid, info.value("key").toString());
    const QString shown = shownUid(client->store(), client->userId(), uid);
    // Cancel is the default button, so pressing Enter by habit doesn't approve. Plain text keeps
    // values taken from the link from being rendered as markup.
    if (Questions::ask(parent, QMessageBox::Question, title,
                       QObject::tr("允许新设备登录账号 %1 并读取可恢复的文字？请核对其安全码。\n%2").arg(shown, code),
                       QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel, Qt::PlainText)
        == QMessageBox::Yes)
        client->approvePairing(text);
}
