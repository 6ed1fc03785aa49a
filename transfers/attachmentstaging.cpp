/*
 * Turns a local file into a queued upload. The right to post in the conversation is checked first,
 * then the file is probed and described in a manifest, which goes into a transfer record stored
 * under a fresh blob id. No chunk is sealed here: the record starts in phase "stage", and
 * pumpTransfers is scheduled to run later from the event loop. Relay-only files get more in their
 * record than others: the target devices, the epoch and, if the conversation has a timer, the
 * expiry time.
 */
#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"
#include "transfers/voicesummary.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTimer>
#include <QUuid>

#include <sodium.h>

namespace {

constexpr qint64 maxAttachmentBytes = 2500000000;
// Largest non-visual file that may avoid the relay, inclusive. needsRelay and the relay receiver
// use the same number; if this one alone were lowered, receivers would drop the offers for files
// between the two limits.
constexpr qint64 blobStoreLimit = 5000000;
constexpr qint64 smallFileBytes = 1048576;
constexpr qsizetype maxThumbnailBytes = 8192;

QString freshRelayId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

// Returns the blob id, or an empty string when nothing was queued. For a private chat `scope` is a
// friend's uid or the account's own uid; for a group it is the gid. A failed roster check of a
// peer or member returns silently, while the other refusals after it report through fail().
QString ChatClient::stageAttachment(bool group, const QString& scope, const QString& path, const QString& kind,
                                    const QByteArray& thumbnail, const QString& name)
{
    if (uid.isEmpty() || thumbnail.size() > maxThumbnailBytes)
        return {};

    // Who may send files here: every roster must pass its check first.
    bool allowed = false;
    if (!group) {
        allowed = scope == uid;
        for (const QJsonValue& value : friends()) {
            if (value.toObject().value("uid").toString() != scope)
                continue;
            if (!checkDeviceRoster(value.toObject()))
                return {};
            allowed = true;
        }
    } else {
        for (const QJsonValue& value : groups()) {
            const QJsonObject entry = value.toObject();
            if (entry.value("gid").toString() != scope)
                continue;
            allowed = true;
            bool plainMember = false;
            for (const QJsonValue& memberValue : entry.value("members").toArray()) {
                const QJsonObject member = memberValue.toObject();
                if (!checkDeviceRoster(member))
                    return {};
                // Only the role "member" depends on the group's memberFiles policy; a missing
                // policy reads as false and so refuses.
                if (member.value("uid").toString() == uid && member.value("role").toString() == QLatin1String("member"))
                    plainMember = true;
            }
            if (plainMember && !entry.value("policy").toObject().value("memberFiles").toBool())
                allowed = false;
        }
    }
    if (allowed && !checkDeviceRoster(ownDeviceRoster()))
        allowed = false;
    if (!allowed) {
        fail(tr("当前会话不可发送附件。"));
        return {};
    }

    QFile file(path);
    const QFileInfo info(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly) || file.size() > maxAttachmentBytes) {
        fail(tr("无法读取文件，或文件超过 2.5 GB。"));
        return {};
    }

    // Id128 gives 32 lower-case hex digits without braces or dashes, the form isBlobId demands.
    const QString blob = QUuid::createUuid().toString(QUuid::Id128);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 size = file.size();
    QByteArray key(32, '\0');
    randombytes_buf(key.data(), size_t(key.size()));
    const QString shownName = name.isEmpty() ? info.fileName() : name;
    const QString detected = detectMediaKind(path, shownName, kind);
    const bool visual = isVisualMediaKind(detected);
    const bool relayOnly = visual || size > blobStoreLimit;

    // Files up to 1 MiB use small chunks: 1048576 bytes make 32 chunks of 32768, while one byte
    // more switches to 262144 and makes 5. A thumbnail passed for a non-visual kind is dropped.
    AttachmentManifest manifest{
        {"blob", blob},
        {"relayOnly", relayOnly},
        {"chunkBytes", size <= smallFileBytes ? 32768 : 262144},
        {"key", QString::fromLatin1(key.toBase64())},
        {"kind", detected},
        {"name", shownName},
        {"mime", QMimeDatabase().mimeTypeForFile(shownName, QMimeDatabase::MatchExtension).name()},
        {"size", size},
        {"thumbnail", visual ? QString::fromLatin1(thumbnail.toBase64()) : QString()},
        {"sha256", QString(64, QLatin1Char('0'))}};
    if (detected == QLatin1String("voice")) {
        const QJsonObject summary = analyzeVoiceClip(&file);
        for (auto it = summary.begin(); it != summary.end(); ++it)
            manifest.insert(it.key(), it.value());
    }
    // The staging job seals with a key of its own; this one only had to pass the checks.
    sodium_memzero(key.data(), size_t(key.size()));

    if (!validAttachmentManifest(manifest)) {
        fail(tr("附件名称、类型或大小无效。"));
        return {};
    }

    QJsonObject record{{"run", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"manifest", manifest},
                       {"id", id},
                       {"group", group},
                       {"scope", scope},
                       {"direction", "upload"},
                       {"source", info.absoluteFilePath()},
                       {"phase", "stage"},
                       {"status", "queued"},
                       {"next", 0}};
    if (relayOnly) {
        int epoch = 0;
        const QString ownDevice = devicePublicKey();
        QJsonArray targets;
        for (const QJsonValue& value : deliveryTargets(group, scope, &epoch)) {
            const QJsonObject roster = value.toObject();
            const QString rosterUid = roster.value("uid").toString();
            for (const QJsonValue& device : roster.value("devices").toArray()) {
                // This device never relays to itself; the account's other devices are targets.
                if (rosterUid == uid && device.toString() == ownDevice)
                    continue;
                // Each device gets a relay id of its own, so deliveries to two devices of one
                // account stay separate.
                targets.append(QJsonObject{{"uid", rosterUid}, {"key", device}, {"rid", freshRelayId()}});
            }
        }
        record.insert("targets", targets);
        record.insert("epoch", epoch);
        // A relay medium is never published: it carries the conversation's timer itself.
        const qint64 expireSeconds = conversationOptions(group, scope).value("expireSeconds").toInteger(0);
        // The expiry is an absolute time counted from staging, not from arrival: staged at 1000
        // with a 3600 second timer, it is 4600 on every device.
        if (expireSeconds > 0)
            record.insert("disappears", QDateTime::currentSecsSinceEpoch() + expireSeconds);
    }

    // storeTransfer gives no result here, so looking the blob up again tells whether the record
    // was kept.
    storeTransfer(blob, record);
    if (!accountData.value("transfers").toObject().contains(blob))
        return {};
    // The zero timer lets the caller receive the blob id before the pump starts.
    QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
    return blob;
}
