#include "core/chatclient.h"

#include <QDateTime>

void ChatClient::updatePushSettings()
{
    if (token.isEmpty() || pushInFlight || pushUnsupported)
        return;
    if (pushRegistration.isEmpty() && !pushWithdraw)
        return;
    if (QDateTime::currentSecsSinceEpoch() < pushDueAt)
        return;
    // The desktop build has no push provider, so no registration is ever known here.
}

void ChatClient::setPushToken(const QString& platform, const QString& provider, const QString& pushToken,
                              const QString& environment)
{
    pushRegistration = {{"platform", platform}, {"provider", provider}, {"token", pushToken},
                        {"environment", environment}};
    pushWithdraw = false;
    updatePushSettings();
}

// Forgets the push token; the withdrawal goes out with the next push settings update.
void ChatClient::resendPushSettings()
{
    if (uid.isEmpty() || pushInFlight)
        return;
    pushRegistration = {};
    pushWithdraw = true;
    pushDueAt = 0;
    updatePushSettings();
}
