// Push delivery settings of the local chat server, kept per device.
#include "localchatserver.h"

#include <QJsonArray>

namespace {

// Three handlers share pushDevices, which holds one record per account and device. They all build
// the record's key in the same way, from the caller's uid and the device key of the session behind
// the request's token. A record begins with push_register, which needs valid settings and a valid
// token; push_settings then changes only the settings of a record that exists, and push_unregister
// drops it.
constexpr qsizetype MaxPushListEntries = 1024;

bool validIdList(const QJsonValue& value)
{
    // A missing field is no array and fails, so a client with nothing muted must still send an
    // empty list, which passes. 1024 entries are accepted, 1025 are not.
    if (!value.isArray() || value.toArray().size() > MaxPushListEntries)
        return false;
    const QJsonArray list = value.toArray();
    return std::all_of(list.begin(), list.end(),
                       [](const QJsonValue& id) { return id.isString() && !id.toString().isEmpty(); });
}

bool validSettings(const QJsonObject& request)
{
    return request.value("enabled").isBool() && request.value("dnd").isBool()
        && validIdList(request.value("mutedPrivate")) && validIdList(request.value("mutedGroups"));
}

bool validToken(const QJsonObject& request)
{
    // A field that is missing or no string reads as empty here and so matches none of the accepted
    // names.
    const QString platform = request.value("platform").toString();
    const QString provider = request.value("provider").toString();
    const QString environment = request.value("environment").toString();
    const bool pair = (platform == QLatin1String("ios") && provider == QLatin1String("apns"))
        || (platform == QLatin1String("android") && provider == QLatin1String("fcm"));
    return pair && (environment == QLatin1String("sandbox") || environment == QLatin1String("production"))
        && request.value("pushToken").isString() && !request.value("pushToken").toString().isEmpty();
}

QJsonObject pick(const QJsonObject& request, std::initializer_list<const char*> fields)
{
    QJsonObject picked;
    for (const char* field : fields)
        picked.insert(QLatin1String(field), request.value(QLatin1String(field)));
    return picked;
}

} // namespace

void LocalChatServer::addPushOperations()
{
    // The uid is part of the key, so two accounts used on one device keep separate records: "u1/d"
    // and "u2/d".
    const auto deviceOfRequest = [this](const QJsonObject& request, const QString& uid) {
        return uid + '/' + sessions.value(request.value("token").toString()).deviceKey;
    };
    setHandler("push_register", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        if (!validSettings(r) || !validToken(r))
            return failure("invalid_input");
        // Registering again replaces the whole record, including the earlier pushToken.
        pushDevices.insert(deviceOfRequest(r, uid),
                           pick(r, {"enabled", "dnd", "mutedPrivate", "mutedGroups", "platform", "provider",
                                    "pushToken", "environment"}));
        return QJsonObject{{"ok", true}};
    });
    setHandler("push_settings", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        if (!validSettings(r))
            return failure("invalid_input");
        const auto found = pushDevices.find(deviceOfRequest(r, uid));
        if (found == pushDevices.end())
            return failure("not_found");
        // Merging just these four fields leaves platform, provider, pushToken and environment as
        // registered.
        const QJsonObject settings = pick(r, {"enabled", "dnd", "mutedPrivate", "mutedGroups"});
        for (auto it = settings.begin(); it != settings.end(); ++it)
            found->insert(it.key(), it.value());
        return QJsonObject{{"ok", true}};
    });
    setHandler("push_unregister", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        pushDevices.remove(deviceOfRequest(r, uid));
        return QJsonObject{{"ok", true}};
    });
}
