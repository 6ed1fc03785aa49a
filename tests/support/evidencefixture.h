#pragma once

// Evidence attachments for moderation tests: a file sealed in chunks as its uploader
// left it on the server, and the stored message a reporter holds it in.

#include "core/chatclient.h"
#include "localchatserver.h"
#include "support/chatclientprobe.h"
#include "transfers/attachmentmanifest.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

struct EvidenceFile {
    QByteArray plain;
    QJsonObject manifest;  // full, with "key"
    QList<QByteArray> sealed;
};

inline QString evidenceHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

// A document of `size` random bytes, sealed in chunks of `chunkBytes`, with its sealed
// chunks on the server.
inline EvidenceFile sealEvidence(LocalChatServer& server, qint64 size, qint64 chunkBytes = 262144)
{
    EvidenceFile file;
    file.plain.resize(size);
    for (qint64 i = 0; i < size; ++i)
        file.plain[i] = static_cast<char>(QRandomGenerator::global()->generate());
    QByteArray key(32, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    file.manifest = {{"blob", evidenceHex(16)}, {"name", "evidence.pdf"}, {"mime", "application/pdf"},
                     {"kind", "file"}, {"size", size}, {"sha256", sha256HexBytes(file.plain)},
                     {"key", QString::fromLatin1(key.toBase64())}, {"chunkBytes", chunkBytes},
                     {"relayOnly", false}};
    const qint64 count = attachmentChunkCount(size, chunkBytes);
    for (qint64 index = 0; index < count; ++index) {
        bool ok = false;
        file.sealed << cryptAttachmentChunk(true, file.manifest, int(index),
                                            file.plain.mid(index * chunkBytes, chunkBytes), ok);
        if (!ok)
            return {};
    }
    server.putSealedBlob(file.manifest.value("blob").toString(), file.sealed);
    return file;
}

// Stores a received message from `sender` carrying the attachment in the reporter's store,
// as the private sync would have, and reports it; the case's receipt, or empty.
inline QString reportAttachment(ChatClient& reporter, const QString& sender, const QJsonObject& manifest)
{
    static qint64 seq = 100;
    const QString id = evidenceHex(8);
    QJsonObject store = ChatClientProbe::store(reporter);
    QJsonArray messages = store.value("messages").toArray();
    messages.append(QJsonObject{{"v", 1}, {"id", id}, {"from", sender}, {"to", reporter.userId()},
                                {"text", manifest.value("name")}, {"status", "received"}, {"seq", ++seq},
                                {"arrival", seq}, {"attachment", manifest}});
    store.insert("messages", messages);
    if (!reporter.saveStore(store))
        return {};
    QSignalSpy submitted(&reporter, &ChatClient::reportSubmitted);
    const QJsonObject submission{
        {"reporter", reporter.userId()}, {"kind", "user"}, {"target", sender}, {"reason", "harassment"},
        {"evidence", QJsonArray{QJsonObject{{"from", sender}, {"id", id}, {"text", ""},
                                            {"attachment", publicAttachment(manifest)}}}}};
    reporter.submitReport(submission, evidenceHex(16));
    if (!QTest::qWaitFor([&] { return submitted.size() == 1; }, 15000))
        return {};
    return submitted.first().first().toString();
}
