#pragma once

#include <QString>

class ChatClient;

// A ticket of the share operation is this long: 12 digits, ".", 32 hex digits.
inline constexpr qsizetype friendTicketLength = 45;

// The friend link of a ticket on this server, fully encoded; an IPv6 host goes in brackets.
QString friendLink(const QString& host, quint16 port, const QString& ticket);
// The ticket of a friend link of the configured server ("velmor://host:port/add/ticket");
// an empty text after reporting through the client when it is none.
QString parseFriendLink(ChatClient& client, const QString& text);
