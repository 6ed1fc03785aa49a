#pragma once

#include <QString>

class ChatClient;

// The avatar hash a user (group false) or group should currently have, as the
// contacts and the group list tell it; empty when nothing is known.
QString expectedAvatarHash(const ChatClient& client, bool group, const QString& id);
