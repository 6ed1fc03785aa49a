/*
 * handMadeMedium draws a random key, describes the plain bytes in a manifest and seals them piece
 * by piece under that manifest. handMadeOffer takes the finished medium, copies its size and chunk
 * size into the offer's open fields, repeats those fields in a payload that also carries the
 * manifest, and seals the payload into "box". The manifest therefore ties the two steps together:
 * the offer hands over the key that sealed the chunks.
 */
#pragma once

// Relay offers made by hand: a medium sealed chunk by chunk and the offer a
// sending device would make of it, sealed with that device's secret key.

#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"
#include "transfers/attachmentmanifest.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QUuid>

#include <sodium.h>

struct HandMadeMedium {
    QJsonObject manifest;
    QByteArray sealed;  // every chunk sealed, in order: the complete staging file
    qint64 chunks = 0;
};

inline HandMadeMedium handMadeMedium(const QByteArray& plain, const QString& kind = "image")
{
    HandMadeMedium medium;
    QByteArray key(32, '\0');
    randombytes_buf(key.data(), size_t(key.size()));
    // Any kind other than "file" gets the picture's name and type, whatever the plain bytes hold.
    const bool visual = kind != QLatin1String("file");
    medium.manifest = QJsonObject{
        {"blob", QUuid::createUuid().toString(QUuid::Id128)},
        {"relayOnly", true},
        {"chunkBytes", 32768},
        {"key", QString::fromLatin1(key.toBase64())},
        {"kind", kind},
        {"name", visual ? "picture.png" : "notes.pdf"},
        {"mime", visual ? "image/png" : "application/pdf"},
        {"size", plain.size()},
        {"thumbnail", ""},
        {"sha256", QString::fromLatin1(QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex())}};
    medium.chunks = attachmentChunkCount(plain.size(), 32768);
    for (qint64 i = 0; i < medium.chunks; ++i) {
        bool ok = false;
        // For 70000 plain bytes, piece 2 starts at 65536 and mid() returns just the remaining
        // 4464, so the last piece needs no special case.
        medium.sealed += cryptAttachmentChunk(true, medium.manifest, int(i), plain.mid(i * 32768, 32768), ok);
    }
    return medium;
}

// The offer of `medium` from `sender` to `receiver`'s device, as the relay lists it.
inline QJsonObject handMadeOffer(ChatClient& sender, ChatClient& receiver, const HandMadeMedium& medium, bool group,
                                 const QString& scope, qint64 epoch, const QJsonObject& payloadChanges = {})
{
    const QJsonObject manifest = medium.manifest;
    QJsonObject offer{{"rid", QUuid::createUuid().toString(QUuid::Id128)},
                      {"from", ChatClientProbe::uid(sender)},
                      {"senderKey", sender.devicePublicKey()},
                      {"group", group},
                      {"scope", scope},
                      {"epoch", epoch},
                      {"size", manifest.value("size")},
                      {"chunks", medium.chunks},
                      {"chunkBytes", manifest.value("chunkBytes")}};
    // Starting from a copy gives the sealed payload the same rid, sizes and scope as the open
    // offer; the fields inserted below stay out of the open part.
    QJsonObject payload = offer;
    payload.insert("op", "relay_open");
    payload.insert("to", ChatClientProbe::uid(receiver));
    payload.insert("targetKey", receiver.devicePublicKey());
    payload.insert("purpose", "velmor.media.v1");
    payload.insert("manifest", manifest);
    payload.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Runs after the inserts, so a change can replace any payload field or add one. The open offer
    // keeps its value: a changed "size" then differs between the box and the outside.
    for (auto it = payloadChanges.begin(); it != payloadChanges.end(); ++it)
        payload.insert(it.key(), it.value());
    offer.insert("box", sealBox(payload, QByteArray::fromBase64(receiver.devicePublicKey().toLatin1()),
                                ChatClientProbe::deviceSecret(sender)));
    return offer;
}
