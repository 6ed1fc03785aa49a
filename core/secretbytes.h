#pragma once

#include <QByteArray>
#include <QString>

#include <sodium.h>

// Zero-fills the array's own storage (detached from any copy) and empties it.
inline void wipeBytes(QByteArray& bytes)
{
    if (!bytes.isEmpty()) {
        bytes.detach();
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    }
    bytes.clear();
}

// Overwrites a text's own characters (detached from any copy) and empties it.
inline void wipeText(QString& text)
{
    if (!text.isEmpty()) {
        text.detach();
        text.fill(QChar(0));
    }
    text.clear();
}

// A text shared by the steps of one asynchronous chain, wiped when the last step lets go.
struct SecretText {
    QString text;
    explicit SecretText(QString value) : text(std::move(value)) { text.detach(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipeText(text); }
};

// Key material shared by the steps of one asynchronous chain, wiped when the last step lets go.
struct SecretBytes {
    QByteArray bytes;
    SecretBytes() = default;
    explicit SecretBytes(const QByteArray& value) : bytes(value) { bytes.detach(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipeBytes(bytes); }
};
