#pragma once

#include <QString>

// The SHA-256 of a Base64 key, in sixteen upper-case groups of four hex digits, for people
// to compare by another channel. Characters outside the Base64 alphabet are skipped.
QString keyFingerprint(const QString& base64Key);
