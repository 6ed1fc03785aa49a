// Login requests of waiting devices: status polls, cancellation, offers,
// the proof the waiting device receives, and rejection.
#include "localchatserver.h"

#include <sodium.h>

namespace {

// The 32 counts random bytes; the text is twice as long, 64 hex digits.
QString randomHex32()
{
    QByteArray raw(32, '\0');
    randombytes_buf(raw.data(), 32);
    return QString::fromLatin1(raw.toHex());
}

} // namespace

void LocalChatServer::addPairingOperations()
{
    // The first three handlers ignore the uid and find the account through the request's ticket.
    // The last two act for the signed-in account.
    setHandler("pair_status", [this](const QJsonObject& r, const QString&) { return pairStatus(r); }, false);
    setHandler("pair_cancel", [this](const QJsonObject& r, const QString&) { return pairCancel(r); }, false);
    setHandler("pair_receive", [this](const QJsonObject& r, const QString&) { return pairReceive(r); }, false);
    setHandler("pair_offer", [this](const QJsonObject& r, const QString& uid) { return pairOffer(r, uid); });
    setHandler("device_reject", [this](const QJsonObject& r, const QString& uid) { return deviceReject(r, uid); });
}

// The waiting device a request names, checked against the account and server it claims.
LocalChatServer::Device* LocalChatServer::pendingRequest(Account& owner, const QJsonObject& request)
{
    // Finds the device but does not check its status, outcome or expiry, so each caller tests what
    // it needs. The request id must match as well, so an earlier request made with the same key is
    // not accepted.
    if (request.value("serverId").toString() != instanceId || request.value("uid").toString() != owner.uid)
        return nullptr;
    Device* device = deviceOf(owner, request.value("key").toString());
    if (!device || device->pairingVersion != 2 || device->requestId != request.value("requestId").toString())
        return nullptr;
    return device;
}

QJsonObject LocalChatServer::pairStatus(const QJsonObject& request)
{
    const auto ticket = tickets.constFind(request.value("ticket").toString());
    if (ticket == tickets.constEnd())
        return failure("invalid_pairing");
    Device* device = pendingRequest(accounts[ticket->uid], request);
    // The ticket belongs to one device, so it cannot be used to ask about another device of the
    // same account.
    if (!device || device->key != ticket->deviceKey)
        return failure("invalid_pairing");
    // The order decides when several conditions hold: a rejected request whose time has also run
    // out still reports "rejected", not "expired".
    QString status = "pending";
    if (device->status == QLatin1String("active"))
        status = "approved";
    else if (device->status == QLatin1String("revoked"))
        status = "revoked";
    else if (!device->outcome.isEmpty())
        status = device->outcome;
    else if (device->expires <= now())
        status = "expired";
    return QJsonObject{{"ok", true}, {"status", status}, {"confirmed", device->confirmed}};
}

QJsonObject LocalChatServer::pairCancel(const QJsonObject& request)
{
    const auto ticket = tickets.constFind(request.value("ticket").toString());
    if (ticket == tickets.constEnd())
        return failure("invalid_pairing");
    Device* device = pendingRequest(accounts[ticket->uid], request);
    if (!device || device->key != ticket->deviceKey || device->status != QLatin1String("pending"))
        return failure("invalid_pairing");
    // Only the outcome changes and the status stays "pending", which is why pairOffer, pairReceive
    // and deviceReject test both.
    device->outcome = "cancelled";
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::pairReceive(const QJsonObject& request)
{
    const auto ticket = tickets.constFind(request.value("ticket").toString());
    if (ticket == tickets.constEnd())
        return failure("invalid_pairing");
    Device* device = pendingRequest(accounts[ticket->uid], request);
    // The check for an empty offer matters: before pairOffer has run, a request without an offer
    // would otherwise equal the empty stored one. A request counts as expired from the very second
    // in expires.
    if (!device || device->key != ticket->deviceKey || device->status != QLatin1String("pending")
        || !device->outcome.isEmpty() || device->expires <= now() || device->offer.isEmpty()
        || device->offer != request.value("offer").toString())
        return failure("invalid_pairing");
    // Does not approve the device; it only makes pairStatus report the offer as confirmed.
    device->confirmed = true;
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::pairOffer(const QJsonObject& request, const QString& uid)
{
    Account& owner = accounts[uid];
    if (!callerDeviceActive(owner, request))
        return failure("forbidden");
    Device* device = pendingRequest(owner, request);
    if (!device || device->status != QLatin1String("pending") || !device->outcome.isEmpty() || device->expires <= now())
        return failure("not_found");
    // Each call replaces the previous offer, so pairReceive accepts only the latest. The deadline
    // of the request is not extended.
    device->offer = randomHex32();
    return QJsonObject{{"ok", true}, {"offer", device->offer}, {"expires", device->expires}};
}

QJsonObject LocalChatServer::deviceReject(const QJsonObject& request, const QString& uid)
{
    Account& owner = accounts[uid];
    if (!callerDeviceActive(owner, request))
        return failure("forbidden");
    Device* device = pendingRequest(owner, request);
    // Expiry is not tested, so a request that ran out can still be rejected, and pairStatus then
    // changes from "expired" to "rejected".
    if (!device || device->status != QLatin1String("pending") || !device->outcome.isEmpty())
        return failure("not_found");
    device->outcome = "rejected";
    return QJsonObject{{"ok", true}};
}
