/*
 * Creates the account's recovery key and reads it back from a typed code. initializeRecovery seals
 * a random seed into a local box, registers its public key with the server and then emits the
 * code. The box outlives an interrupted run, so the same seed can be delivered later, until
 * clearPendingRecoveryKey removes it. recoverWithKey goes the other way, from the code to a seed
 * that accompanies the sign-in.
 */
#include "devices/recoverykey.h"

#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

namespace {

// Enters only the check digest of a recovery code.
constexpr char recoveryCheckLabel[] = "velmor-recovery-check-v1";
// The label feeds the check digest, so altering it would make codes already handed out fail to
// parse.
static_assert(sizeof(recoveryCheckLabel) - 1 == 24);

constexpr qsizetype pendingBoxReadLimit = 1024;

} // namespace

QByteArray recoveryKeyPair(const QByteArray& seed, QByteArray& publicKey)
{
    if (seed.size() != crypto_sign_SEEDBYTES)
        return {};
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, '\0');
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, '\0');
    // The same seed gives the same pair each time, which lets initializeRecovery recognise a
    // stored seed by its public key.
    crypto_sign_seed_keypair(mutableBytes(pk), mutableBytes(secretKey), constBytes(seed));
    publicKey = pk;
    return secretKey;
}

QString formatRecoveryKey(const QByteArray& seed)
{
    QByteArray labelled = QByteArray(recoveryCheckLabel) + seed;
    QByteArray checked = seed;
    // Gives checked its own buffer, so wiping it below cannot clear the caller's seed.
    checked.detach();
    // 32 seed bytes and 4 check bytes make 36, which is 48 Base64 characters without padding; with
    // the 5 of "VLR1-" the code has 53.
    checked += QCryptographicHash::hash(labelled, QCryptographicHash::Sha256).left(4);
    wipeBytes(labelled);
    QByteArray encoded = checked.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    wipeBytes(checked);
    const QString code = "VLR1-" + QString::fromLatin1(encoded);
    wipeBytes(encoded);
    return code;
}

QByteArray parseRecoveryKey(const QString& code)
{
    const QString trimmed = code.trimmed();
    if (!trimmed.startsWith(QLatin1String("VLR1-")) || trimmed.size() != 53)
        return {};
    // A character outside Latin-1 becomes a question mark here, which is no Base64 digit, so
    // decoding stops with an error.
    auto decoded = QByteArray::fromBase64Encoding(trimmed.mid(5).toLatin1(), QByteArray::Base64UrlEncoding
                                                                                 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 36) {
        wipeBytes(decoded.decoded);
        return {};
    }
    QByteArray seed = decoded.decoded.left(32);
    wipeBytes(decoded.decoded);
    // Building the code again tests the 4 check bytes and the exact spelling in one comparison.
    QString expected = formatRecoveryKey(seed);
    const bool matches = expected == trimmed;
    wipeText(expected);
    if (!matches) {
        wipeBytes(seed);
        return {};
    }
    return seed;
}

QByteArray recoveryStatement(const QString& serverId, const QString& userId, const QString& deviceKey,
                             const QString& pairingNonce)
{
    // Line feeds separate the fields, so no field may contain one; finishAuth has the four values
    // checked for form before it signs.
    return QStringList{QString::fromLatin1(recoveryStatementLabel), serverId, userId, deviceKey, pairingNonce}
        .join('\n')
        .toUtf8();
}

// An existing box is always used, even with create set, and one that cannot be opened is an error
// rather than replaced. With no box and create clear, the result is false without a message.
bool ChatClient::pendingRecoverySeed(const QString& accountName, const QByteArray& localKey, QByteArray& seed,
                                     bool create)
{
    const QString path = accountDirectory(accountName) + "/recovery-pending.box";
    QFile file(path);
    if (file.exists()) {
        QByteArray opened;
        const bool ok = file.open(QIODevice::ReadOnly) && file.size() <= pendingBoxReadLimit
            && openLocal(file.read(pendingBoxReadLimit + 1), localKey, opened) && opened.size() == 32;
        if (!ok) {
            wipeBytes(opened);
            fail(tr("无法打开本机待保存的恢复密钥。"));
            return false;
        }
        seed = opened;
        wipeBytes(opened);
        return true;
    }
    if (!create)
        return false;
    QByteArray fresh(32, '\0');
    randombytes_buf(mutableBytes(fresh), 32);
    const QByteArray sealed = sealLocal(fresh, localKey);
    // The box must be on disk before the seed is handed out; otherwise the server could hold a
    // public key whose seed is lost.
    if (sealed.isEmpty() || !QDir().mkpath(accountDirectory(accountName)) || !writePrivateFile(path, sealed)) {
        wipeBytes(fresh);
        fail(tr("无法保存本机恢复密钥。"));
        return false;
    }
    seed = fresh;
    wipeBytes(fresh);
    return true;
}

void ChatClient::initializeRecovery(const QString& accountName, const QString& password)
{
    if (serverInstanceId.isEmpty())
        return;
    QByteArray seed;
    // A new seed is made only while the account has no recovery key. If it has one and no box is
    // waiting, there is nothing to deliver.
    if (!pendingRecoverySeed(accountName, deviceSecret, seed, accountRecoveryPublic.isEmpty()))
        return;
    QByteArray publicKey;
    QByteArray secretKey = recoveryKeyPair(seed, publicKey);
    wipeBytes(secretKey);
    const QString publicText = QString::fromLatin1(publicKey.toBase64());
    // The code is wiped once the last copy of the delivery step lets go of it.
    const auto code = std::make_shared<SecretText>(formatRecoveryKey(seed));
    wipeBytes(seed);

    const auto deliver = [this, accountName, publicText, code] {
        accountRecoveryPublic = publicText;
        QJsonObject next = accountData;
        next.insert("accountRecoveryPublic", publicText);
        // The code is shown only after the store is saved. On failure the box stays, and a later
        // sign-in can deliver the same code.
        if (!saveStore(next))
            return;
        recoveryPendingPath = accountDirectory(accountName) + "/recovery-pending.box";
        emit recoveryKeyGenerated(code->text);
    };
    if (!accountRecoveryPublic.isEmpty()) {
        // The account already has this seed's key, so an earlier run stopped before the box was
        // cleared; the code is delivered again without a server call. A box for another key is
        // left alone.
        if (accountRecoveryPublic == publicText)
            deliver();
        return;
    }
    call({{"op", "recovery_set"}, {"recoveryKey", publicText}, {"password", password}},
         [deliver](const QJsonObject&) { deliver(); });
}

void ChatClient::clearPendingRecoveryKey()
{
    if (recoveryPendingPath.isEmpty())
        return;
    // A box that is already gone is as good as removed.
    if (!QFile::remove(recoveryPendingPath) && QFileInfo::exists(recoveryPendingPath)) {
        fail(tr("无法清除本机待交付的恢复密钥。"));
        return;
    }
    // Forgotten only once the box is gone, so a failed removal can be tried again.
    recoveryPendingPath.clear();
}

void ChatClient::recoverWithKey(const QString& identity, const QString& password, const QString& code)
{
    QByteArray seed = parseRecoveryKey(code);
    if (seed.isEmpty()) {
        fail(tr("账户恢复密钥格式或校验码错误。"));
        return;
    }
    authenticateDevice(identity, password, true, seed, QString());
    wipeBytes(seed);
}
