#pragma once

#include <QString>

// Request lines above this size go in the envelope form.
inline constexpr qsizetype PlainRequestLimit = 98304;
// The largest request line the envelope form carries.
inline constexpr qsizetype EnvelopeRequestLimit = 17825792;
// The largest reply line the client accepts.
inline constexpr qsizetype ReplyLimit = 2097152;

// False for the transient codes that keep outbox items and transfers queued.
bool isPermanentError(const QString& code);
