#pragma once

#include <QString>

// Server id of 32 lower-case hex digits, nonce (or login request id) of 64,
// a key of 32 Base64 bytes and a uid of 1 to 12 digits.
bool validPairingFields(const QString& serverId, const QString& nonce, const QString& key, const QString& uid);
