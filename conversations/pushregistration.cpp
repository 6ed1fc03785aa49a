/*
 * Brings the server's push registration in line with what this device wants. The wanted state is
 * pushRegistration or pushWithdraw, the confirmed one pushRegistered and pushSettingsSent;
 * updatePushSettings compares them and sends one request at a time. A success records what was
 * sent and compares again, which picks up changes made meanwhile. A failure only sets a waiting
 * time: no timer is started here, so the retry comes with a later call.
 */
#include "conversations/pushregistration.h"

#include "core/chatclient.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

constexpr qsizetype MaxPushListEntries = 1024;
constexpr qint64 PushRetrySeconds = 15;

// While the function held here is empty, pushClock reads the system time; setting an empty one
// therefore restores it.
std::function<qint64()>& clockOverride()
{
    static std::function<qint64()> clock;
    return clock;
}

// Only these pairs have a provider behind them.
bool knownPushProvider(const QString& platform, const QString& provider)
{
    return (platform == QLatin1String("ios") && provider == QLatin1String("apns"))
        || (platform == QLatin1String("android") && provider == QLatin1String("fcm"));
}

bool knownPushEnvironment(const QString& environment)
{
    return environment == QLatin1String("sandbox") || environment == QLatin1String("production");
}

} // namespace

qint64 pushClock()
{
    const auto& clock = clockOverride();
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

void setPushClockForTesting(std::function<qint64()> clock)
{
    clockOverride() = std::move(clock);
}

QJsonObject pushSettingsFor(const QJsonObject& accountData)
{
    QJsonArray mutedPrivate;
    QJsonArray mutedGroups;
    const QJsonObject options = accountData.value("options").toObject();
    // QJsonObject keeps its keys sorted, so this walk is in key order.
    for (auto it = options.begin(); it != options.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        // Cuts the two-character prefix off the options key: "g:42" becomes "42".
        const QString id = it.key().mid(2);
        if (it.key().startsWith(QLatin1String("g:"))) {
            if (entry.value("muted").toBool() || entry.value("mentionsOnly").toBool())
                mutedGroups.append(id);
        } else if (entry.value("muted").toBool()) {
            // A private conversation's "mentionsOnly" means nothing to push delivery.
            mutedPrivate.append(id);
        }
    }
    // Exactly 1024 entries still pass; 1025 in either list trip the limit. Delivery is then
    // switched off because a list cut short would let muted conversations notify.
    const bool over = mutedPrivate.size() > MaxPushListEntries || mutedGroups.size() > MaxPushListEntries;
    return {{"enabled", accountData.value("notificationsEnabled").toBool(true) && !over},
            {"dnd", accountData.value("notificationsQuiet").toBool(false)},
            {"mutedPrivate", over ? QJsonArray() : mutedPrivate},
            {"mutedGroups", over ? QJsonArray() : mutedGroups}};
}

void ChatClient::updatePushSettings()
{
    if (uid.isEmpty() || pushInFlight || pushUnsupported)
        return;
    // With no token and no withdrawal pending there is nothing to tell the server.
    if (pushRegistration.isEmpty() && !pushWithdraw)
        return;
    // A failure at 1000 sets pushDueAt to 1015: a call at 1014 returns here, one at 1015 goes out.
    if (pushClock() < pushDueAt)
        return;

    const QJsonObject settings = pushSettingsFor(accountData);
    // A withdrawal comes before everything else. A token the server has confirmed needs its
    // settings only; a new or changed one needs a full registration, which carries the settings as
    // well.
    const QString op = pushWithdraw ? QStringLiteral("push_unregister")
        : pushRegistration == pushRegistered ? QStringLiteral("push_settings")
                                             : QStringLiteral("push_register");
    // This ends the cycle of success handler and renewed call once the server has the current
    // settings.
    if (op == QLatin1String("push_settings") && settings == pushSettingsSent)
        return;

    QJsonObject request;
    if (op != QLatin1String("push_unregister")) {
        request = settings;
        if (op == QLatin1String("push_register")) {
            for (auto it = pushRegistration.begin(); it != pushRegistration.end(); ++it)
                request.insert(it.key(), it.value());
        }
    }
    request.insert("op", op);

    pushInFlight = true;
    // Copied because setPushToken may replace pushRegistration while the request runs; recording
    // the live value would mark a token as registered that was never sent.
    const QJsonObject sentToken = pushRegistration;
    call(
        request,
        [this, op, sentToken, settings](const QJsonObject&) {
            pushInFlight = false;
            if (op == QLatin1String("push_unregister")) {
                // A token set during the withdrawal is still in pushRegistration and gets
                // registered by the call below.
                pushWithdraw = false;
                pushRegistered = {};
                pushSettingsSent = {};
            } else {
                pushRegistered = sentToken;
                pushSettingsSent = settings;
            }
            updatePushSettings();
        },
        // The transport keeps every push failure silent.
        [this](const QString& code) {
            pushInFlight = false;
            // A server without this operation is not asked again; nothing in this code clears the
            // flag.
            if (code == QLatin1String("unknown_operation"))
                pushUnsupported = true;
            else
                pushDueAt = pushClock() + PushRetrySeconds;
        });
}

void ChatClient::setPushToken(const QString& platform, const QString& provider, const QString& pushToken,
                              const QString& environment)
{
    if (uid.isEmpty() || pushToken.isEmpty())
        return;
    if (!knownPushProvider(platform, provider) || !knownPushEnvironment(environment))
        return;
    pushRegistration = {{"platform", platform}, {"provider", provider}, {"pushToken", pushToken},
                        {"environment", environment}};
    // A new token cancels a withdrawal that has not been sent yet.
    pushWithdraw = false;
    updatePushSettings();
}

void ChatClient::unregisterPush()
{
    if (uid.isEmpty())
        return;
    pushRegistration = {};
    pushWithdraw = true;
    updatePushSettings();
}

// The main window's answer to a refused push permission.
void ChatClient::resendPushSettings()
{
    unregisterPush();
}
