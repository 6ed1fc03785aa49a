/*
 * Seals a JSON history document into a file under a key given as text, and reads such a file back.
 * Both directions first turn the key text into 32 bytes with decodeBackupKey, then work through
 * sealLocal or openLocal, with the magic standing in front of the sealed bytes. The writer stamps
 * a format name that the reader demands, so the two must change together. Reader and writer pass
 * their key and plaintext buffers to secureRelease on success and failure alike.
 */
#include "account/historybackup.h"

#include "core/localsealing.h"
#include "core/secretbytes.h"

#include <QFile>
#include <QJsonDocument>
#include <QObject>
#include <QSaveFile>

#include <sodium.h>

// External linkage comes from the extern declaration in the included header; a const at namespace
// scope would otherwise be private to this file.
const QByteArray historyBackupMagic = QByteArrayLiteral("VelmorHistory\x01");

namespace {

const QString backupFormat = QStringLiteral("Velmor.history.1");

constexpr auto keyEncoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QString invalidKeyMessage()
{
    return QObject::tr("恢复密钥格式错误。");
}

QString unsupportedMessage()
{
    return QObject::tr("无法打开此版本的 Velmor 备份。");
}

QString mismatchMessage()
{
    return QObject::tr("恢复密钥不匹配，或备份文件已损坏。");
}

} // namespace

void secureRelease(QByteArray& bytes)
{
    wipeBytes(bytes);
}

QString newBackupKey()
{
    if (sodium_init() < 0)
        return {};
    QByteArray bytes(32, '\0');
    randombytes_buf(bytes.data(), static_cast<size_t>(bytes.size()));
    const QString text = QString::fromLatin1(bytes.toBase64(keyEncoding));
    secureRelease(bytes);
    return text;
}

bool decodeBackupKey(const QString& keyText, QByteArray& keyBytes)
{
    // A character outside Latin-1 becomes a question mark, which is not in the Base64 alphabet, so
    // it fails the decoding instead of being dropped.
    const QByteArray text = keyText.trimmed().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, keyEncoding | QByteArray::AbortOnBase64DecodingErrors);
    keyBytes = decoded.decoded;
    if (sodium_init() < 0 || keyBytes.size() != 32)
        return false;
    // Only the one canonical spelling of the 32 bytes counts: no padding, no
    // standard alphabet, no stray low bits in the last character.
    QByteArray again = keyBytes.toBase64(keyEncoding);
    // 43 characters carry 258 bits for a 256-bit key, so two bits are spare: a text ending in B
    // can decode to the same bytes as one ending in A, and only the A form survives the round
    // trip.
    const bool canonical = again == text;
    secureRelease(again);
    return canonical;
}

bool writeHistoryBackup(const QString& path, const QString& keyText, QJsonObject document, QString& error)
{
    QByteArray key;
    if (!decodeBackupKey(keyText, key)) {
        secureRelease(key);
        error = invalidKeyMessage();
        return false;
    }
    // The document came in by value, so the caller's object does not gain this entry.
    document.insert("format", backupFormat);
    QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
    if (json.size() > maxHistoryBackupDocument) {
        secureRelease(json);
        secureRelease(key);
        error = QObject::tr("文字记录超过单份备份的 64 MiB 限制。");
        return false;
    }
    const QByteArray sealed = sealLocal(json, key);
    secureRelease(json);
    secureRelease(key);

    QSaveFile file(path);
    // The chain stops at the first failure: an empty seal result never opens the file, and
    // permissions are narrowed before any byte is written. Only commit moves the new content to
    // the target path.
    const bool written = !sealed.isEmpty() && file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(historyBackupMagic) == historyBackupMagic.size() && file.write(sealed) == sealed.size()
        && file.commit();
    if (!written) {
        file.cancelWriting();
        error = QObject::tr("备份写入失败，请检查目录权限和剩余空间。");
        return false;
    }
    return true;
}

bool readHistoryBackup(const QString& path, const QString& keyText, QJsonObject& document, QString& error)
{
    document = QJsonObject();
    QByteArray key;
    if (!decodeBackupKey(keyText, key)) {
        secureRelease(key);
        error = invalidKeyMessage();
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(historyBackupMagic.size()) != historyBackupMagic) {
        secureRelease(key);
        error = unsupportedMessage();
        return false;
    }
    // One byte beyond the limit tells an oversized file without reading it whole.
    const QByteArray sealed = file.read(maxHistoryBackupSealed + 1);
    QByteArray plaintext;
    // A read of 67108905 bytes, one over the limit, is refused before openLocal runs.
    const bool opened = sealed.size() <= maxHistoryBackupSealed && openLocal(sealed, key, plaintext);
    secureRelease(key);
    if (!opened) {
        secureRelease(plaintext);
        error = mismatchMessage();
        return false;
    }
    // Text that is not a JSON object yields an empty object here, which then fails the format
    // test.
    const QJsonObject object = QJsonDocument::fromJson(plaintext).object();
    secureRelease(plaintext);
    if (object.value("format") != QJsonValue(backupFormat) || object.value("uid").toString().isEmpty()
        || !object.value("rows").isArray()) {
        error = QObject::tr("记录格式无效。");
        return false;
    }
    document = object;
    return true;
}
