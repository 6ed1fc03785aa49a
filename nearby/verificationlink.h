#pragma once

#include <QString>

// The "velmor://verify" link of an identity: the server endpoint text, the
// account's user id and its key in standard padded Base64. Empty when the key
// is not 32 Base64 bytes or the endpoint or uid is empty. Two devices show the
// same safety code only when they build the same text, so the form is fixed.
QString verificationLink(const QString& origin, const QString& uid, const QString& keyText);

// SHA-256 of the link as 16 groups of 4 upper-case hex digits joined by blanks
// (79 characters), or empty when there is no link.
QString safetyCode(const QString& origin, const QString& uid, const QString& keyText);

// Whether what a person scanned, pasted or typed names this identity: the link
// or the key exactly, or the safety code in any letter case, with or without
// blanks and hyphens.
bool matchesVerification(const QString& input, const QString& origin, const QString& uid, const QString& keyText);
