/*
 * Provides the encryption used for local data and for messages between devices, plus the handling
 * of the key file behind it. sealLocal() and openLocal() encrypt under a key that localCacheKey()
 * derives from a secret, while sealBox() and openBox() carry JSON objects between two key pairs.
 * Both formats put the nonce first and share one overhead, which the assertions below pin down.
 * loadProtectedKey() obtains the 32-byte key from a file sealed by DataProtection or creates it.
 * Temporary keys and plaintext buffers are wiped after use.
 */
#include "core/localsealing.h"

#include "core/chatclient.h"

#include "core/dataprotection.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <sodium.h>

namespace {

constexpr qsizetype keySize = 32;
constexpr qsizetype nonceSize = crypto_secretbox_NONCEBYTES;
// nonceSize comes from the secretbox but also places the nonce in sealBox() and openBox(), so both
// sizes must agree.
static_assert(crypto_secretbox_NONCEBYTES == crypto_box_NONCEBYTES);
static_assert(localSealOverhead == crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
static_assert(localSealOverhead == crypto_box_NONCEBYTES + crypto_box_MACBYTES);

const QString keyFileName = QStringLiteral("/device.dpapi");

// data() detaches a shared array first, so another holder's bytes are not zeroed; the caller must
// own the sole copy for the secret to be gone.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

} // namespace

unsigned char* mutableBytes(QByteArray& bytes)
{
    return reinterpret_cast<unsigned char*>(bytes.data());
}

const unsigned char* constBytes(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray localCacheKey(const QByteArray& secret)
{
    // An empty secret would mean unkeyed hashing: a key anyone can compute.
    if (secret.isEmpty() || secret.size() > crypto_generichash_KEYBYTES_MAX || sodium_init() < 0)
        return {};
    QByteArray key(keySize, '\0');
    // The secret is the hash key and the fixed label is the message, so the same secret gives the
    // same key in each run.
    if (crypto_generichash(mutableBytes(key), keySize, reinterpret_cast<const unsigned char*>(localSealingLabel),
                           localSealingLabelSize, constBytes(secret), static_cast<size_t>(secret.size()))
        != 0) {
        wipe(key);
        return {};
    }
    return key;
}

QByteArray sealLocal(const QByteArray& plaintext, const QByteArray& secret)
{
    // Also initialises libsodium, so a non-empty key means that the random generator below is
    // ready.
    QByteArray key = localCacheKey(secret);
    if (key.isEmpty())
        return {};
    // 100 bytes of plaintext become 140: 24 of nonce, 16 of MAC, then the ciphertext.
    QByteArray sealed(plaintext.size() + localSealOverhead, '\0');
    unsigned char* nonce = mutableBytes(sealed);
    randombytes_buf(nonce, nonceSize);
    const int rc = crypto_secretbox_easy(nonce + nonceSize, constBytes(plaintext),
                                         static_cast<unsigned long long>(plaintext.size()), nonce, constBytes(key));
    wipe(key);
    return rc == 0 ? sealed : QByteArray();
}

bool openLocal(const QByteArray& sealed, const QByteArray& secret, QByteArray& plaintext)
{
    // Wiped before the inputs are read, so plaintext must not be the same object as sealed or
    // secret.
    wipe(plaintext);
    // Exactly 40 bytes is allowed and opens to an empty plaintext, so callers must go by the
    // result, not by emptiness.
    if (sealed.size() < localSealOverhead)
        return false;
    QByteArray key = localCacheKey(secret);
    if (key.isEmpty())
        return false;
    QByteArray opened(sealed.size() - localSealOverhead, '\0');
    const unsigned char* nonce = constBytes(sealed);
    const int rc = crypto_secretbox_open_easy(mutableBytes(opened), nonce + nonceSize,
                                              static_cast<unsigned long long>(sealed.size() - nonceSize), nonce,
                                              constBytes(key));
    wipe(key);
    if (rc != 0)
        return false;
    plaintext = std::move(opened);
    return true;
}

QByteArray publicKeyOf(const QByteArray& secret)
{
    if (secret.size() != keySize || sodium_init() < 0)
        return {};
    QByteArray publicKey(crypto_scalarmult_BYTES, '\0');
    if (crypto_scalarmult_base(mutableBytes(publicKey), constBytes(secret)) != 0)
        return {};
    return publicKey;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes)
{
    // Writes go to a temporary file that commit() renames over the target. If a step in the chain
    // below fails, commit() is not reached and the temporary file is discarded.
    QSaveFile file(path);
    // Narrow the permissions before any byte reaches the disk.
    return file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(bytes) == bytes.size() && file.commit();
}

bool loadProtectedKey(const QString& entropy, const QString& directory, bool create, QByteArray& key,
                      QString& error)
{
    // Set up front, so no failing return can leave it without text.
    error = QCoreApplication::translate("QObject",
                                        "设备密钥不可用，请检查系统密钥存储，或用受信设备批准新设备。"
                                        "若全部受信设备和备份恢复密钥均已丢失，旧记录可能无法恢复。");
    if (sodium_init() < 0)
        return false;
    wipe(key);
    QByteArray fresh(keySize, '\0');
    if (create)
        randombytes_buf(mutableBytes(fresh), keySize);
    const QString path = directory + keyFileName;
    const QByteArray salt = entropy.toUtf8();

    // An existing file rules out creation even when it cannot be read or opened. key then stays
    // empty and the result is false, which avoids overwriting a key that older data may depend on.
    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray blob = file.read(maxProtectedKeyFileSize);
            QByteArray opened;
            // Anything but a 32-byte key is a foreign or damaged file.
            if (DataProtection::unprotect(blob, salt, opened) && opened.size() == keySize)
                key = std::move(opened);
            wipe(opened);
        }
    } else if (create) {
        // The new key is handed out once its file is written. Otherwise data could be sealed under
        // a key that is lost at the next start.
        QByteArray blob = DataProtection::protect(fresh, salt);
        if (!blob.isEmpty() && writePrivateFile(path, blob))
            key = QByteArray(fresh.constData(), fresh.size()); // own buffer: fresh is wiped below
        wipe(blob);
    }
    wipe(fresh);
    return key.size() == keySize;
}

bool removeCredentialKeyFile(const QString& credentialId, const QString& keyDirectory)
{
    // Judge the directory by its cleaned name, so "keys-x/.." cannot pass.
    const QString directory = QDir::cleanPath(keyDirectory);
    // Both conditions guard the deletion: "a/keys-x/.." is cleaned to "a" and refused, and so is
    // an id with another prefix.
    if (!credentialId.startsWith(QLatin1String("local-credentials/"))
        || !QFileInfo(directory).fileName().startsWith(QLatin1String("keys-")))
        return false;
    const QString path = directory + keyFileName;
    if (!QFileInfo::exists(path))
        return true;
    // A failed removal still counts as success if the file has vanished in the meantime.
    return QFile::remove(path) || !QFileInfo::exists(path);
}

QString sealBox(const QJsonObject& object, const QByteArray& recipientPublicKey, const QByteArray& senderSecretKey)
{
    if (recipientPublicKey.size() != keySize || senderSecretKey.size() != keySize || sodium_init() < 0)
        return {};
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray sealed(json.size() + localSealOverhead, '\0');
    unsigned char* nonce = mutableBytes(sealed);
    randombytes_buf(nonce, nonceSize);
    // The box is bound to both key pairs, so openBox() needs the sender's public key to match the
    // secret key used here.
    const int rc = crypto_box_easy(nonce + nonceSize, constBytes(json), static_cast<unsigned long long>(json.size()),
                                   nonce, constBytes(recipientPublicKey), constBytes(senderSecretKey));
    wipe(json);
    if (rc != 0)
        return {};
    return QString::fromLatin1(sealed.toBase64());
}

QJsonObject openBox(const QString& box, const QByteArray& senderPublicKey, const QByteArray& recipientSecretKey)
{
    const auto decoded = QByteArray::fromBase64Encoding(box.toLatin1(), QByteArray::Base64Encoding
                                                                             | QByteArray::AbortOnBase64DecodingErrors);
    // Exactly 40 bytes would hold an empty text, which is not JSON, so it is refused; the shortest
    // object, "{}", takes 42.
    if (!decoded || recipientSecretKey.size() != keySize || decoded.decoded.size() <= localSealOverhead
        || senderPublicKey.size() != keySize || sodium_init() < 0)
        return {};
    const QByteArray& data = decoded.decoded;
    QByteArray plain(data.size() - localSealOverhead, '\0');
    const unsigned char* nonce = constBytes(data);
    if (crypto_box_open_easy(mutableBytes(plain), nonce + nonceSize,
                             static_cast<unsigned long long>(data.size() - nonceSize), nonce,
                             constBytes(senderPublicKey), constBytes(recipientSecretKey))
        != 0) {
        wipe(plain);
        return {};
    }
    // Text that is not a JSON object also gives an empty object, so a sealed "{}" looks the same
    // as a failure to the caller.
    const QJsonObject object = QJsonDocument::fromJson(plain).object();
    wipe(plain);
    return object;
}

QString ChatClient::devicePublicKey() const
{
    // publicKeyOf() returns nothing unless deviceSecret has 32 bytes, so the text is empty while
    // no usable secret is loaded.
    return QString::fromLatin1(publicKeyOf(deviceSecret).toBase64());
}
