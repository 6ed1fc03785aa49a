/*
 * Checks the JSON manifest of an attachment and seals or opens its chunks with XChaCha20-Poly1305.
 * The manifest carries the key, blob id, size and chunk size, from which cryptAttachmentChunk()
 * derives the length, nonce and associated data of a chunk, so opening works only with the values
 * used for sealing. That function does not call validAttachmentManifest() but checks for itself
 * what its arithmetic needs. publicAttachment() makes the copy that leaves out the key.
 */
#include "transfers/attachmentmanifest.h"

#include <QCryptographicHash>
#include <QJsonValue>
#include <QRegularExpression>
#include <QScopeGuard>

#include <sodium.h>

#include <algorithm>
#include <climits>

namespace {

constexpr qint64 SmallChunk = 32768;
constexpr qint64 LargeChunk = 262144;
// Above the range of a 32-bit int, so sizes are kept in qint64 throughout.
constexpr qint64 MaxAttachmentSize = 2500000000LL;
constexpr qsizetype MaxNameLength = 255;
constexpr qsizetype MaxMimeLength = 128;
constexpr qsizetype MaxThumbnailLength = 10924;
constexpr int TagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Binds every chunk to this scheme; changing it breaks every attachment in flight.
constexpr char ChunkLabel[] = "velmor-attachment-v1:";
// The terminating zero of the literal is not part of the label, here or in the associated data.
static_assert(sizeof(ChunkLabel) - 1 == 21);
static_assert(TagBytes == 16);
// The nonce is filled by hand with 16 blob bytes and 8 index bytes, which must add up to exactly
// this length.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

bool validChunkBytes(qint64 chunkBytes)
{
    return chunkBytes == SmallChunk || chunkBytes == LargeChunk;
}

// Characters outside Latin-1 turn into question marks, which are not Base64 and stop the decoding.
// Empty text decodes without error and fails on the length. The decoded key is wiped before
// returning, as only the verdict is needed.
bool strictBase64To32Bytes(const QString &text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    const bool ok = decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok
                    && decoded.decoded.size() == 32;
    sodium_memzero(decoded.decoded.data(), size_t(decoded.decoded.size()));
    return ok;
}

// Windows path rules on every platform: a slash or backslash separates
// components and "X:" in front is a drive, so such a name is not a bare file name.
bool isBareFileName(const QString &name)
{
    if (name.contains(u'/') || name.contains(u'\\'))
        return false;
    if (name.size() >= 2 && name.at(1) == u':')
        return false;
    return true;
}

} // namespace

// A missing or non-integer value means 32768. Other integers come back unchecked, so callers must
// still apply validChunkBytes().
qint64 attachmentChunkBytes(const QJsonObject &manifest)
{
    return manifest.value(QLatin1String("chunkBytes")).toInteger(SmallChunk);
}

// 100000 bytes in chunks of 32768 are 3 full chunks and a rest of 1696, so 4. An empty attachment
// still has one chunk, an empty one.
qint64 attachmentChunkCount(qint64 size, qint64 chunkBytes)
{
    // A chunk size below 1 cannot split anything; answering 1 keeps callers
    // (and this function) away from a division by zero.
    if (chunkBytes < 1 || size < 1)
        return 1;
    // Ceiling division without forming size + chunkBytes - 1, which could overflow.
    return size / chunkBytes + (size % chunkBytes != 0 ? 1 : 0);
}

// Upper-case digits are refused. A missing field reads as an empty string and fails too.
bool isBlobId(const QString &blob)
{
    // Anchored at both ends: a plain "$" would also accept a trailing line feed.
    static const QRegularExpression blobPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    return blobPattern.match(blob).hasMatch();
}

bool validAttachmentManifest(const QJsonObject &manifest)
{
    static const QRegularExpression hashPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));

    if (!isBlobId(manifest.value(QLatin1String("blob")).toString()))
        return false;
    if (!hashPattern.match(manifest.value(QLatin1String("sha256")).toString()).hasMatch())
        return false;
    if (!strictBase64To32Bytes(manifest.value(QLatin1String("key")).toString()))
        return false;
    if (!validChunkBytes(attachmentChunkBytes(manifest)))
        return false;

    const QJsonValue sizeValue = manifest.value(QLatin1String("size"));
    // A missing, non-numeric or fractional size becomes -1 and is refused below, while 0 is valid.
    const qint64 size = sizeValue.isDouble() ? sizeValue.toInteger(-1) : -1;
    if (size < 0 || size > MaxAttachmentSize)
        return false;

    const QString name = manifest.value(QLatin1String("name")).toString();
    if (name.trimmed().isEmpty() || name.size() > MaxNameLength)
        return false;
    if (!isBareFileName(name))
        return false;
    // Both names refer to directories, yet contain nothing that isBareFileName() looks for.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(u'\\') || name.contains(QChar(u'\0')))
        return false;

    const QString kind = manifest.value(QLatin1String("kind")).toString();
    if (kind != QLatin1String("voice") && kind != QLatin1String("image")
        && kind != QLatin1String("gif") && kind != QLatin1String("video")
        && kind != QLatin1String("file"))
        return false;

    // Optional, like the thumbnail: a missing value reads as empty and passes. Lengths are counted
    // in UTF-16 units, not bytes.
    if (manifest.value(QLatin1String("mime")).toString().size() > MaxMimeLength)
        return false;
    if (manifest.value(QLatin1String("thumbnail")).toString().size() > MaxThumbnailLength)
        return false;
    return true;
}

// Copies only listed fields, so the key and any field added later stay out until someone lists
// them. Absent fields stay absent and are not added as null.
QJsonObject publicAttachment(const QJsonObject &manifest)
{
    static const char *const publicKeys[] = {
        "blob", "name", "mime", "kind", "sha256", "size", "thumbnail",
        "relayOnly", "chunkBytes", "durationMs", "waveform",
    };
    QJsonObject result;
    for (const char *key : publicKeys) {
        const QLatin1String name(key);
        const auto it = manifest.constFind(name);
        if (it != manifest.constEnd())
            result.insert(name, it.value());
    }
    return result;
}

// Callers must look at ok and not at the result: opening the single chunk of an empty attachment
// succeeds with an empty array, which is also what a failure returns.
QByteArray cryptAttachmentChunk(bool seal, const QJsonObject &manifest, int index,
                                const QByteArray &data, bool &ok)
{
    ok = false;
    // Runs once, on the first call. sodium_init() returns 1 if the library was already set up, so
    // only a negative value is a failure.
    static const bool sodiumReady = sodium_init() >= 0;
    if (!sodiumReady)
        return {};

    const qint64 size = manifest.value(QLatin1String("size")).toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    if (!validChunkBytes(chunkBytes))
        return {};

    // The count goes into the associated data as a 32-bit number; refuse sizes
    // whose count does not fit instead of letting it wrap.
    const qint64 wideCount = attachmentChunkCount(size, chunkBytes);
    if (wideCount > INT_MAX)
        return {};
    const int count = int(wideCount);
    if (index < 0 || index >= count)
        return {};

    // Every chunk but the last is full: with size 100000 and chunks of 32768, index 3 leaves
    // 100000 - 98304 = 1696 bytes. A negative size counts as one chunk and is caught by the check
    // below.
    const qint64 plainLength = std::min(chunkBytes, size - qint64(index) * chunkBytes);
    if (plainLength < 0)
        return {};
    // A sealed chunk is longer by its 16-byte tag, so the 1696 bytes above arrive as 1712 when
    // opening.
    const qint64 expectedInput = seal ? plainLength : plainLength + TagBytes;
    if (data.size() != expectedInput)
        return {};

    QByteArray key = QByteArray::fromBase64(manifest.value(QLatin1String("key")).toString().toLatin1());
    const QByteArray blobBytes = QByteArray::fromHex(manifest.value(QLatin1String("blob")).toString().toLatin1());
    // Set up before the first return that follows the decoding, so the key bytes are wiped on
    // failure as well as on success.
    const auto wipeKey = qScopeGuard([&key] { sodium_memzero(key.data(), size_t(key.size())); });
    if (key.size() != 32 || blobBytes.size() != 16)
        return {};

    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    // The nonce is the blob id followed by the index, lowest byte first: index 258 gives 2, 1 and
    // six zeros. Sealing different data with the same key, blob and index would repeat a nonce,
    // which this cipher must never do.
    std::copy(blobBytes.cbegin(), blobBytes.cend(), nonce);
    quint64 position = quint64(index);
    for (int i = 0; i < 8; ++i) {
        nonce[16 + i] = static_cast<unsigned char>(position & 0xff);
        position >>= 8;
    }

    // For the example above this ends in "/100000/4/3". It is authenticated but not stored, so a
    // chunk moved to another place, or opened with a different size or count, fails the tag check.
    QByteArray associated(ChunkLabel, sizeof(ChunkLabel) - 1);
    associated += blobBytes.toHex();
    associated += '/';
    associated += QByteArray::number(size);
    associated += '/';
    associated += QByteArray::number(count);
    associated += '/';
    associated += QByteArray::number(index);

    const auto *ad = reinterpret_cast<const unsigned char *>(associated.constData());
    const auto *input = reinterpret_cast<const unsigned char *>(data.constData());
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());

    if (seal) {
        QByteArray out(qsizetype(plainLength + TagBytes), Qt::Uninitialized);
        unsigned long long written = 0;
        // The null argument is a secret nonce that this construction does not use.
        if (crypto_aead_xchacha20poly1305_ietf_encrypt(
                reinterpret_cast<unsigned char *>(out.data()), &written, input,
                static_cast<unsigned long long>(data.size()), ad,
                static_cast<unsigned long long>(associated.size()), nullptr, nonce, keyBytes)
                != 0
            || written != static_cast<unsigned long long>(out.size()))
            return {};
        ok = true;
        return out;
    }

    QByteArray out(qsizetype(plainLength), Qt::Uninitialized);
    unsigned long long written = 0;
    // A non-zero result means that the tag did not match. The buffer is then dropped and the
    // caller gets nothing from it.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(out.data()), &written, nullptr, input,
            static_cast<unsigned long long>(data.size()), ad,
            static_cast<unsigned long long>(associated.size()), nonce, keyBytes)
            != 0
        || written != static_cast<unsigned long long>(plainLength)) {
        return {};
    }
    ok = true;
    return out;
}

QString sha256HexBytes(const QByteArray &data)
{
    // Every relayed chunk is hashed by its sender, the relay and its receiver: the
    // crypto library's digest is well ahead of the generic one.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.constData()), quint64(data.size()));
    // fromRawData() only borrows the local digest, but toHex() makes its own copy before the
    // function returns. The result is 64 lower-case digits, the form validAttachmentManifest()
    // demands for sha256.
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}
