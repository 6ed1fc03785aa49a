/*
 * Resolves a conversation id to the rosters to deliver to: a group's members, or this account's
 * own devices plus the friend's; an unknown id gives an empty array.
 */
#include "core/chatclient.h"

QJsonArray ChatClient::deliveryTargets(bool group, const QString& id, int* epoch) const
{
    if (group) {
        for (const QJsonValue& value : groups()) {
            const QJsonObject entry = value.toObject();
            if (entry.value("gid").toString() != id)
                continue;
            // Written only when the group is found, so the caller's value otherwise stays as it
            // was.
            if (epoch)
                *epoch = int(entry.value("epoch").toInteger(0));
            return entry.value("members").toArray();
        }
        return {};
    }
    if (id == uid)
        return QJsonArray{ownDeviceRoster()};
    for (const QJsonValue& value : friends()) {
        if (value.toObject().value("uid").toString() == id)
            return QJsonArray{ownDeviceRoster(), value};
    }
    return {};
}
