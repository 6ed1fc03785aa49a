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
