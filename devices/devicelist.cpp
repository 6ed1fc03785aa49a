/*
 * Keeps ownDevices in step with the server's list and carries out revocations and approvals. A
 * refresh leads to deviceListReply, which checks the entries and replaces the stored list, or
 * resets the session when this device is no longer active. approveDevice searches that stored
 * list, so it finds a pending device only after a refresh has brought it in.
 */
#include "core/chatclient.h"
#include "devices/deviceproof.h"

void ChatClient::refreshDevices()
{
    if (uid.isEmpty() || deviceListInFlight)
        return;
    // Cleared by both the reply and the error handler; if it stayed set, no later refresh would
    // start.
    deviceListInFlight = true;
    call({{"op", "device_list"}, {"pairingVersion", 2}}, [this](const QJsonObject& reply) { deviceListReply(reply); },
         [this](const QString&) { deviceListInFlight = false; });
}

void ChatClient::deviceListReply(const QJsonObject& reply)
{
    deviceListInFlight = false;
    const QString ownKey = devicePublicKey();
    QJsonArray list;
    bool thisDeviceActive = false;
    for (const QJsonValue& value : reply.value("devices").toArray()) {
        QJsonObject entry = value.toObject();
        const QString key = entry.value("key").toString();
        // One bad key rejects the whole reply, and the previous list stays in place.
        if (decodeKey(key).isEmpty()) {
            fail(tr("设备公钥无效。"));
            return;
        }
        entry.insert("id", key);
        entry.insert("current", key == ownKey);
        entry.insert("label", "");
        if (key == ownKey && entry.value("status") == QJsonValue("active"))
            thisDeviceActive = true;
        list.append(entry);
    }
    if (!thisDeviceActive) {
        resetSession();
        emit changed();
        fail(tr("本机已撤销，请从受信设备核对。"));
        return;
    }
    // Compared after the local fields are added, since the stored list has them too. An equal list
    // emits no signals.
    if (list == ownDevices)
        return;
    // Must be read before ownDevices is replaced, or the comparison below would have no earlier
    // state.
    const QJsonArray requestsBefore = pendingLoginRequests();
    ownDevices = list;
    if (pendingLoginRequests() != requestsBefore)
        emit loginRequestsChanged();
    emit changed();
}

QJsonArray ChatClient::devices() const
{
    return ownDevices;
}

void ChatClient::revokeDevice(const QString& key)
{
    if (uid.isEmpty() || decodeKey(key).isEmpty()) {
        fail(tr("设备无效。"));
        return;
    }
    call({{"op", "device_revoke"}, {"key", key}}, [this, key](const QJsonObject&) {
        if (key == devicePublicKey()) {
            resetSession();
            emit changed();
        } else {
            refreshDevices();
        }
    });
}

void ChatClient::approveDevice(const QString& key)
{
    for (const QJsonValue& value : ownDevices) {
        const QJsonObject entry = value.toObject();
        if (entry.value("key").toString() != key || entry.value("status").toString() != QLatin1String("pending"))
            continue;
        // Version 2 entries are approved by request id through approveLoginRequest; others are
        // approved here by key.
        if (entry.value("pairingVersion").toInteger() == 2) {
            approveLoginRequest(entry.value("requestId").toString());
            return;
        }
        QJsonObject request{{"op", "device_approve"}, {"key", key}};
        if (entry.contains("pairingNonce"))
            request.insert("pairingNonce", entry.value("pairingNonce"));
        call(request, [this, key](const QJsonObject&) {
            // Marked only once the server has accepted the approval.
            markDeviceVerified(uid, key);
            refreshDevices();
        });
        return;
    }
    fail(tr("请选择待批准设备。"));
}
