#pragma once

#include <QString>

// Lengths of the two path pieces of a group invitation link, in UTF-16 code units.
inline constexpr qsizetype groupIdLength = 33;
inline constexpr qsizetype groupSecretLength = 32;

// velmor://HOST:PORT/group/GID/SECRET, fully encoded; HOST in brackets when it is IPv6.
QString groupLinkText(const QString& host, int port, const QString& gid, const QString& secret);
// Reads the gid and secret of a group invitation link that names this server.
// False when the text breaks any rule of the link's grammar.
bool readGroupLink(const QString& link, const QString& host, int port, QString& gid, QString& secret);
