/*
 * Seals a copy of a text message for each eligible participant's account and adds the copies to an
 * outgoing request. attachTextArchive first asks archiveProjection whether the message can be
 * archived, then checks each participant's recovery key against the pinned one. archiveBinding
 * ties the projected body to server, owner, conversation and sender, and sealBox seals that record
 * to a curve key derived from the recovery key. Accepted keys are pinned and saved before the
 * request is touched, so a failed save sends no archive.
 */
#include "devices/textarchive.h"

#include "core/chatclient.h"
#include "core/localsealing.h"

#include <QJsonArray>

#include <sodium.h>

QJsonObject archiveProjection(const QJsonObject& message)
{
    for (const char* key : {"attachment", "blob", "localMedia", "kind"}) {
        if (message.contains(QLatin1String(key)))
            return {};
    }
    if (message.value("status").toString() == QLatin1String("retracted") || !message.value("text").isString())
        return {};
    // The limit counts UTF-8 bytes, not characters: at three bytes each, 2730 Chinese characters
    // (8190 bytes) still fit and 2731 (8193 bytes) do not.
    const qsizetype bytes = message.value("text").toString().toUtf8().size();
    if (bytes < 1 || bytes > 8192)
        return {};
    QJsonObject body;
    for (const char* key : {"text", "quoteFrom", "quoteId", "mentions", "disappears", "epoch"}) {
        if (message.contains(QLatin1String(key)))
            body.insert(QLatin1String(key), message.value(QLatin1String(key)));
    }
    return body;
}

QString archiveScope(const QJsonObject& message, const QString& owner, bool group)
{
    if (group)
        return message.value("gid").toString();
    // In a direct chat the scope is the other side: for a message from A to B, A's copy gets scope
    // B and B's copy gets scope A.
    return message.value("from").toString() == owner ? message.value("to").toString()
                                                      : message.value("from").toString();
}

QJsonObject archiveBinding(const QString& serverId, const QString& owner, bool group, const QJsonObject& message)
{
    return QJsonObject{{"purpose", "Velmor text archive v1"},
                       {"serverId", serverId},
                       {"owner", owner},
                       {"group", group},
                       {"scope", archiveScope(message, owner, group)},
                       {"from", message.value("from")},
                       {"id", message.value("id")},
                       {"body", archiveProjection(message)}};
}

QByteArray base64Field(const QJsonValue& value)
{
    // A stray character makes the decoding fail instead of being skipped, so a damaged key comes
    // back empty and not as shorter bytes.
    const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

void ChatClient::attachTextArchive(QJsonObject& request, const QJsonObject& message, const QJsonArray& participants,
                                   bool group)
{
    if (serverInstanceId.isEmpty() || archiveProjection(message).isEmpty())
        return;
    QJsonObject archive;
    // Pins are collected in a copy of the account data, so the early returns below leave the real
    // data as it was.
    QJsonObject next = accountData;
    QJsonObject pins = next.value("historyPins").toObject();
    const QJsonObject legacy = next.value("legacyHistoryIdentities").toObject();

    // A legacy contact's key is trusted only when one of its stored messages vouches for it.
    const auto vouched = [&next](const QString& from, const QString& key) {
        for (const char* list : {"messages", "groupMessages"}) {
            for (const QJsonValue& row : next.value(QLatin1String(list)).toArray()) {
                if (row.toObject().value("from").toString() == from
                    && row.toObject().value("authorRecovery").toString() == key)
                    return true;
            }
        }
        return false;
    };

    for (const QJsonValue& value : participants) {
        const QJsonObject participant = value.toObject();
        const QString owner = participant.value("uid").toString();
        // For our own account the local recovery key is used, whatever the participant list
        // states.
        const QString key = owner == uid ? accountRecoveryPublic : participant.value("recoveryKey").toString();
        if (owner.isEmpty() || key.isEmpty())
            continue;
        // A changed key excludes this participant alone; the loop goes on and the old pin stays.
        if (pins.contains(owner) && pins.value(owner).toString() != key) {
            fail(tr("账户恢复公钥已变化，旧核验关系已停止用于云端归档。"));
            continue;
        }
        if (!pins.contains(owner) && owner != uid && legacy.contains(owner) && !vouched(owner, key))
            continue;
        const QByteArray edKey = base64Field(key);
        QByteArray curveKey(crypto_scalarmult_curve25519_BYTES, '\0');
        // The size test must come first: the conversion reads a full-length key and writes into
        // the buffer sized above. It also returns non-zero for a key that is no valid curve point.
        if (edKey.size() != crypto_sign_PUBLICKEYBYTES
            || crypto_sign_ed25519_pk_to_curve25519(mutableBytes(curveKey), constBytes(edKey)) != 0)
            continue;
        QJsonObject binding = archiveBinding(serverInstanceId, owner, group, message);
        binding.insert("senderKey", devicePublicKey());
        binding.insert("recipientKey", key);
        const QString box = sealBox(binding, curveKey, deviceSecret);
        if (box.isEmpty() || box.size() > maxArchiveBoxLength)
            continue;
        // The pin is set after the box has been made, so a participant skipped above gets neither
        // pin nor archive entry.
        pins.insert(owner, key);
        archive.insert(owner, QJsonObject{{"key", key}, {"box", box}});
    }
    if (archive.isEmpty())
        return;
    next.insert("historyPins", pins);
    if (saveStore(next))
        request.insert("textArchive", archive);
}
