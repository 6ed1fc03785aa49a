#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Request lines above this size go in the envelope form.
inline constexpr qsizetype PlainRequestLimit = 98304;
// The largest request line the envelope form carries.
inline constexpr qsizetype EnvelopeRequestLimit = 17825792;
// The largest reply line the client accepts.
inline constexpr qsizetype ReplyLimit = 2097152;

// False for the transient codes that keep outbox items and transfers queued.
bool isPermanentError(const QString& code);

// The text of a string member as bytes (ASCII as it is, anything else as UTF-8), read
// without a round trip through UTF-16: large Base64 fields are decoded from these.
// Empty when the member is absent or not a string.
QByteArray jsonStringBytes(const QJsonObject& object, QLatin1StringView key);

// The request line of `request`: compact JSON and a line feed. With a key, the Base64
// text goes in under that key as it is, not copied through a JSON string.
QByteArray requestLine(const QJsonObject& request, QLatin1StringView key = {}, const QByteArray& base64 = {});
