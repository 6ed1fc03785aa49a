#include "core/chatclient.h"

QJsonObject ChatClient::findAttachmentMessage(bool group, const QString& from, const QString& id) const
{
    const QJsonArray rows = accountData.value(group ? "groupMessages" : "messages").toArray();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() == from && row.value("id").toString() == id
            && row.value("attachment").isObject())
            return row;
    }
    return {};
}
