/*
 * Decides whether content is an image, a GIF or a video, and from that whether an attachment has
 * to travel through the relay. There are three sources of evidence: a MIME type, a file name and
 * the leading bytes; the name and byte checks fall back on Qt's MIME database and pass its answer
 * through the MIME check. detectMediaKind ranks these sources to settle one kind for a local file.
 * isVisualAttachment instead accepts a single hint from the manifest as enough, and needsRelay
 * adds the explicit flag and the size limit. The functions keep no state apart from constant
 * tables built on first use.
 */
#include "transfers/mediakinds.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

// Only this much of a file is examined, so a marker further in, such as a late svg root element,
// is not seen.
constexpr qint64 ContentProbeBytes = 65536;
// Must agree with the limits used when staging and receiving; a size of exactly 5000000 does not
// need the relay.
constexpr qint64 RelaySizeLimit = 5000000;

QString kindImage() { return QStringLiteral("image"); }
QString kindGif() { return QStringLiteral("gif"); }
QString kindVideo() { return QStringLiteral("video"); }

// Lower-case suffixes without the dot; the caller lower-cases before looking up. "gif" is absent
// because it is a kind of its own and is tested first.
const QSet<QString> &imageSuffixes()
{
    static const QSet<QString> suffixes = {
        QStringLiteral("png"),  QStringLiteral("apng"), QStringLiteral("jpg"),  QStringLiteral("jpeg"),
        QStringLiteral("jpe"),  QStringLiteral("jfif"), QStringLiteral("webp"), QStringLiteral("bmp"),
        QStringLiteral("dib"),  QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("svg"),
        QStringLiteral("svgz"), QStringLiteral("avif"), QStringLiteral("avifs"), QStringLiteral("heic"),
        QStringLiteral("heif"), QStringLiteral("hif"),  QStringLiteral("jxl"),  QStringLiteral("jp2"),
        QStringLiteral("j2k"),  QStringLiteral("jpf"),  QStringLiteral("jpx"),  QStringLiteral("ico"),
        QStringLiteral("cur"),  QStringLiteral("icns"), QStringLiteral("tga"),  QStringLiteral("qoi"),
        QStringLiteral("pnm"),  QStringLiteral("pbm"),  QStringLiteral("pgm"),  QStringLiteral("ppm"),
        QStringLiteral("pam"),  QStringLiteral("exr"),  QStringLiteral("hdr"),  QStringLiteral("psd"),
        QStringLiteral("xcf"),  QStringLiteral("ora"),  QStringLiteral("dds"),  QStringLiteral("ktx"),
        QStringLiteral("ktx2"), QStringLiteral("arw"),  QStringLiteral("cr2"),  QStringLiteral("cr3"),
        QStringLiteral("dng"),  QStringLiteral("nef"),  QStringLiteral("orf"),  QStringLiteral("raf"),
        QStringLiteral("rw2"),  QStringLiteral("xpm"),  QStringLiteral("xbm"),  QStringLiteral("pct"),
        QStringLiteral("pcx"),  QStringLiteral("bpg"),
    };
    return suffixes;
}

const QSet<QString> &videoSuffixes()
{
    static const QSet<QString> suffixes = {
        QStringLiteral("mp4"),  QStringLiteral("m4v"),  QStringLiteral("mov"),  QStringLiteral("qt"),
        QStringLiteral("webm"), QStringLiteral("mkv"),  QStringLiteral("avi"),  QStringLiteral("wmv"),
        QStringLiteral("asf"),  QStringLiteral("flv"),  QStringLiteral("f4v"),  QStringLiteral("mpeg"),
        QStringLiteral("mpg"),  QStringLiteral("mpe"),  QStringLiteral("m2v"),  QStringLiteral("m1v"),
        QStringLiteral("ts"),   QStringLiteral("mts"),  QStringLiteral("m2ts"), QStringLiteral("3gp"),
        QStringLiteral("3g2"),  QStringLiteral("ogv"),  QStringLiteral("vob"),  QStringLiteral("mxf"),
        QStringLiteral("rm"),   QStringLiteral("rmvb"), QStringLiteral("y4m"),  QStringLiteral("h264"),
        QStringLiteral("264"),  QStringLiteral("h265"), QStringLiteral("265"),  QStringLiteral("hevc"),
        QStringLiteral("ivf"),
    };
    return suffixes;
}

// ISO base media major brands that carry still images rather than video.
const QSet<QByteArray> &imageBrands()
{
    // Brands are exactly four bytes, so shorter ones keep their trailing space. "hevc" here is an
    // image brand, although the same word is a video suffix above.
    static const QSet<QByteArray> brands = {
        QByteArrayLiteral("avif"), QByteArrayLiteral("avis"), QByteArrayLiteral("heic"),
        QByteArrayLiteral("heix"), QByteArrayLiteral("hevc"), QByteArrayLiteral("hevx"),
        QByteArrayLiteral("mif1"), QByteArrayLiteral("msf1"), QByteArrayLiteral("heif"),
        QByteArrayLiteral("jxl "), QByteArrayLiteral("jp2 "),
    };
    return brands;
}

bool startsWith(const QByteArray &data, const char *signature, qsizetype length)
{
    return data.size() >= length && std::equal(signature, signature + length, data.constData());
}

// Takes the length from the array type, less the closing NUL. Several signatures contain zero
// bytes, and one starts with them; a length found by searching for the first NUL would cut them
// short or make them match everything.
template <qsizetype N>
bool startsWith(const QByteArray &data, const char (&signature)[N])
{
    return startsWith(data, signature, N - 1);
}

} // namespace

QString mediaKindForMime(const QString &mime)
{
    // Parameters are cut off and case is ignored: "Image/PNG; q=1" becomes "image/png". GIF has to
    // be tested before the general image prefix, which would swallow it.
    const QString type = mime.section(u';', 0, 0).trimmed().toLower();
    if (type == QLatin1String("image/gif"))
        return kindGif();
    if (type.startsWith(QLatin1String("image/")))
        return kindImage();
    // These application types hold video although their prefix does not say so.
    if (type.startsWith(QLatin1String("video/")) || type == QLatin1String("application/mxf")
        || type == QLatin1String("application/vnd.rn-realmedia")
        || type == QLatin1String("application/mp4"))
        return kindVideo();
    return {};
}

QString mediaKindForPath(const QString &path)
{
    if (path.isEmpty())
        return {};
    // Only the part after the last dot counts: "trip.mp4.GIF" gives "gif".
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("gif"))
        return kindGif();
    if (imageSuffixes().contains(suffix))
        return kindImage();
    if (videoSuffixes().contains(suffix))
        return kindVideo();
    // Name only: the file need not exist and its content is never read here.
    return mediaKindForMime(QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name());
}

// Tests run from exact signatures to looser guesses, and the first match wins. Empty or
// unrecognised data yields an empty string unless the MIME database names an image or video type.
QString mediaKindForBytes(const QByteArray &data)
{
    if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a"))
        return kindGif();

    // The brand and form are read from bytes 8 to 11, hence the minimum of 12. A file with "ftyp"
    // and a brand outside the image set, such as "isom", counts as video.
    if (data.size() >= 12) {
        if (data.mid(4, 4) == "ftyp")
            return imageBrands().contains(data.mid(8, 4)) ? kindImage() : kindVideo();
        // RIFF is only a container: a form other than the two below, such as "WAVE", is not
        // decided here and goes on to the later tests.
        if (startsWith(data, "RIFF")) {
            const QByteArray form = data.mid(8, 4);
            if (form == "WEBP")
                return kindImage();
            if (form == "AVI ")
                return kindVideo();
        }
    }

    // Ogg also carries plain audio, so the codec name must appear somewhere in the data given.
    if (startsWith(data, "OggS") && data.contains("theora"))
        return kindVideo();
    if (startsWith(data, "YUV4MPEG2") || startsWith(data, "FLV") || startsWith(data, "DKIF")
        || startsWith(data, ".RMF"))
        return kindVideo();

    static const char asfHeader[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
    if (startsWith(data, asfHeader))
        return kindVideo();
    if (startsWith(data, "\x1A\x45\xDF\xA3"))
        return kindVideo();
    if (startsWith(data, "\x00\x00\x01\xBA"))
        return kindVideo();
    // One matching byte proves little, since 0x47 is also the letter G; the same byte has to recur
    // at 188 and 376. The size test guarantees that index 376 exists.
    if (data.size() > 376 && data.at(0) == 0x47 && data.at(188) == 0x47 && data.at(376) == 0x47)
        return kindVideo();

    if (startsWith(data, "qoif") || startsWith(data, "8BPS") || startsWith(data, "DDS ")
        || startsWith(data, "\xFF\x0A") || startsWith(data, "\x00\x00\x00\x0C\x4A\x58\x4C\x20")
        || startsWith(data, "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A") || startsWith(data, "\xFF\xD8\xFF"))
        return kindImage();

    // Leading whitespace is allowed, and the root may follow an XML declaration or comments, as
    // the pattern is searched for in all the data. "<svg>" and "<x:svg width" match, "<svgfoo>"
    // does not.
    const QByteArray trimmed = data.trimmed();
    if (!trimmed.isEmpty() && trimmed.at(0) == '<') {
        static const QRegularExpression svgRoot(QStringLiteral("<(?:[A-Za-z_][\\w.-]*:)?svg(?:\\s|/?>)"));
        if (svgRoot.match(QString::fromUtf8(data)).hasMatch())
            return kindImage();
    }

    return mediaKindForMime(QMimeDatabase().mimeTypeForData(data).name());
}

// Content beats naming: a JPEG called notes.txt is an image. If the file cannot be opened, the
// decision rests on the names and the declared kind.
MediaKind detectMediaKind(const QString &path, const QString &name, const QString &declared)
{
    QFile file(path);
    if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
        const QString byContent = mediaKindForBytes(file.read(ContentProbeBytes));
        if (!byContent.isEmpty())
            return byContent;
        // TGA has no leading signature; its footer ends in "TRUEVISION-XFILE." and a NUL.
        const qint64 size = file.size();
        // The footer text takes 17 bytes plus the NUL, so reading starts 18 from the end; a file
        // of 18 bytes is read from offset 0.
        if (size > 17 && file.seek(size - 18) && file.read(17) == "TRUEVISION-XFILE.")
            return kindImage();
    }

    // The shown name can differ from the real file name, so both are tried.
    QString kind = mediaKindForPath(name);
    if (kind.isEmpty())
        kind = mediaKindForPath(path);
    if (!kind.isEmpty())
        return kind;

    // A declared kind counts only once content and names gave nothing visual, which is how "voice"
    // gets through. An unknown word becomes "file".
    static const QSet<QString> known = {
        QStringLiteral("image"),     QStringLiteral("gif"),    QStringLiteral("video"),
        QStringLiteral("thumbnail"), QStringLiteral("avatar"), QStringLiteral("voice"),
    };
    if (known.contains(declared))
        return declared;
    return QStringLiteral("file");
}

bool isVisualMediaKind(const QString &kind)
{
    return kind == QLatin1String("image") || kind == QLatin1String("gif")
           || kind == QLatin1String("video") || kind == QLatin1String("thumbnail")
           || kind == QLatin1String("avatar");
}

// One visual hint is enough, so an attachment declared "file" but named photo.png is still visual.
// Evidence that carries no kind is judged by its other fields.
bool isVisualAttachment(const QJsonObject &attachment)
{
    if (isVisualMediaKind(attachment.value(QLatin1String("kind")).toString()))
        return true;
    if (!attachment.value(QLatin1String("thumbnail")).toString().isEmpty())
        return true;
    if (!mediaKindForMime(attachment.value(QLatin1String("mime")).toString()).isEmpty())
        return true;
    return !mediaKindForPath(attachment.value(QLatin1String("name")).toString()).isEmpty();
}

// The flag can only add the requirement: when relayOnly is false or missing, the kind, thumbnail,
// MIME type, name and size are still examined.
bool needsRelay(const QJsonObject &attachment)
{
    if (attachment.value(QLatin1String("relayOnly")).toBool())
        return true;
    if (isVisualAttachment(attachment))
        return true;
    return attachment.value(QLatin1String("size")).toInteger(0) > RelaySizeLimit;
}
