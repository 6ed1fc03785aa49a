#pragma once

#include <QString>

class ChatClient;

// A ticket of the share operation is this long: 12 digits, ".", 32 hex digits.
inline constexpr qsizetype friendTicketLength = 45;

// The ticket of a friend link of the configured server ("velmor://host:port/add/ticket");
// an empty text after reporting through the client when it is none.
QString parseFriendLink(ChatClient& client, const QString& text);
