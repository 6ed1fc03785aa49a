/*
 * Stores both notification switches in one write and triggers a push settings update only once
 * that save succeeded.
 */
#include "core/chatclient.h"

void ChatClient::setNotificationPreferences(bool enabled, bool quiet)
{
    if (uid.isEmpty())
        return;
    QJsonObject next = accountData;
    next.insert("notificationsEnabled", enabled);
    next.insert("notificationsQuiet", quiet);
    if (saveStore(next))
        updatePushSettings();
}
