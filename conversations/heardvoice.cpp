#include "core/chatclient.h"

bool ChatClient::isVoiceHeard(const QString& key) const
{
    return accountData.value("heardVoice").toObject().contains(key);
}
