#pragma once

#include <QString>
#include <QUrlQuery>

// Server id of 32 lower-case hex digits, nonce (or login request id) of 64,
// a key of 32 Base64 bytes and a uid of 1 to 12 digits.
bool validPairingFields(const QString& serverId, const QString& nonce, const QString& key, const QString& uid);

// Readers accept pairing and offer links up to this length.
inline constexpr qsizetype maxPairingLinkLength = 1500;

// The query of a "velmor://device-pair" link with the given path and exactly
// `items` query items; false for any other text. Scheme, authority and path are
// compared as written ("velmor://device-pair" + path + "?"), so case changes,
// an empty port or user information are refused even where a URL parser would
// normalise them away; item names must be plain letters.
bool readDevicePairLink(const QString& link, const QString& path, int items, QUrlQuery& query);

// A link's "expires": plain decimal digits as a 64-bit integer, else 0.
qint64 linkExpiry(const QString& text);

// The text form of a pairing or offer link: fully encoded, "+" written as "%2B".
QString devicePairLinkText(const QString& path, const QList<QPair<QString, QString>>& items);
