#pragma once

// Small helpers that several test programs share: raw file access, byte
// patterns, and reading rows and log lines out of a client.

#include "core/chatclient.h"
#include "support/chatclientprobe.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>

// --- Files ------------------------------------------------------------------

// The whole content of a file, or nothing when it cannot be opened.
inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces a file's content with these bytes; true when all of them were written.
inline bool writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The permission bits of the path itself (a link is not followed), or -1 when it is missing.
inline int modeOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// --- Bytes ------------------------------------------------------------------

// `size` bytes counting up from `start`, wrapping at 256.
inline QByteArray counting(int size, int start = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(start + i);
    return bytes;
}

// A copy with the lowest bit of one byte flipped.
inline QByteArray flipped(QByteArray bytes, qsizetype index)
{
    bytes[index] = static_cast<char>(bytes.at(index) ^ 0x01);
    return bytes;
}

// A base64 key of 32 bytes that all hold `fill`.
inline QString keyOf(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// --- Lists and rows ---------------------------------------------------------

// Whether a list of objects holds one with this "uid".
inline bool listsUid(const QJsonArray& list, const QString& uid)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const QJsonValue& entry) { return entry.toObject().value("uid").toString() == uid; });
}

// The first row with this "text", or an empty object.
inline QJsonObject rowWithText(const QJsonArray& rows, const QString& text)
{
    for (const QJsonValue& row : rows) {
        if (row.toObject().value("text").toString() == text)
            return row.toObject();
    }
    return {};
}

// The message rows in a client's local store.
inline QJsonArray storedRows(ChatClient& client)
{
    return ChatClientProbe::store(client).value("messages").toArray();
}

// --- Client log -------------------------------------------------------------

// The non-empty lines of a client's log file as written, time stamps included.
inline QStringList clientLogLines(ChatClient& client)
{
    QFile log(ChatClientProbe::profileDirectory(client) + "/client.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The same lines without their leading time stamp ("YYYY-MM-DDTHH:MM:SSZ ", 21 characters).
inline QStringList clientLogMessages(ChatClient& client)
{
    QStringList messages;
    for (const QString& line : clientLogLines(client))
        messages << line.mid(21);
    return messages;
}
