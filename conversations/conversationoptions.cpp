#include "core/chatclient.h"

QJsonObject ChatClient::conversationOptions(bool group, const QString& conversationId) const
{
    return accountData.value("options").toObject().value((group ? "g:" : "p:") + conversationId).toObject();
}
