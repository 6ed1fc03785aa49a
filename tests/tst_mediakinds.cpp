/*
 * Checks how media is sorted into kinds such as "image", "gif", "video" or "file" from a MIME
 * type, a path, leading bytes or all of them together, and how attachments are judged visual or in
 * need of a relay. Slots ending in _data fill a table, and the slot of the same name runs once per
 * row, fetching the columns by name and comparing one or two results. The helpers at the top build
 * small buffers that hold a signature and little else, so no sample files are needed. Where the
 * answer depends on the installed MIME database, the expectation is computed from that same
 * database. Only the detection tests touch the disk, in a temporary directory they share.
 */
#include "transfers/mediakinds.h"

#include <QFile>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The length is passed explicitly because most signatures here contain zero bytes, and building
// from a plain C string would stop at the first one. It must match the number of bytes in the
// literal.
QByteArray bytes(const char *data, qsizetype length)
{
    return QByteArray(data, length);
}

// Fills up with zero bytes to the given total and returns a longer head unchanged. The four bytes
// of "DKIF", for example, become 64 bytes, so a row does not hinge on the data being very short.
QByteArray padded(QByteArray head, qsizetype total = 64)
{
    if (head.size() < total)
        head.append(QByteArray(total - head.size(), '\0'));
    return head;
}

// Builds the start of an ISO media file: a box size of 0x18 (24), the type "ftyp", the brand at
// bytes 8 to 11 and a version, then zeros up to 64 bytes. Exactly four characters of the brand are
// read, so shorter brands need trailing blanks, as in "jxl ". The literal is split before "ftyp"
// because f is a hex digit and would otherwise be taken into the \x18 escape.
QByteArray isoFile(const char brand[4])
{
    return padded(bytes("\x00\x00\x00\x18" "ftyp", 8) + QByteArray(brand, 4) + bytes("\x00\x00\x02\x00", 4));
}

// Puts the sync byte 0x47 at the start of each 188-byte packet and leaves everything else zero.
// The length decides how many sync bytes there are: 376 gives two, at 0 and 188, and 377 adds a
// third at 376.
QByteArray transportStream(qsizetype length)
{
    QByteArray data(length, '\0');
    for (qsizetype at = 0; at < length; at += 188)
        data[at] = 0x47;
    return data;
}

// Eight signature bytes, then the length (13) and type of the first chunk. No image data follows,
// so recognition can rest only on this head.
const QByteArray PngSignature = bytes("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);

// What the platform's MIME database makes of a name or of content, as a kind,
// so that fallback tests need not hard-code its type names.
QString databaseKind(const QMimeType &type)
{
    const QString name = type.name();
    // Has to come before the "image/" prefix test, which would also match and report a plain
    // image.
    if (name == QLatin1String("image/gif"))
        return QStringLiteral("gif");
    if (name.startsWith(QLatin1String("image/")))
        return QStringLiteral("image");
    if (name.startsWith(QLatin1String("video/")))
        return QStringLiteral("video");
    // An empty result means neither image nor video; the fallback tests skip such a probe.
    return {};
}

} // namespace

class MediaKindsTest : public QObject
{
    Q_OBJECT

private slots:
    void forMime_data();
    void forMime();
    void forPath_data();
    void forPath();
    void everyListedSuffix();
    void pathFallsBackToMimeDatabase();
    void forBytes_data();
    void forBytes();
    void bytesFallBackToMimeDatabase();
    void detect_data();
    void detect();
    void detectUnopenablePath();
    void visualKind_data();
    void visualKind();
    void relay_data();
    void relay();

private:
    // Shared by detect and detectUnopenablePath, and deleted with its contents when the test
    // object goes.
    QTemporaryDir m_dir;
};

void MediaKindsTest::forMime_data()
{
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("kind");
    QTest::newRow("gif") << "image/gif" << "gif";
    // Case, surrounding blanks and anything after the semicolon must not matter.
    QTest::newRow("gif shouted, padded, with parameter") << "  IMAGE/GIF ; charset=x" << "gif";
    QTest::newRow("png") << "image/png" << "image";
    QTest::newRow("svg") << "image/svg+xml" << "image";
    QTest::newRow("video mixed case") << "Video/MP4" << "video";
    // Container types outside "video/" that still count as video. They are matched whole, as the
    // "application/mp4x" row at the end shows.
    QTest::newRow("application/mp4") << "application/mp4" << "video";
    QTest::newRow("mxf") << "application/mxf" << "video";
    QTest::newRow("realmedia") << "application/vnd.rn-realmedia" << "video";
    // An unknown type gives an empty string here; the "file" answer comes only from
    // detectMediaKind.
    QTest::newRow("audio") << "audio/ogg" << "";
    QTest::newRow("octet stream") << "application/octet-stream" << "";
    QTest::newRow("empty") << "" << "";
    // Begins with "image" but not with "image/", so a prefix test that forgot the slash would fail
    // here.
    QTest::newRow("no slash after image") << "imagery/png" << "";
    QTest::newRow("only the part before the parameters counts") << "text/plain; image/png" << "";
    QTest::newRow("application/mp4 with suffix") << "application/mp4x" << "";
}

void MediaKindsTest::forMime()
{
    QFETCH(QString, mime);
    QFETCH(QString, kind);
    QCOMPARE(mediaKindForMime(mime), kind);
}

void MediaKindsTest::forPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("gif upper case") << "ANIM.GIF" << "gif";
    QTest::newRow("jpeg in a directory") << "/home/me/Pictures/shot.JPEG" << "image";
    // The suffix must be found whichever separator the path uses, since names can come from
    // another system.
    QTest::newRow("windows path") << "C:\\Users\\me\\clip.m2ts" << "video";
    QTest::newRow("raw camera file") << "IMG_0001.cr3" << "image";
    QTest::newRow("numeric suffix") << "stream.265" << "video";
    QTest::newRow("last suffix counts") << "photo.png.txt" << "";
    QTest::newRow("last of several suffixes") << "scan.2024.bpg" << "image";
    QTest::newRow("document") << "notes.pdf" << "";
    QTest::newRow("no suffix") << "README" << "";
    // Everything after the last dot is the suffix, even when nothing stands before it.
    QTest::newRow("dot file") << ".png" << "image";
    // The dot belongs to a directory, so the file itself, "readme", has no suffix.
    QTest::newRow("directory suffix ignored") << "/tmp/photos.png/readme" << "";
}

void MediaKindsTest::forPath()
{
    QFETCH(QString, path);
    QFETCH(QString, kind);
    QCOMPARE(mediaKindForPath(path), kind);
}

// Holds its own copy of both suffix lists and tries each entry in lower and upper case. A suffix
// added to the classifier does not show up here until it is added to a list and the count below is
// raised. "gif" is in neither list because it has a kind of its own.
void MediaKindsTest::everyListedSuffix()
{
    const QStringList images = QStringLiteral(
        "png apng jpg jpeg jpe jfif webp bmp dib tif tiff svg svgz avif avifs heic heif hif jxl jp2 "
        "j2k jpf jpx ico cur icns tga qoi pnm pbm pgm ppm pam exr hdr psd xcf ora dds ktx ktx2 arw "
        "cr2 cr3 dng nef orf raf rw2 xpm xbm pct pcx bpg").split(u' ');
    const QStringList videos = QStringLiteral(
        "mp4 m4v mov qt webm mkv avi wmv asf flv f4v mpeg mpg mpe m2v m1v ts mts m2ts 3gp 3g2 ogv "
        "vob mxf rm rmvb y4m h264 264 h265 265 hevc ivf").split(u' ');
    // The counts guard the lists themselves. If a blank were lost where two string pieces join,
    // "jp2" and "j2k" would merge into one entry and the size would drop to 53.
    QCOMPARE(images.size(), 54);
    QCOMPARE(videos.size(), 33);
    for (const QString &suffix : images) {
        QCOMPARE(mediaKindForPath("a." + suffix), QStringLiteral("image"));
        QCOMPARE(mediaKindForPath("a." + suffix.toUpper()), QStringLiteral("image"));
    }
    for (const QString &suffix : videos) {
        QCOMPARE(mediaKindForPath("a." + suffix), QStringLiteral("video"));
        QCOMPARE(mediaKindForPath("a." + suffix.toUpper()), QStringLiteral("video"));
    }
}

void MediaKindsTest::pathFallsBackToMimeDatabase()
{
    // Suffixes outside both lists that the database may know as image or video.
    QMimeDatabase database;
    int checked = 0;
    for (const QString name : {"a.djvu", "a.fli", "a.mng", "a.wbmp", "a.ras", "a.dv", "a.jng", "a.ogm"}) {
        // Matches by extension only, so none of these files has to exist.
        const QString expected = databaseKind(database.mimeTypeForFile(name, QMimeDatabase::MatchExtension));
        if (expected.isEmpty())
            continue;
        QCOMPARE(mediaKindForPath(name), expected);
        ++checked;
    }
    // Without a single comparison the test would pass while proving nothing, so it reports a skip
    // instead.
    if (checked == 0)
        QSKIP("The MIME database knows none of the probe suffixes as image or video");
}

void MediaKindsTest::forBytes_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("kind");

    QTest::newRow("gif87a") << padded("GIF87a") << "gif";
    QTest::newRow("gif89a") << padded("GIF89a") << "gif";
    QTest::newRow("gif89a bare") << QByteArray("GIF89a") << "gif";

    QTest::newRow("iso heic") << isoFile("heic") << "image";
    QTest::newRow("iso avif") << isoFile("avif") << "image";
    QTest::newRow("iso mif1") << isoFile("mif1") << "image";
    // The blank is part of the brand. The "jp2x" row below shows that the first three letters
    // alone are not enough: it falls through to video.
    QTest::newRow("iso jxl with blank") << isoFile("jxl ") << "image";
    QTest::newRow("iso jp2 with blank") << isoFile("jp2 ") << "image";
    QTest::newRow("iso jp2 without blank") << isoFile("jp2x") << "video";
    QTest::newRow("iso isom") << isoFile("isom") << "video";
    // A brand that is not a known picture counts as video, even this audio-only one.
    QTest::newRow("iso audio-only M4A") << isoFile("M4A ") << "video";
    QTest::newRow("iso quicktime") << isoFile("qt  ") << "video";
    // The shortest useful input: four bytes of size, four of "ftyp" and four of brand, with
    // nothing after them.
    QTest::newRow("iso exactly 12 bytes") << bytes("\x00\x00\x00\x0c" "ftypheic", 12) << "image";

    QTest::newRow("riff webp 12 bytes") << QByteArray("RIFF\x10\x00\x00\x00WEBP", 12) << "image";
    // RIFF names its content in bytes 8 to 11, so at 11 bytes the last letter is missing and no
    // kind can be given.
    QTest::newRow("riff webp cut to 11 bytes") << QByteArray("RIFF\x10\x00\x00\x00WEB", 11) << "";
    QTest::newRow("riff avi") << padded(QByteArray("RIFF\x10\x00\x00\x00" "AVI LIST", 16)) << "video";
    // Shares the RIFF head with WebP and AVI, so this row fails if the classifier looks at the
    // first four bytes alone.
    QByteArray wave = padded(QByteArray("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24));
    QTest::newRow("riff wave is not visual") << wave << "";

    // An Ogg page header with a single segment takes 28 bytes, so the codec's name packet starts
    // right there. The Vorbis buffer below has the same layout and differs only in that packet,
    // which makes the codec name decide, not the container.
    QByteArray theora = padded(QByteArray("OggS\x00\x02", 6), 28) + QByteArray("\x80theora") + QByteArray(40, '\0');
    QTest::newRow("ogg theora") << theora << "video";
    QByteArray vorbis = padded(QByteArray("OggS\x00\x02", 6), 28) + QByteArray("\x01vorbis") + QByteArray(40, '\0');
    QTest::newRow("ogg vorbis") << vorbis << "";

    QTest::newRow("y4m") << QByteArray("YUV4MPEG2 W320 H240 F30:1\n") << "video";
    QTest::newRow("flv") << padded("FLV\x01\x05") << "video";
    QTest::newRow("ivf") << padded("DKIF") << "video";
    QTest::newRow("realmedia") << padded(".RMF") << "video";
    QTest::newRow("asf") << padded(bytes("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16)) << "video";
    QTest::newRow("matroska") << padded(bytes("\x1A\x45\xDF\xA3", 4)) << "video";
    QTest::newRow("mpeg program stream") << padded(bytes("\x00\x00\x01\xBA", 4)) << "video";
    // 377 bytes is the shortest length with three sync bytes, at 0, 188 and 376. One byte less
    // leaves two, which is not enough to call it a transport stream.
    QTest::newRow("transport stream 377 bytes") << transportStream(377) << "video";
    QTest::newRow("transport stream 376 bytes") << transportStream(376) << "";
    QByteArray brokenStream = transportStream(377);
    // Spoils the middle sync byte only; the first and third are still in place.
    brokenStream[188] = 0x48;
    QTest::newRow("transport stream gap") << brokenStream << "";

    QTest::newRow("qoi") << padded("qoif") << "image";
    QTest::newRow("psd") << padded("8BPS\x00\x01") << "image";
    QTest::newRow("dds") << padded("DDS |") << "image";
    QTest::newRow("jxl codestream") << padded(bytes("\xFF\x0A", 2)) << "image";
    QTest::newRow("jxl container") << padded(bytes("\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A", 12)) << "image";
    QTest::newRow("png") << padded(PngSignature) << "image";
    QTest::newRow("jpeg") << padded(bytes("\xFF\xD8\xFF\xE0", 4)) << "image";

    // Leading blanks, an XML declaration and comments may stand before the tag, and a line break
    // can follow its name as well as a space.
    QTest::newRow("svg after blanks")
        << QByteArray("  \n\t<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"></svg>\n") << "image";
    QTest::newRow("svg after xml declaration")
        << QByteArray("<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<svg\nviewBox=\"0 0 1 1\"/>") << "image";
    QTest::newRow("svg self-closing") << QByteArray("<svg/>") << "image";
    QTest::newRow("svg with namespace prefix") << QByteArray("<x:svg xmlns:x=\"http://www.w3.org/2000/svg\"></x:svg>") << "image";
    // Tags placed past the first few hundred bytes, where content sniffing of
    // the MIME database no longer looks, so only the classifier decides.
    const QByteArray prologue = "<note>" + QByteArray(400, 'x') + "</note>\n";
    QTest::newRow("svg deep in the text") << prologue + "<svg width=\"1\"/>" << "image";
    QTest::newRow("svg with prefix deep in the text") << prologue + "<a.b-c_d:svg\twidth=\"1\">" << "image";
    // XML names are case-sensitive, so capitals do not make an SVG element.
    QTest::newRow("svg in capitals") << prologue + "<SVG WIDTH=\"4\"></SVG>" << "";
    // The element name must end right after "svg"; the accepted rows follow it with a blank, tab,
    // line break or slash.
    QTest::newRow("svg-like element name") << prologue + "<svgfont></svgfont>" << "";
    QTest::newRow("svg without end of tag") << prologue + "<svg" << "";
    // The tag is complete here, but the data starts with a word and not with "<", so it is prose
    // that mentions SVG.
    QTest::newRow("svg in text not starting with a tag")
        << "see " + QByteArray(400, 'x') + " <svg width=\"1\"> here" << "";
    // Bytes above 0x7F must not make the data count as binary.
    QTest::newRow("svg in utf-8 text") << "<note>\xE5\x9B\xBE" + prologue + "<svg width=\"1\"/>" << "image";

    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("plain text") << QByteArray("hello, this is a plain note\n") << "";
    QTest::newRow("pdf") << QByteArray("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") << "";
}

void MediaKindsTest::forBytes()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, kind);
    QCOMPARE(mediaKindForBytes(data), kind);
}

void MediaKindsTest::bytesFallBackToMimeDatabase()
{
    // BMP and TIFF carry no signature of their own in the classifier; only the
    // database can recognise them.
    QMimeDatabase database;
    // The size field 0x46 is 70 in little-endian order, and the buffer is padded to exactly that
    // length, so the header agrees with the data. Pixel data is said to start at 0x36, or 54.
    QByteArray bmp = QByteArray("BM") + QByteArray("\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00", 16);
    bmp = padded(bmp, 70);
    QByteArray tiff = padded(QByteArray("II*\x00\x08\x00\x00\x00", 8), 64);
    int checked = 0;
    for (const QByteArray &data : {bmp, tiff}) {
        const QString expected = databaseKind(database.mimeTypeForData(data));
        if (expected.isEmpty())
            continue;
        // The comparison is with whatever the installed database says, so a system with other
        // definitions does not break the test.
        QCOMPARE(mediaKindForBytes(data), expected);
        ++checked;
    }
    if (checked == 0)
        QSKIP("The MIME database recognises neither probe by content");
}

// "fileName" is the name on disk and ends up in the path, "name" is the name given separately, and
// "declared" is the kind the caller claims. The rows fix the order of trust: content first, then
// the name, then the path. The declared kind is kept when none of these tells, and "file" is the
// last resort.
void MediaKindsTest::detect_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("declared");
    QTest::addColumn<QString>("kind");

    const QByteArray text("just a few words of text\n");
    const QByteArray png = padded(PngSignature, 200);
    // Starts as ordinary text so that nothing but the footer can identify it. The footer takes the
    // last 26 bytes: 8 zeros, 17 characters and a closing zero.
    QByteArray tga = QByteArray("plain leading text, no header at all\n");
    tga += QByteArray(8, '\0') + "TRUEVISION-XFILE." + QByteArray(1, '\0');
    // Two more bytes push the footer away from the end of the file, where it no longer counts, and
    // the result drops to "file".
    QByteArray tgaShifted = tga + "xx";

    QTest::newRow("content beats name and declared") << png << "notes.txt" << "notes.txt" << "file" << "image";
    QTest::newRow("name used when content unknown") << text << "upload.bin" << "photo.png" << "file" << "image";
    QTest::newRow("path used when name unknown") << text << "clip.mp4" << "notes.txt" << "" << "video";
    QTest::newRow("name beats path") << text << "clip.mp4" << "anim.gif" << "" << "gif";
    QTest::newRow("tga footer") << tga << "data.bin" << "data.bin" << "" << "image";
    QTest::newRow("tga footer not at the end") << tgaShifted << "data.bin" << "data.bin" << "" << "file";
    // A WAVE file gives no visual kind by content or by name, so the declared "voice" survives.
    QTest::newRow("declared voice kept for wav")
        << padded(QByteArray("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24), 200)
        << "clip.wav" << "clip.wav" << "voice" << "voice";
    QTest::newRow("declared avatar kept") << text << "a.bin" << "a.bin" << "avatar" << "avatar";
    QTest::newRow("declared thumbnail kept") << text << "a.bin" << "" << "thumbnail" << "thumbnail";
    // Only known kinds are taken over from the caller, and in exact lower case, as the next row
    // shows.
    QTest::newRow("unknown declared kind") << text << "a.bin" << "a.bin" << "document" << "file";
    QTest::newRow("declared kind is case-sensitive") << text << "a.bin" << "a.bin" << "Image" << "file";
    QTest::newRow("empty file") << QByteArray() << "empty.bin" << "empty.bin" << "" << "file";

    // The signature must lie within the first 64 KiB to count.
    QByteArray lateTheora = padded(QByteArray("OggS\x00\x02", 6), 65536) + "theora" + QByteArray(64, '\0');
    QTest::newRow("theora beyond the probe") << lateTheora << "rec.bin" << "rec.bin" << "voice" << "voice";
    QByteArray earlyTheora = padded(QByteArray("OggS\x00\x02", 6), 65530) + "theora" + QByteArray(64, '\0');
    QTest::newRow("theora inside the probe") << earlyTheora << "rec.bin" << "rec.bin" << "voice" << "video";
}

void MediaKindsTest::detect()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fileName);
    QFETCH(QString, name);
    QFETCH(QString, declared);
    QFETCH(QString, kind);

    QVERIFY(m_dir.isValid());
    // The row's tag goes in front, so rows that share a file name do not overwrite each other, and
    // the original suffix stays last: "tga footer" with "data.bin" becomes "tga_footer-data.bin".
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_') + "-" + fileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    // Closing flushes the buffered bytes; detectMediaKind opens the file anew by its path and
    // could otherwise find it empty.
    file.close();

    QCOMPARE(detectMediaKind(path, name, declared), kind);
}

void MediaKindsTest::detectUnopenablePath()
{
    // The parent directory is never created, so the file cannot be opened and only names and the
    // declared kind are left. The checks below take those away one by one: first the name decides,
    // then the path's own suffix, then the declared kind, and with nothing at all the answer is
    // "file".
    const QString missing = m_dir.filePath("does-not-exist/shot.jpeg");
    QCOMPARE(detectMediaKind(missing, "movie.mkv", "file"), QStringLiteral("video"));
    QCOMPARE(detectMediaKind(missing, QString(), "file"), QStringLiteral("image"));
    QCOMPARE(detectMediaKind(m_dir.filePath("gone.bin"), "gone.bin", "voice"), QStringLiteral("voice"));
    QCOMPARE(detectMediaKind(QString(), QString(), QString()), QStringLiteral("file"));
    // A directory is not read as content; its name still counts.
    QCOMPARE(detectMediaKind(m_dir.path(), "album.webp", QString()), QStringLiteral("image"));
}

// Thumbnails and avatars count as visual although no content check yields these kinds. The second
// list covers other kinds, wrong case and a stray blank, since the match is exact.
void MediaKindsTest::visualKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("visual");
    for (const char *kind : {"image", "gif", "video", "thumbnail", "avatar"})
        QTest::newRow(kind) << QString::fromLatin1(kind) << true;
    for (const char *kind : {"voice", "file", "", "Image", "VIDEO", " image"})
        QTest::newRow(qPrintable(QStringLiteral("not '%1'").arg(kind))) << QString::fromLatin1(kind) << false;
}

void MediaKindsTest::visualKind()
{
    QFETCH(QString, kind);
    QFETCH(bool, visual);
    QCOMPARE(isVisualMediaKind(kind), visual);
}

void MediaKindsTest::relay_data()
{
    QTest::addColumn<QJsonObject>("attachment");
    QTest::addColumn<bool>("visual");
    QTest::addColumn<bool>("relay");

    // The base for most rows: not visual, not relay-only and exactly at the size limit, so a
    // single changed field is enough to tip the result.
    const QJsonObject document{{"kind", "file"}, {"name", "minutes.pdf"}, {"mime", "application/pdf"},
                               {"size", 5000000}, {"relayOnly", false}, {"key", "k"}};
    // Works on a copy, so rows do not affect one another; a key that is already there is replaced,
    // a new one is added.
    auto with = [&document](const char *key, const QJsonValue &value) {
        QJsonObject attachment = document;
        attachment[key] = value;
        return attachment;
    };

    QTest::newRow("document at the size limit") << document << false << false;
    // The limit itself still passes without a relay; 5000001 is the first size that needs one.
    QTest::newRow("document above the size limit") << with("size", 5000001) << false << true;
    QTest::newRow("size absent") << QJsonObject{{"kind", "file"}, {"name", "a.pdf"}} << false << false;
    // A number written as text is not converted, so it does not count as a large size. The text
    // "true" for relayOnly is ignored in the same way.
    QTest::newRow("size as text") << with("size", "9000000") << false << false;
    QTest::newRow("relay only") << with("relayOnly", true) << false << true;
    QTest::newRow("relay only as text") << with("relayOnly", "true") << false << false;
    QTest::newRow("kind image") << with("kind", "image") << true << true;
    QTest::newRow("kind avatar") << with("kind", "avatar") << true << true;
    QTest::newRow("kind capital Image") << with("kind", "Image") << false << false;
    QTest::newRow("kind voice") << with("kind", "voice") << false << false;
    // Any non-empty thumbnail makes the attachment visual, whatever its kind, name and MIME type
    // say.
    QTest::newRow("thumbnail present") << with("thumbnail", "AAAA") << true << true;
    QTest::newRow("thumbnail empty") << with("thumbnail", "") << false << false;
    QTest::newRow("video mime") << with("mime", "video/mp4") << true << true;
    QTest::newRow("gif mime with parameter") << with("mime", "IMAGE/GIF; x=y") << true << true;
    // The kind "file" and the PDF MIME type stay as they are; the name alone is enough.
    QTest::newRow("video name") << with("name", "holiday.webm") << true << true;
    QTest::newRow("public form of a picture")
        << QJsonObject{{"blob", "0123456789abcdef0123456789abcdef"}, {"name", "x.bin"}, {"kind", "image"}, {"size", 10}}
        << true << true;
}

// Checks both answers for the same attachment. In these rows whatever is visual also needs the
// relay, while a large or relay-only document needs it without being visual.
void MediaKindsTest::relay()
{
    QFETCH(QJsonObject, attachment);
    QFETCH(bool, visual);
    QFETCH(bool, relay);
    QCOMPARE(isVisualAttachment(attachment), visual);
    QCOMPARE(needsRelay(attachment), relay);
}

// Nothing here creates a window, so a core application is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(MediaKindsTest)
#include "tst_mediakinds.moc"
