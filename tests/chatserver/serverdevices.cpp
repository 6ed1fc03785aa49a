// The device list of an account: listing, approval and revocation.
#include "localchatserver.h"

#include <QJsonArray>

// Lists the devices of an account and moves them between the states "pending", "active" and
// "revoked". Approval takes a pending device that has neither ended nor expired, and it needs a
// caller whose own device is active. Revocation keeps the device in the list under a new status,
// which sessionRevoked then reads through the device key stored in the session. Devices are found
// by key within the owner's account.
void LocalChatServer::addDeviceOperations()
{
    setHandler("device_list", [this](const QJsonObject&, const QString& uid) { return deviceList(uid); });
    setHandler("device_revoke", [this](const QJsonObject& r, const QString& uid) { return deviceRevoke(r, uid); });
    setHandler("device_approve", [this](const QJsonObject& r, const QString& uid) { return deviceApprove(r, uid); });
}

// Tells whether the device behind a token is listed but not active, so a pending device gives true
// as well. An unknown token, a session without a device key and a key missing from the list all
// give false.
bool LocalChatServer::sessionRevoked(const QString& token) const
{
    const Session session = sessions.value(token);
    const Account* owner = account(session.uid);
    if (!owner || session.deviceKey.isEmpty())
        return false;
    for (const Device& device : owner->devices) {
        if (device.key == session.deviceKey)
            return device.status != QLatin1String("active");
    }
    return false;
}

// The account must exist, since the result of account() is dereferenced without a test.
QJsonObject LocalChatServer::deviceList(const QString& uid) const
{
    QJsonArray devices;
    for (const Device& device : account(uid)->devices) {
        // A request that was cancelled or refused no longer waits.
        const bool ended = device.status == QLatin1String("pending") && !device.outcome.isEmpty();
        QJsonObject entry{{"key", device.key},
                          {"status", ended ? device.outcome : device.status},
                          {"platform", device.platform},
                          {"deviceName", device.deviceName},
                          {"created", device.created}};
        // This tests the stored status and not the one reported, so a request that has ended still
        // carries its expiry and identifying fields.
        if (device.status == QLatin1String("pending")) {
            entry.insert("expires", device.expires);
            // The two kinds of request carry different proof: version 2 has a requestId, the
            // others a pairingNonce. The client passes the matching field back to deviceApprove.
            if (device.pairingVersion == 2) {
                entry.insert("pairingVersion", 2);
                entry.insert("requestId", device.requestId);
                entry.insert("confirmed", device.confirmed);
                // The approving device shows which account the request is for.
                entry.insert("uid", uid);
                entry.insert("username", account(uid)->username);
            } else {
                entry.insert("pairingNonce", device.pairingNonce);
            }
        }
        // Both limits are reported together as soon as one is above zero. With 0 and 12 the entry
        // holds direct 0 and group 12; with 0 and 0 the field is absent.
        if (device.historyBefore > 0 || device.groupHistoryBefore > 0)
            entry.insert("historyBefore",
                         QJsonObject{{"direct", device.historyBefore}, {"group", device.groupHistoryBefore}});
        devices.append(entry);
    }
    return QJsonObject{{"ok", true}, {"devices", devices}};
}

// Only an active device of the account may decide about its other devices.
bool LocalChatServer::callerDeviceActive(Account& owner, const QJsonObject& request)
{
    // The caller's device is taken from the session of the token, not from a key named in the
    // request.
    const Device* caller = deviceOf(owner, sessions.value(request.value("token").toString()).deviceKey);
    return caller && caller->status == QLatin1String("active");
}

QJsonObject LocalChatServer::deviceApprove(const QJsonObject& request, const QString& uid)
{
    Account& owner = accounts[uid];
    if (!callerDeviceActive(owner, request))
        return failure("forbidden");
    Device* device = deviceOf(owner, request.value("key").toString());
    // Expiry is inclusive: a request with expires 1000 is already gone when now() is 1000.
    if (!device || device->status != QLatin1String("pending") || !device->outcome.isEmpty() || device->expires <= now())
        return failure("not_found");
    // A login request is named by its id; a pairing link by its nonce.
    const bool loginRequest = request.contains("requestId");
    // A login request must also name this server's instanceId, so an approval meant for another
    // instance is refused even if the requestId matches.
    if (loginRequest ? (device->requestId != request.value("requestId").toString()
                        || request.value("serverId").toString() != instanceId)
                     : device->pairingNonce != request.value("pairingNonce").toString())
        return failure("invalid_input");
    // The new device is still pending and not yet counted. With 7 active keys it becomes the
    // eighth; with 8 it is refused and stays pending.
    if (activeKeys(uid).size() >= 8)
        return failure("device_limit");
    device->status = "active";
    // Both marks are taken at the moment of approval; deviceList later reports them as
    // historyBefore.
    device->historyBefore = owner.lastSeq;
    device->groupHistoryBefore = owner.groupLastSeq;
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::deviceRevoke(const QJsonObject& request, const QString& uid)
{
    Account& owner = accounts[uid];
    Device* device = deviceOf(owner, request.value("key").toString());
    // Revoking twice answers not_found the second time. A pending device can be revoked too, and
    // deviceApprove then no longer accepts it.
    if (!device || device->status == QLatin1String("revoked"))
        return failure("not_found");
    device->status = "revoked";
    return QJsonObject{{"ok", true}};
}
