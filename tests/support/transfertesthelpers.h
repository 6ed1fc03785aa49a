#pragma once

// Helpers of the transfer tests: files to send, stored transfer records, and
// downloads started the way the transfer operations will start them.

#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "transfers/attachmentmanifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

// A document of `size` bytes that no content sniffer takes for media.
inline QByteArray documentBytes(qint64 size, int seed = 7)
{
    QByteArray bytes(size, '\0');
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    const QByteArray header("%PDF-1.7\n");
    if (size >= header.size())
        bytes.replace(0, header.size(), header);
    return bytes;
}

// A picture of `size` bytes: the PNG signature, then a document's bytes.
inline QByteArray pictureBytes(qsizetype size, int seed)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    return png + documentBytes(size - png.size(), seed);
}

inline bool writeFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline QJsonObject transferOf(ChatClient& client, const QString& key)
{
    return ChatClientProbe::store(client).value("transfers").toObject().value(key).toObject();
}

// The stored message with this id among the private or group rows, or an empty object.
inline QJsonObject storedMessage(ChatClient& client, bool group, const QString& id)
{
    for (const QJsonValue& value : ChatClientProbe::store(client).value(group ? "groupMessages" : "messages").toArray()) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

// The stored private or group row of the attachment with this blob, or an empty object.
inline QJsonObject mediaRow(ChatClient& client, bool group, const QString& blob)
{
    for (const QJsonValue& value : ChatClientProbe::store(client).value(group ? "groupMessages" : "messages").toArray()) {
        if (value.toObject().value("attachment").toObject().value("blob").toString() == blob)
            return value.toObject();
    }
    return {};
}

// A download record as the download operation makes it, stored and pumped; the transfer key.
inline QString startDownload(ChatClient& client, bool group, const QString& from, const QString& id,
                             const QString& target)
{
    const QJsonObject message = client.findAttachmentMessage(group, from, id);
    if (message.isEmpty())
        return {};
    const QJsonObject manifest = message.value("attachment").toObject();
    const bool relayOnly = manifest.value("relayOnly").toBool();
    const QString blob = manifest.value("blob").toString();
    const QString key = relayOnly ? "local-" + blob : blob;
    const QString own = ChatClientProbe::uid(client);
    if (!relayOnly)
        QFile::remove(client.transferStagingPath(blob, false));
    client.storeTransfer(key, QJsonObject{
        {"run", QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {"manifest", manifest},
        {"id", id},
        {"from", from},
        {"group", group},
        {"scope", group ? message.value("gid").toString()
                        : (message.value("from").toString() == own ? message.value("to").toString() : from)},
        {"direction", "download"},
        {"target", QDir(target).absolutePath()},
        {"phase", relayOnly ? "assemble" : "get"},
        {"status", "queued"},
        {"next", 0}});
    client.pumpTransfers();
    return key;
}
