#include "core/chatclient.h"

void ChatClient::refreshLoginRequests()
{
    if (!token.isEmpty()) {
        refreshDevices();
        return;
    }
}

QJsonArray ChatClient::pendingLoginRequests() const
{
    QJsonArray requests;
    for (const QJsonValue& value : ownDevices) {
        const QJsonObject entry = value.toObject();
        if (entry.value("status").toString() == QLatin1String("pending")
            && entry.value("pairingVersion").toInteger() == 2
            && !entry.value("requestId").toString().isEmpty())
            requests.append(entry);
    }
    return requests;
}

void ChatClient::approveLoginRequest(const QString& requestId)
{
    Q_UNUSED(requestId);
}
