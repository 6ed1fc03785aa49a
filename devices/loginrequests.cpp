/*
 * Runs a version 2 device login from both ends: the new device waiting for approval, and a
 * signed-in device that offers, approves or rejects the request. The waiting end keeps its state
 * in pendingLoginData, pendingTicket and pendingPassword, asks the server for news in
 * refreshLoginRequests and leaves the waiting state through endPendingLogin. The signed-in end
 * looks a request up in ownDevices before it sends anything about it. The link built by
 * prepareLoginOffer is the one receiveLoginProof reads on the waiting device.
 */
#include "core/chatclient.h"
#include "core/secretbytes.h"
#include "devices/pairinglink.h"

#include <QDateTime>
#include <QRegularExpression>

#include <utility>

namespace {

qint64 now()
{
    // Whole seconds, the unit in which the expires values are compared.
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

// Keeps entries past their expiry; loginRequestBody does the time check. The request id must be a
// non-empty string because later lookups go by it alone.
QJsonArray ChatClient::pendingLoginRequests() const
{
    QJsonArray requests;
    for (const QJsonValue& value : ownDevices) {
        const QJsonObject entry = value.toObject();
        if (entry.value("status").toString() == QLatin1String("pending")
            && entry.value("pairingVersion").toInteger() == 2 && entry.value("requestId").isString()
            && !entry.value("requestId").toString().isEmpty())
            requests.append(entry);
    }
    return requests;
}

// Drops the ticket and password but keeps uid, key and the rest in pendingLoginData, so listeners
// can still tell which login ended. A caller that still needs the password must take it out first,
// as the approved case does.
void ChatClient::endPendingLogin(const QString& status)
{
    pendingLoginTimer.stop();
    pairStatusInFlight = false;
    pendingTicket.clear();
    wipeText(pendingPassword);
    pendingLoginData.insert("status", status);
    emit pendingLoginChanged();
}

// Signed in, this reloads the device list; otherwise it sends one status query for the waiting
// login, and does nothing while an earlier query is unanswered.
void ChatClient::refreshLoginRequests()
{
    if (!uid.isEmpty()) {
        refreshDevices();
        return;
    }
    if (pendingLoginData.value("status").toString() != QLatin1String("pending") || pairStatusInFlight)
        return;
    // The login is over at the expiry second itself: with expires 1000, a call at 999 still asks
    // the server and one at 1000 ends it.
    if (now() >= pendingLoginData.value("expires").toInteger()) {
        endPendingLogin("expired");
        return;
    }
    pairStatusInFlight = true;
    call({{"op", "pair_status"},
          {"ticket", pendingTicket},
          {"key", pendingLoginData.value("key")},
          {"requestId", pendingLoginData.value("requestId")},
          {"uid", pendingLoginData.value("uid")},
          {"serverId", serverInstanceId}},
         [this](const QJsonObject& reply) {
             pairStatusInFlight = false;
             // The login may have ended while the query was under way; a late answer must not
             // change the final status.
             if (pendingLoginData.value("status").toString() != QLatin1String("pending"))
                 return;
             const QString status = reply.value("status").toString();
             if (status == QLatin1String("pending")) {
                 const bool confirmed = reply.value("confirmed").toBool();
                 // Signals only a change, so repeated queries with the same answer stay quiet. The
                 // server's value also replaces the one receiveLoginProof set.
                 if (confirmed != pendingLoginData.value("confirmed").toBool()) {
                     pendingLoginData.insert("confirmed", confirmed);
                     emit pendingLoginChanged();
                 }
             } else if (status == QLatin1String("approved")) {
                 // Moved, not copied: the wipe below must not leave a detached twin.
                 const QString password = std::exchange(pendingPassword, QString());
                 const QString userId = pendingLoginData.value("uid").toString();
                 endPendingLogin("approved");
                 // The approval is not itself a session: sign-in starts over by uid, with the
                 // password kept since the first attempt.
                 authenticateDevice("uid:" + userId, password, true, {}, QString());
             } else if (status == QLatin1String("rejected") || status == QLatin1String("expired")
                        || status == QLatin1String("cancelled") || status == QLatin1String("revoked")) {
                 // A status outside these names changes nothing, and the login goes on waiting.
                 endPendingLogin(status);
             }
         },
         [this](const QString& code) {
             pairStatusInFlight = false;
             // These two codes mean the ticket or pairing no longer counts. After any other error
             // the login stays pending and a later call can ask again.
             if (code == QLatin1String("unauthorized") || code == QLatin1String("invalid_pairing"))
                 endPendingLogin("expired");
         });
}

void ChatClient::cancelPendingLogin()
{
    if (pendingLoginData.value("status").toString() != QLatin1String("pending"))
        return;
    // The local login ends only once the server accepts the cancel. If it refuses, the request may
    // already have been decided, so the error path asks for its real status.
    call({{"op", "pair_cancel"},
          {"ticket", pendingTicket},
          {"key", pendingLoginData.value("key")},
          {"uid", pendingLoginData.value("uid")},
          {"requestId", pendingLoginData.value("requestId")},
          {"serverId", serverInstanceId}},
         [this](const QJsonObject&) { endPendingLogin("cancelled"); },
         [this](const QString&) { refreshLoginRequests(); });
}

void ChatClient::receiveLoginProof(const QString& uri)
{
    static const QRegularExpression offerForm(QRegularExpression::anchoredPattern("[0-9a-f]{64}"));
    QUrlQuery query;
    bool accepted = pendingLoginData.value("status").toString() == QLatin1String("pending")
        && readDevicePairLink(uri, "/offer", 8, query);
    // Reads decoded values; a missing item gives an empty string, which the checks below compare
    // like any other.
    const auto value = [&query](const char* name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    if (accepted) {
        // The link must agree with the waiting login in server, account, device key, request and
        // expiry. A malformed expires becomes 0 in linkExpiry and so fails the time check. Eight
        // different names are compared and exactly eight items were counted, so an extra or
        // repeated item would leave a name missing.
        const qint64 expires = linkExpiry(value("expires"));
        accepted = value("v") == QLatin1String("2") && value("origin") == endpoint()
            && value("serverId") == serverInstanceId && value("key") == pendingLoginData.value("key").toString()
            && value("uid") == pendingLoginData.value("uid").toString()
            && value("requestId") == pendingLoginData.value("requestId").toString()
            && offerForm.match(value("offer")).hasMatch()
            && expires == pendingLoginData.value("expires").toInteger() && now() < expires;
    }
    if (!accepted) {
        fail(tr("配对凭证已过期，或账号、设备及服务器不匹配。"));
        return;
    }
    call({{"op", "pair_receive"},
          {"ticket", pendingTicket},
          {"uid", value("uid")},
          {"key", value("key")},
          {"serverId", serverInstanceId},
          {"requestId", value("requestId")},
          {"offer", value("offer")}},
         [this](const QJsonObject&) {
             if (pendingLoginData.value("status").toString() != QLatin1String("pending"))
                 return;
             // Shown at once, without waiting for the next status query to report it.
             pendingLoginData.insert("confirmed", true);
             emit pendingLoginChanged();
         });
}

// Gives an empty object for an unknown or expired request, and the callers then send nothing. The
// key comes from the device list, not from the caller. A missing expires reads as 0 and counts as
// expired.
QJsonObject ChatClient::loginRequestBody(const QString& requestId, const QString& op) const
{
    for (const QJsonValue& value : pendingLoginRequests()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("requestId").toString() == requestId && entry.value("expires").toInteger(0) > now())
            return QJsonObject{{"op", op}, {"requestId", requestId}, {"key", entry.value("key")}, {"uid", uid},
                               {"serverId", serverInstanceId}};
    }
    return {};
}

void ChatClient::prepareLoginOffer(const QString& requestId)
{
    const QJsonObject body = loginRequestBody(requestId, "pair_offer");
    if (body.isEmpty())
        return;
    // The receiving device compares the expires in this link with that of its own waiting login,
    // so the server's number goes in unchanged.
    call(body, [this, body, requestId](const QJsonObject& reply) {
        const QString link = devicePairLinkText("/offer", {{"v", "2"},
                                                           {"origin", endpoint()},
                                                           {"uid", uid},
                                                           {"serverId", serverInstanceId},
                                                           {"key", body.value("key").toString()},
                                                           {"requestId", requestId},
                                                           {"offer", reply.value("offer").toString()},
                                                           {"expires", QString::number(reply.value("expires").toInteger(0))}});
        // Form-style readers take a bare plus sign for a space, which would spoil a Base64 key.
        emit pairingTransferReady(requestId, QString(link).replace("+", "%2B"));
    });
}

void ChatClient::approveLoginRequest(const QString& requestId)
{
    const QJsonObject body = loginRequestBody(requestId, "device_approve");
    if (body.isEmpty())
        return;
    // Captured from the body that is sent, so the key marked as verified is exactly the one
    // approved, even if the device list changes before the reply.
    const QString key = body.value("key").toString();
    call(
        body,
        [this, key](const QJsonObject&) {
            markDeviceVerified(uid, key);
            // Both outcomes reload the list; after a refusal the request may have expired or been
            // handled elsewhere.
            refreshDevices();
        },
        [this](const QString&) { refreshDevices(); });
}

void ChatClient::rejectLoginRequest(const QString& requestId)
{
    const QJsonObject body = loginRequestBody(requestId, "device_reject");
    if (body.isEmpty())
        return;
    call(
        body, [this](const QJsonObject&) { refreshDevices(); }, [this](const QString&) { refreshDevices(); });
}
