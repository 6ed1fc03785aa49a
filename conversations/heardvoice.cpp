#include "core/chatclient.h"

bool ChatClient::isVoiceHeard(const QString& key) const
{
    return accountData.value("heardVoice").toObject().contains(key);
}

// Keys are blob ids of voice attachments; marks are never taken back.
void ChatClient::markVoiceHeard(const QString& key)
{
    if (uid.isEmpty() || key.size() != 32 || isVoiceHeard(key))
        return;
    QJsonObject heard = accountData.value("heardVoice").toObject();
    heard.insert(key, true);
    QJsonObject next = accountData;
    next.insert("heardVoice", heard);
    saveStore(next);
}
