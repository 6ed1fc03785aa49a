/*
 * Answers whether a user's device key counts as verified and records keys the user has verified,
 * as one array per user id under "verifiedDevices" in the account data.
 */
#include "core/chatclient.h"
#include "devices/deviceproof.h"

bool ChatClient::isDeviceVerified(const QString& userId, const QString& deviceKey, const QString& identityKey,
                                  const QString& ownDeviceKey) const
{
    // Tested before the comparisons, so a key that does not decode is refused even if it equals
    // identityKey.
    if (decodeKey(deviceKey).isEmpty())
        return false;
    if (deviceKey == identityKey)
        return true;
    // An empty ownDeviceKey stands for this device's current key.
    if (userId == uid && deviceKey == (ownDeviceKey.isEmpty() ? devicePublicKey() : ownDeviceKey))
        return true;
    return accountData.value(QLatin1String("verifiedDevices")).toObject().value(userId).toArray().contains(deviceKey);
}

bool ChatClient::markDeviceVerified(const QString& userId, const QString& deviceKey)
{
    QJsonObject next = accountData;
    QJsonObject verified = next.value("verifiedDevices").toObject();
    QJsonArray keys = verified.value(userId).toArray();
    if (!keys.contains(deviceKey))
        keys.append(deviceKey);
    verified.insert(userId, keys);
    next.insert("verifiedDevices", verified);
    // Recalls are refreshed after a successful save only.
    if (!saveStore(next))
        return false;
    refreshRecalls();
    return true;
}
