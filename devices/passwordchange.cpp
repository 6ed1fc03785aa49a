/*
 * Changes the password after a ping shows that the server offers this; on success the saved
 * credential is reported revoked before the session is reset, and changed follows last.
 */
#include "core/chatclient.h"

void ChatClient::changePassword(const QString& password, const QString& newPassword)
{
    if (uid.isEmpty())
        return;
    call({{"op", "ping"}}, [this, password, newPassword](const QJsonObject& ping) {
        if (ping.value("changePassword") != QJsonValue(true)) {
            fail(tr("此服务器尚未提供修改密码功能。"));
            return;
        }
        call({{"op", "account_password"}, {"password", password}, {"newPassword", newPassword}},
             [this](const QJsonObject&) {
                 emit savedCredentialRevoked();
                 emit passwordChanged();
                 resetSession();
                 emit changed();
             });
    });
}
