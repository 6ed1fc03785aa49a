#include "devices/pairinglink.h"

#include "core/chatclient.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

bool validPairingFields(const QString& serverId, const QString& nonce, const QString& key, const QString& uid)
{
    static const QRegularExpression serverIdForm("^[a-f0-9]{32}$");
    static const QRegularExpression nonceForm("^[a-f0-9]{64}$");
    static const QRegularExpression uidForm("^[0-9]{1,12}$");
    const auto decodedKey = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::Base64Encoding
                                                                              | QByteArray::AbortOnBase64DecodingErrors);
    return serverIdForm.match(serverId).hasMatch() && nonceForm.match(nonce).hasMatch()
        && decodedKey && decodedKey.decoded.size() == 32 && uidForm.match(uid).hasMatch();
}

void ChatClient::publishPairingLink(const QJsonObject& pendingReply, const QString& ownKey)
{
    const QString nonce = pendingReply.value("pairingNonce").toString();
    const QString userId = pendingReply.value("uid").toString();
    const QString serverId = pendingReply.value("serverId").toString();
    const qint64 expires = pendingReply.value("expires").toInteger();
    if (!validPairingFields(serverId, nonce, ownKey, userId) || pendingReply.value("key") != QJsonValue(ownKey)
        || QDateTime::currentSecsSinceEpoch() >= expires)
        return;

    QUrlQuery query;
    query.addQueryItem("v", "1");
    query.addQueryItem("serverId", serverId);
    query.addQueryItem("origin", endpoint());
    query.addQueryItem("uid", userId);
    query.addQueryItem("key", ownKey);
    query.addQueryItem("nonce", nonce);
    query.addQueryItem("expires", QString::number(expires));
    QUrl url;
    url.setScheme("velmor");
    url.setHost("device-pair");
    url.setQuery(query);
    lastPairingLink = url.toString(QUrl::FullyEncoded);
    emit pairingReady(QString(lastPairingLink).replace("+", "%2B"));
}
