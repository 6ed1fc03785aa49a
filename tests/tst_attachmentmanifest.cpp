/*
 * Checks how attachments are described and encrypted: which manifests are accepted, how a file is
 * cut into chunks, what is shown without the key, and that sealed chunks open only in their own
 * place. The manifests start from one accepted object, and most rows change a single thing in it,
 * so a refusal points at that change. Round trips seal a plain text chunk by chunk and open it
 * again with the same manifest; the refusal tests open with an altered chunk, index or manifest.
 * One test rebuilds nonce and associated data by hand and decrypts with libsodium, which pins the
 * format independently of the code that seals.
 */
#include "transfers/attachmentmanifest.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QtTest>

#include <sodium.h>

#include <functional>

namespace {

using Edit = std::function<void(QJsonObject &)>;

// The same count and seed give the same bytes on each run, so a failing row can be repeated. That
// also makes this fit for test data only, not for real keys.
QByteArray randomBytes(qsizetype count, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(count, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// 32 bytes become 44 base64 characters, the last of them one '='. The key rows in
// validation_data() cut and splice at positions that rely on this. The default seed gives the
// manifests a common key; another seed gives a different one.
QString keyText(quint32 seed = 7)
{
    return QString::fromLatin1(randomBytes(32, seed).toBase64());
}

// Has to stay acceptable to validAttachmentManifest(): if one field here became invalid, the rows
// that expect a refusal would pass for the wrong reason.
QJsonObject baseManifest()
{
    return QJsonObject{
        {"blob", "0123456789abcdef0123456789abcdef"},
        {"relayOnly", false},
        {"chunkBytes", 32768},
        {"key", keyText()},
        {"kind", "file"},
        {"name", "report.pdf"},
        {"mime", "application/pdf"},
        {"size", 1000},
        {"thumbnail", ""},
        {"sha256", QString(64, u'0')},
    };
}

// Nothing is checked here, so tests can also build manifests with a negative size or an
// unsupported chunk size.
QJsonObject manifestFor(qint64 size, qint64 chunkBytes, const QString &blob = "00112233445566778899aabbccddeeff")
{
    QJsonObject manifest = baseManifest();
    manifest["size"] = size;
    manifest["chunkBytes"] = chunkBytes;
    manifest["blob"] = blob;
    return manifest;
}

// The chunk count comes from the plain text, not from the manifest's size, so the two must agree.
// One failed chunk empties the whole list, which callers notice by its size.
QList<QByteArray> sealAll(const QJsonObject &manifest, const QByteArray &plain)
{
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 count = attachmentChunkCount(plain.size(), chunkBytes);
    QList<QByteArray> sealed;
    // With 32769 bytes and chunks of 32768, i = 0 takes 32768 bytes and i = 1 takes the single
    // byte left, because mid() stops at the end. An empty plain text still runs once and seals an
    // empty chunk.
    for (qint64 i = 0; i < count; ++i) {
        bool ok = false;
        sealed.append(cryptAttachmentChunk(true, manifest, int(i), plain.mid(i * chunkBytes, chunkBytes), ok));
        if (!ok)
            return {};
    }
    return sealed;
}

} // namespace

class AttachmentManifestTest : public QObject
{
    Q_OBJECT

private slots:
    void validation_data();
    void validation();
    void chunkBytesReading_data();
    void chunkBytesReading();
    void chunkCount_data();
    void chunkCount();
    void publicFormDropsKey();
    void roundTrip_data();
    void roundTrip();
    void sealChecksInputLength_data();
    void sealChecksInputLength();
    void openRefuses_data();
    void openRefuses();
    void wireFormat();
    void sha256Hex();
    void sealThroughput();
};

void AttachmentManifestTest::validation_data()
{
    QTest::addColumn<QJsonObject>("manifest");
    QTest::addColumn<bool>("valid");

    // Each row edits a fresh copy, so no change carries over into the next row.
    auto row = [](const char *name, const Edit &edit, bool valid) {
        QJsonObject manifest = baseManifest();
        edit(manifest);
        QTest::newRow(name) << manifest << valid;
    };
    // The value is captured by copy because the returned function outlives this call. The key
    // stays a bare pointer, which holds only for string literals and other text that lives long
    // enough.
    auto set = [](const char *key, const QJsonValue &value) {
        return [key, value](QJsonObject &m) { m[key] = value; };
    };
    auto drop = [](const char *key) { return [key](QJsonObject &m) { m.remove(key); }; };
    const QString key = keyText();

    row("complete", [](QJsonObject &) {}, true);
    // Voice fields of the wrong type do not make a manifest invalid, so code that reads them has
    // to cope with such values itself.
    row("extra keys and odd voice fields allowed", [](QJsonObject &m) {
        m["digest"] = "x";
        m["durationMs"] = "long";
        m["waveform"] = 3;
    }, true);

    row("blob upper case", set("blob", "0123456789ABCDEF0123456789ABCDEF"), false);
    row("blob 31 characters", set("blob", "0123456789abcdef0123456789abcde"), false);
    row("blob 33 characters", set("blob", "0123456789abcdef0123456789abcdef0"), false);
    row("blob as hyphenated uuid", set("blob", "01234567-89ab-cdef-0123-456789abcdef"), false);
    // In a regular expression, '$' also matches before a final newline. This row and its sha256
    // counterpart fail if the check is anchored that way.
    row("blob trailing newline", set("blob", "0123456789abcdef0123456789abcdef\n"), false);
    row("blob absent", drop("blob"), false);

    row("sha256 real digest", set("sha256", QString(64, u'a')), true);
    row("sha256 upper case", set("sha256", QString(64, u'A')), false);
    row("sha256 63 characters", set("sha256", QString(63, u'0')), false);
    row("sha256 trailing newline", set("sha256", QString(64, u'0') + "\n"), false);
    row("sha256 absent", drop("sha256"), false);

    row("key absent", drop("key"), false);
    row("key not a string", set("key", 42), false);
    // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding (two, one and no
    // '='). The length of the text is therefore not enough; the decoded length counts.
    row("key 31 bytes", set("key", QString::fromLatin1(randomBytes(31, 1).toBase64())), false);
    row("key 33 bytes", set("key", QString::fromLatin1(randomBytes(33, 1).toBase64())), false);
    // 43 characters without the final '=' still decode to 32 bytes and are accepted.
    row("key unpadded", set("key", key.left(43)), true);
    // By default QByteArray::fromBase64() skips characters outside the alphabet, so a blank or
    // line break would still yield 32 bytes. These rows demand a strict reading.
    row("key with blank", set("key", key.left(20) + " " + key.mid(20)), false);
    row("key with line break", set("key", key.left(20) + "\n" + key.mid(20)), false);
    // Three bytes of 0xfb encode to "+/v7" in the standard alphabet and to "-_v7" in the URL-safe
    // one, so this text is sure to contain the characters that differ.
    row("key url-safe alphabet", set("key", QString::fromLatin1(QByteArray(32, char(0xfb)).toBase64(QByteArray::Base64UrlEncoding))), false);
    // One character is replaced, not inserted: the text keeps its 44 characters and only the place
    // of the '=' is wrong.
    row("key padding in the middle", set("key", key.left(20) + "=" + key.mid(21)), false);
    row("key non-latin1", set("key", key.left(43) + QChar(0x4e2d)), false);

    // An absent chunk size is valid because attachmentChunkBytes() then falls back to 32768.
    row("chunkBytes absent", drop("chunkBytes"), true);
    row("chunkBytes large", set("chunkBytes", 262144), true);
    // A multiple of the small chunk size is still refused; only validation says so, as
    // attachmentChunkBytes() hands 65536 back unchanged.
    row("chunkBytes 65536", set("chunkBytes", 65536), false);
    row("chunkBytes 0", set("chunkBytes", 0), false);
    row("chunkBytes negative", set("chunkBytes", -32768), false);
    row("chunkBytes independent of size", [](QJsonObject &m) {
        m["chunkBytes"] = 262144;
        m["size"] = 10;
    }, true);

    row("size 0", set("size", 0), true);
    // The limit lies above 2147483647, the largest signed 32-bit value, so a size squeezed through
    // an int would break this row. A double holds both numbers exactly.
    row("size at limit", set("size", 2500000000.0), true);
    row("size above limit", set("size", 2500000001.0), false);
    row("size negative", set("size", -1), false);
    row("size fractional", set("size", 1.5), false);
    row("size text", set("size", "1000"), false);
    row("size absent", drop("size"), false);

    // 251 letters and the four characters of ".txt" make 255 units, the longest name allowed.
    row("name 255 units", set("name", QString(251, u'n') + ".txt"), true);
    row("name 256 units", set("name", QString(252, u'n') + ".txt"), false);
    // These 255 characters take 765 bytes in UTF-8 and still pass: the limit counts UTF-16 units,
    // not bytes.
    row("name 255 CJK characters", set("name", QString(255, QChar(0x6587))), true);
    // An emoji is two UTF-16 code units: 128 of them are 256 units.
    row("name 256 units of emoji", set("name", QString::fromUtf8(QByteArray("\xF0\x9F\x98\x80").repeated(128))), false);
    row("name empty", set("name", ""), false);
    row("name blanks only", set("name", "   \t "), false);
    row("name blank around letter", set("name", " a "), true);
    row("name absent", drop("name"), false);
    row("name dot", set("name", "."), false);
    row("name dot dot", set("name", ".."), false);
    row("name three dots", set("name", "..."), true);
    row("name with slash", set("name", "photos/a.png"), false);
    row("name trailing slash", set("name", "a.png/"), false);
    row("name with backslash", set("name", "photos\\a.png"), false);
    row("name leading backslash", set("name", "\\a.png"), false);
    // One letter before a colon reads as a drive and is refused, even with nothing after it. With
    // two letters before the colon, as in "ab:c.txt", the name is accepted.
    row("name drive prefix", set("name", "C:a.png"), false);
    row("name bare drive", set("name", "d:"), false);
    row("name colon later", set("name", "ab:c.txt"), true);
    // The explicit length keeps the NUL and what follows. Without it the text would end after "a",
    // which is a valid name.
    row("name with NUL", set("name", QString::fromLatin1("a\0b.txt", 7)), false);
    row("name Chinese", set("name", QString::fromUtf8("会议记录.docx")), true);

    for (const char *kind : {"voice", "image", "gif", "video", "file"})
        row(qPrintable(QStringLiteral("kind %1").arg(kind)), set("kind", kind), true);
    row("kind capital Image", set("kind", "Image"), false);
    row("kind thumbnail", set("kind", "thumbnail"), false);
    row("kind avatar", set("kind", "avatar"), false);
    row("kind absent", drop("kind"), false);

    row("mime 128 units", set("mime", QString(128, u'm')), true);
    row("mime 129 units", set("mime", QString(129, u'm')), false);
    row("mime empty", set("mime", ""), true);
    row("mime absent", drop("mime"), true);

    row("thumbnail 10924 units", set("thumbnail", QString(10924, u'A')), true);
    row("thumbnail 10925 units", set("thumbnail", QString(10925, u'A')), false);
    row("thumbnail absent", drop("thumbnail"), true);
}

void AttachmentManifestTest::validation()
{
    QFETCH(QJsonObject, manifest);
    QFETCH(bool, valid);
    QCOMPARE(validAttachmentManifest(manifest), valid);
}

// Reading is separate from validation: a missing, fractional or non-numeric value falls back to
// 32768, while another whole number comes back as it is, supported or not.
void AttachmentManifestTest::chunkBytesReading_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(32768);
    QTest::newRow("large") << QJsonValue(262144) << qint64(262144);
    QTest::newRow("integral double") << QJsonValue(262144.0) << qint64(262144);
    QTest::newRow("fractional") << QJsonValue(262144.5) << qint64(32768);
    QTest::newRow("text") << QJsonValue("262144") << qint64(32768);
    QTest::newRow("unchecked other size") << QJsonValue(65536) << qint64(65536);
}

void AttachmentManifestTest::chunkBytesReading()
{
    QFETCH(QJsonValue, value);
    QFETCH(qint64, expected);
    QJsonObject manifest;
    // The row with the undefined value leaves the object empty, which stands for a manifest
    // without the field.
    if (!value.isUndefined())
        manifest["chunkBytes"] = value;
    QCOMPARE(attachmentChunkBytes(manifest), expected);
}

// The count is the size divided by the chunk size, rounded up, and never below one in these rows.
// An empty file thus still has a chunk that can be sealed and verified.
void AttachmentManifestTest::chunkCount_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<qint64>("count");
    QTest::newRow("empty file") << qint64(0) << qint64(32768) << qint64(1);
    QTest::newRow("one byte") << qint64(1) << qint64(32768) << qint64(1);
    QTest::newRow("exactly one chunk") << qint64(32768) << qint64(32768) << qint64(1);
    QTest::newRow("one byte over") << qint64(32769) << qint64(32768) << qint64(2);
    QTest::newRow("1 MiB in large chunks") << qint64(1048576) << qint64(262144) << qint64(4);
    QTest::newRow("1 MiB + 1 in large chunks") << qint64(1048577) << qint64(262144) << qint64(5);
    // 76293 full chunks cover 2499969024 bytes; the remaining 30976 need one more.
    QTest::newRow("largest attachment") << qint64(2500000000) << qint64(32768) << qint64(76294);
    QTest::newRow("negative size") << qint64(-5) << qint64(32768) << qint64(1);
    // A chunk size of zero must yield a count, not a division by zero.
    QTest::newRow("zero chunk size") << qint64(100) << qint64(0) << qint64(1);
    // Rounding up by first adding chunkBytes - 1 would overflow here. Dividing first and adding
    // one for the remainder stays in range and gives 2^45.
    QTest::newRow("no overflow near limit") << std::numeric_limits<qint64>::max() << qint64(262144)
                                            << qint64(std::numeric_limits<qint64>::max() / 262144 + 1);
}

void AttachmentManifestTest::chunkCount()
{
    QFETCH(qint64, size);
    QFETCH(qint64, chunkBytes);
    QFETCH(qint64, count);
    QCOMPARE(attachmentChunkCount(size, chunkBytes), count);
}

// Besides the key, an internal field must disappear as well, so the public form has to pick known
// fields and not merely remove the key.
void AttachmentManifestTest::publicFormDropsKey()
{
    QJsonObject voice = baseManifest();
    voice["kind"] = "voice";
    voice["durationMs"] = 2000;
    voice["waveform"] = QJsonArray{0, 12, 255};
    voice["digest"] = "internal";
    voice.remove("thumbnail");

    const QJsonObject shown = publicAttachment(voice);
    QVERIFY(!shown.contains("key"));
    QVERIFY(!shown.contains("digest"));
    QVERIFY(!shown.contains("thumbnail"));
    QCOMPARE(shown.value("durationMs"), QJsonValue(2000));
    QCOMPARE(shown.value("waveform"), QJsonValue(QJsonArray{0, 12, 255}));
    QCOMPARE(shown.value("relayOnly"), QJsonValue(false));
    for (const char *key : {"blob", "name", "mime", "kind", "sha256", "size", "chunkBytes"})
        QCOMPARE(shown.value(key), voice.value(key));
    // Seven fields from the loop, relayOnly and the two voice fields make ten. The count catches
    // an additional field that slips through under a name not tested above.
    QCOMPARE(shown.size(), 10);

    // Fields missing from the input are not filled in with defaults, so a manifest with nothing
    // but a key leaves nothing to show.
    QVERIFY(publicAttachment(QJsonObject{{"key", keyText()}}).isEmpty());
}

void AttachmentManifestTest::roundTrip_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<int>("chunks");
    QTest::newRow("empty file") << qint64(0) << qint64(32768) << 1;
    QTest::newRow("one byte") << qint64(1) << qint64(32768) << 1;
    QTest::newRow("one full chunk") << qint64(32768) << qint64(32768) << 1;
    QTest::newRow("one byte into second chunk") << qint64(32769) << qint64(32768) << 2;
    QTest::newRow("1 MiB small chunks") << qint64(1048576) << qint64(32768) << 32;
    QTest::newRow("1 MiB large chunks") << qint64(1048576) << qint64(262144) << 4;
    QTest::newRow("1 MiB + 1 large chunks") << qint64(1048577) << qint64(262144) << 5;
    // Here the last chunk is one byte short of full: 1048575 - 3 * 262144 = 262143.
    QTest::newRow("1 MiB - 1 large chunks") << qint64(1048575) << qint64(262144) << 4;
}

void AttachmentManifestTest::roundTrip()
{
    QFETCH(qint64, size);
    QFETCH(qint64, chunkBytes);
    QFETCH(int, chunks);

    const QByteArray plain = randomBytes(size, quint32(size));
    const QJsonObject manifest = manifestFor(size, chunkBytes);
    const QList<QByteArray> sealed = sealAll(manifest, plain);
    QCOMPARE(sealed.size(), chunks);

    QByteArray reassembled;
    for (int i = 0; i < chunks; ++i) {
        // Full chunks up to the last, which gets the rest: for 32769 bytes, 32768 and then 32769 -
        // 32768 = 1. For the empty file it is 0.
        const qint64 plainLength = std::min(chunkBytes, size - i * chunkBytes);
        // The authentication tag adds 16 bytes to each chunk, even to an empty one.
        QCOMPARE(sealed.at(i).size(), plainLength + 16);
        // Looks for the start of the plain text in the sealed chunk. Shorter pieces are left out
        // because one or two bytes may turn up by chance, and an empty one is always contained.
        if (plainLength >= 16)
            QVERIFY(!sealed.at(i).contains(plain.mid(i * chunkBytes, 16)));
        bool ok = false;
        const QByteArray opened = cryptAttachmentChunk(false, manifest, i, sealed.at(i), ok);
        QVERIFY(ok);
        reassembled += opened;
    }
    QCOMPARE(reassembled, plain);

    // One past the last chunk exists in neither direction.
    bool ok = true;
    // ok starts as true in both directions, so the check passes only if the call itself reports
    // the refusal.
    QVERIFY(cryptAttachmentChunk(true, manifest, chunks, QByteArray(), ok).isEmpty());
    QVERIFY(!ok);
    ok = true;
    // 16 bytes is the length a sealed empty chunk would have, so the input cannot be refused
    // merely for being too short to hold a tag.
    QVERIFY(cryptAttachmentChunk(false, manifest, chunks, QByteArray(16, 'x'), ok).isEmpty());
    QVERIFY(!ok);
}

void AttachmentManifestTest::sealChecksInputLength_data()
{
    QTest::addColumn<QJsonObject>("manifest");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("ok");

    // 32769 bytes make chunk 0 exactly 32768 bytes long and chunk 1 one byte long; the rows below
    // vary around these two lengths.
    const QJsonObject twoChunks = manifestFor(32769, 32768);
    QTest::newRow("full chunk") << twoChunks << 0 << 32768 << true;
    QTest::newRow("full chunk one short") << twoChunks << 0 << 32767 << false;
    QTest::newRow("full chunk one long") << twoChunks << 0 << 32769 << false;
    QTest::newRow("last chunk") << twoChunks << 1 << 1 << true;
    QTest::newRow("last chunk padded to full") << twoChunks << 1 << 32768 << false;
    QTest::newRow("last chunk empty") << twoChunks << 1 << 0 << false;
    QTest::newRow("negative index") << twoChunks << -1 << 32768 << false;
    QTest::newRow("empty file, empty chunk") << manifestFor(0, 32768) << 0 << 0 << true;
    QTest::newRow("empty file, second chunk") << manifestFor(0, 32768) << 1 << 0 << false;

    // Without the field the chunk size is 32768, so 40000 bytes split into 32768 and 7232. Passing
    // all 40000 at once must fail.
    QJsonObject noChunkBytes = manifestFor(40000, 32768);
    noChunkBytes.remove("chunkBytes");
    QTest::newRow("default chunk size") << noChunkBytes << 0 << 32768 << true;
    QTest::newRow("default chunk size, large chunk") << noChunkBytes << 0 << 40000 << false;
    // With chunks of 65536 the 40000 bytes would be a correct single chunk, so the refusal comes
    // from the chunk size itself.
    QTest::newRow("unsupported chunk size") << manifestFor(40000, 65536) << 0 << 40000 << false;

    QJsonObject badKey = manifestFor(10, 32768);
    badKey["key"] = QString::fromLatin1(randomBytes(16, 3).toBase64());
    QTest::newRow("short key") << badKey << 0 << 10 << false;
    QJsonObject badBlob = manifestFor(10, 32768);
    badBlob["blob"] = "0011";
    QTest::newRow("short blob") << badBlob << 0 << 10 << false;
    QJsonObject noSize = manifestFor(10, 32768);
    noSize.remove("size");
    // Sealing reads a missing size as 0, although validAttachmentManifest() refuses such a
    // manifest. Validation must therefore not be left to the sealing step.
    QTest::newRow("absent size is an empty file") << noSize << 0 << 0 << true;
    QJsonObject negativeSize = manifestFor(-40000, 32768);
    // attachmentChunkCount() returns one chunk for a negative size, so sealing has to turn the
    // size down separately.
    QTest::newRow("negative size") << negativeSize << 0 << 0 << false;
    // 2^52 bytes in chunks of 2^15 make 2^37 chunks, more than an int index can address. Chunk 0
    // is refused too, although its own index and length would fit.
    QJsonObject hugeSize = manifestFor(qint64(1) << 52, 32768);
    QTest::newRow("count beyond 32 bits") << hugeSize << 0 << 32768 << false;
}

void AttachmentManifestTest::sealChecksInputLength()
{
    QFETCH(QJsonObject, manifest);
    QFETCH(int, index);
    QFETCH(int, length);
    QFETCH(bool, ok);

    // Starts as the opposite of the expected result, so a call that forgets to set it fails in
    // both kinds of row.
    bool sealedOk = !ok;
    const QByteArray sealed = cryptAttachmentChunk(true, manifest, index, QByteArray(length, 'p'), sealedOk);
    QCOMPARE(sealedOk, ok);
    QCOMPARE(sealed.size(), ok ? length + 16 : 0);
}

void AttachmentManifestTest::openRefuses_data()
{
    QTest::addColumn<QJsonObject>("openWith");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("chunk");

    // Three full chunks so that a chunk has the right length at every position.
    const QJsonObject manifest = manifestFor(3 * 32768, 32768);
    const QList<QByteArray> sealed = sealAll(manifest, randomBytes(3 * 32768, 11));
    // sealAll() returns an empty list on failure, and the at() calls below need all three chunks.
    QVERIFY(sealed.size() == 3);

    QByteArray body = sealed.at(0);
    body[100] = char(body.at(100) ^ 0x01);
    QTest::newRow("flipped ciphertext bit") << manifest << 0 << body;
    // The tag is the last 16 bytes of a sealed chunk, so this changes the tag and leaves the
    // ciphertext alone.
    QByteArray tag = sealed.at(0);
    tag[tag.size() - 1] = char(tag.at(tag.size() - 1) ^ 0x80);
    QTest::newRow("flipped tag bit") << manifest << 0 << tag;
    QTest::newRow("truncated") << manifest << 0 << sealed.at(0).left(sealed.at(0).size() - 1);
    QTest::newRow("extended") << manifest << 0 << sealed.at(0) + 'x';
    QTest::newRow("plain length only") << manifest << 0 << sealed.at(0).left(32768);
    // The length fits at index 1 as well; the refusal comes from the index, which is part of both
    // nonce and associated data (see wireFormat).
    QTest::newRow("chunk moved to another index") << manifest << 1 << sealed.at(0);
    QTest::newRow("chunks swapped") << manifest << 2 << sealed.at(1);
    QTest::newRow("index past the end") << manifest << 3 << sealed.at(2);

    QJsonObject otherBlob = manifest;
    otherBlob["blob"] = "00112233445566778899aabbccddeef0";
    QTest::newRow("other blob") << otherBlob << 0 << sealed.at(0);

    // Same chunk count and same chunk lengths, but another declared size.
    QJsonObject otherSize = manifest;
    // 98303 bytes still make three chunks and chunk 0 is still full. Only the size within the
    // associated data differs, and that has to be enough.
    otherSize["size"] = 3 * 32768 - 1;
    QTest::newRow("other size, same count") << otherSize << 0 << sealed.at(0);

    QJsonObject otherKey = manifest;
    otherKey["key"] = keyText(99);
    QTest::newRow("other key") << otherKey << 0 << sealed.at(0);
}

void AttachmentManifestTest::openRefuses()
{
    QFETCH(QJsonObject, openWith);
    QFETCH(int, index);
    QFETCH(QByteArray, chunk);

    bool ok = true;
    const QByteArray opened = cryptAttachmentChunk(false, openWith, index, chunk, ok);
    QVERIFY(!ok);
    // Content that failed verification must not reach the caller, not even in part.
    QVERIFY(opened.isEmpty());
}

// Every build that exchanges attachments must agree on the nonce and the
// associated data; open a chunk with the documented layout directly.
void AttachmentManifestTest::wireFormat()
{
    // sodium_init() returns 0 the first time and 1 if the library was already set up; only a
    // negative value is a failure.
    QVERIFY(sodium_init() >= 0);
    const QString blob = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    // 65541 bytes make two full chunks and a third of 5 bytes, so the chunk sealed below has index
    // 2 out of a count of 3.
    const qint64 size = 2 * 32768 + 5;
    const QJsonObject manifest = manifestFor(size, 32768, blob);
    const QByteArray plain = randomBytes(5, 5);

    bool ok = false;
    const QByteArray sealed = cryptAttachmentChunk(true, manifest, 2, plain, ok);
    QVERIFY(ok);

    // The 32 hex digits give 16 bytes. The index follows as 8 bytes, lowest byte first, which
    // completes the 24 bytes an XChaCha20 nonce has.
    QByteArray nonce = QByteArray::fromHex(blob.toLatin1());
    nonce += QByteArray("\x02\x00\x00\x00\x00\x00\x00\x00", 8);
    // After the prefix and the blob come size, chunk count and index. A change to this text or its
    // order makes chunks sealed by existing builds impossible to open.
    const QByteArray associated = "velmor-attachment-v1:" + blob.toLatin1() + "/65541/3/2";
    const QByteArray key = QByteArray::fromBase64(manifest.value("key").toString().toLatin1());

    QByteArray opened(plain.size(), Qt::Uninitialized);
    unsigned long long openedLength = 0;
    const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char *>(opened.data()), &openedLength, nullptr,
        reinterpret_cast<const unsigned char *>(sealed.constData()), quint64(sealed.size()),
        reinterpret_cast<const unsigned char *>(associated.constData()), quint64(associated.size()),
        reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(key.constData()));
    QCOMPARE(result, 0);
    QCOMPARE(opened, plain);
}

// Compares with the known digests of the empty input and of "abc". The result must be lower case,
// since validation refuses upper-case digests.
void AttachmentManifestTest::sha256Hex()
{
    QCOMPARE(sha256HexBytes(QByteArray()),
             QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    QCOMPARE(sha256HexBytes("abc"),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

void AttachmentManifestTest::sealThroughput()
{
    const qint64 size = 4 * 1048576;
    const QJsonObject manifest = manifestFor(size, 262144);
    const QByteArray plain = randomBytes(size, 3);
    qint64 sealedBytes = 0;
    // The body may run many times, so the sum starts from zero on each pass. The time includes
    // copying each slice out of the plain text.
    QBENCHMARK {
        sealedBytes = 0;
        for (int i = 0; i < 16; ++i) {
            bool ok = false;
            sealedBytes += cryptAttachmentChunk(true, manifest, i, plain.mid(i * 262144, 262144), ok).size();
        }
    }
    // Sixteen chunks add sixteen tags of 16 bytes: 4194304 + 256. A chunk that failed to seal
    // would contribute nothing and leave the sum short.
    QCOMPARE(sealedBytes, size + 16 * 16);
}

// No widgets are used, so a QCoreApplication is enough and no display is needed. The moc output is
// included below because the class with Q_OBJECT is declared in this .cpp.
QTEST_GUILESS_MAIN(AttachmentManifestTest)
#include "tst_attachmentmanifest.moc"
