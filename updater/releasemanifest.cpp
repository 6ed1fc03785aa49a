/*
 * Decides whether a signed release manifest may be used by this build. The signature over the raw
 * manifest bytes is checked first, and the fields are read only after that. The envelope's two
 * Base64 members come from decodeBase64Field and the key from readReleaseKey, and they meet in
 * signatureVerifies. The parsed manifest then has to pass the field patterns and the comparison
 * with this platform, architecture and system version. Each refusal returns its own text at once,
 * and the caller's manifest is assigned only after the last check.
 */
#include "updater/releasemanifest.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QObject>
#include <QRegularExpression>
#include <QSysInfo>

#include <sodium.h>

#include <cmath>
#include <limits>

namespace {

// Compiled once per process; static locals are initialised thread-safely.
const QRegularExpression& digestPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern;
}

// The name holds no slash and no dot before the suffix, so resolving it against the manifest's URL
// or directory stays in that directory.
const QRegularExpression& packageNamePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,120}\\.vlu$"));
    return pattern;
}

// Anchored at both ends: "6.1" passes, while "6.1-rc" and "1.2.3.4.5" do not.
const QRegularExpression& minOsPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(\\.[0-9]+){0,3}$"));
    return pattern;
}

bool matches(const QRegularExpression& pattern, const QJsonValue& value)
{
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

// A JSON number without a fractional part; numbers in strings do not count.
bool integerValue(const QJsonValue& value, double& result)
{
    if (!value.isDouble())
        return false;
    // JSON numbers arrive as doubles, so 3.0 counts as an integer and 3.5 does not. Infinity
    // equals its own floor, hence the separate finiteness test.
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number)
        return false;
    result = number;
    return true;
}

bool integerEquals(const QJsonValue& value, double expected)
{
    double number = 0;
    return integerValue(value, number) && number == expected;
}

// The key file as 32 bytes, or empty when it is not 64 hex characters (white space around it aside).
QByteArray readReleaseKey(QFile& file)
{
    // fromHex skips characters that are not hex digits, so the pattern has to reject them first.
    // It accepts any even number of digits; signatureVerifies settles the length.
    const QByteArray text = file.read(100).trimmed();
    static const QRegularExpression hex(QStringLiteral("^(?:[0-9a-fA-F]{2})*$"));
    if (!hex.match(QString::fromLatin1(text)).hasMatch())
        return {};
    return QByteArray::fromHex(text);
}

bool signatureVerifies(const QByteArray& message, const QByteArray& signature, const QByteArray& key)
{
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure. The verify call takes no length for key or signature and reads a fixed number of
    // bytes from each, so arrays of another size must be turned away before it.
    if (sodium_init() < 0 || key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(key.constData())) == 0;
}

// Numeric comparison of two decimal segments of any length.
int compareSegments(QByteArray left, QByteArray right)
{
    // With leading zeros gone, more digits mean a larger number, and equal lengths compare as
    // text: "010" against "9" becomes "10" against "9" and gives 1. Nothing is converted to an
    // integer, so a long segment cannot overflow. The last digit stays, which keeps "000" equal to
    // "0".
    while (left.size() > 1 && left.startsWith('0'))
        left.remove(0, 1);
    while (right.size() > 1 && right.startsWith('0'))
        right.remove(0, 1);
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    return left < right ? -1 : (right < left ? 1 : 0);
}

} // namespace

QString buildPlatform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QString buildArchitecture()
{
    // The architecture the program was compiled for, not the processor's: an x86_64 build running
    // under emulation still matches x86_64 releases.
    return QSysInfo::buildCpuArchitecture();
}

QString mainExecutableName()
{
    const QString platform = buildPlatform();
    if (platform == QLatin1String("windows"))
        return QStringLiteral("Velmor.exe");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("Velmor.app/Contents/MacOS/Velmor");
    return QStringLiteral("Velmor");
}

int manifestVersion(const QJsonObject& object)
{
    double number = 0;
    if (!integerValue(object.value(QLatin1String("version")), number))
        return 0;
    // Converting a double outside the range of int is undefined behaviour, so the limits are
    // tested before the cast: 3000000000 gives 0. A stored 0 looks the same as a missing version,
    // and verifyReleaseManifest refuses both by asking for a value above 0.
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

QByteArray decodeBase64Field(const QJsonObject& object, const QString& name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return {};
    // Without the abort option Qt skips characters outside the alphabet, and damaged text would
    // decode to other bytes instead of failing.
    auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                  QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    return *decoded;
}

QString operatingSystemVersion()
{
    // The kernel names its builds like "6.1.0-18-amd64"; versionSegments takes the numeric part.
    if (buildPlatform() == QLatin1String("linux"))
        return QSysInfo::kernelVersion();
    return QSysInfo::productVersion();
}

QList<QByteArray> versionSegments(const QString& text)
{
    // Anchored at the start only, unlike minOsPattern, so that a suffix may follow.
    static const QRegularExpression leading(QStringLiteral("^[0-9]+(\\.[0-9]+){0,3}"));
    const QRegularExpressionMatch match = leading.match(text);
    if (!match.hasMatch())
        return {};
    return match.captured(0).toLatin1().split('.');
}

int compareVersions(const QList<QByteArray>& left, const QList<QByteArray>& right)
{
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (const int order = compareSegments(left.at(i), right.at(i)); order != 0)
            return order;
    }
    if (left.size() == right.size())
        return 0;
    return left.size() < right.size() ? -1 : 1;
}

QString verifyReleaseManifest(const QByteArray& signedBytes, QJsonObject& manifest)
{
    return verifyReleaseManifest(signedBytes, manifest, QString::fromLatin1(releaseKeyResource),
                                 operatingSystemVersion());
}

QString verifyReleaseManifest(const QByteArray& signedBytes, QJsonObject& manifest, const QString& keyPath,
                              const QString& systemVersion)
{
    if (signedBytes.size() > maxSignedManifestSize)
        return QObject::tr("更新清单过大");

    // Malformed JSON gives an empty object here; both fields then decode to empty arrays, which
    // the signature length test refuses. The signature covers the decoded bytes exactly as sent,
    // so they go to the check without being parsed and written out again.
    const QJsonObject envelope = QJsonDocument::fromJson(signedBytes).object();
    const QByteArray manifestBytes = decodeBase64Field(envelope, QStringLiteral("manifest"));
    const QByteArray signature = decodeBase64Field(envelope, QStringLiteral("signature"));

    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return QObject::tr("缺少发行验证公钥");
    const QByteArray key = readReleaseKey(keyFile);
    if (!signatureVerifies(manifestBytes, signature, key))
        return QObject::tr("发行签名无效");

    const QJsonObject release = QJsonDocument::fromJson(manifestBytes).object();
    if (!matches(digestPattern(), release.value(QLatin1String("tree"))))
        return QObject::tr("发行清单缺少安装目录校验");

    double bytes = 0;
    // The upper bound is 2^32, which a double holds exactly but a 32-bit integer does not, so
    // sizes need 64 bits.
    const bool bytesInRange = integerValue(release.value(QLatin1String("bytes")), bytes) && bytes >= 21
                              && bytes <= 4294967296.0;
    const bool formatOk = integerEquals(release.value(QLatin1String("format")), 1)
                          && release.value(QLatin1String("product")) == QJsonValue(QStringLiteral("Velmor"))
                          && manifestVersion(release) > 0 && bytesInRange
                          && matches(packageNamePattern(), release.value(QLatin1String("file")))
                          && matches(digestPattern(), release.value(QLatin1String("sha256")))
                          && matches(minOsPattern(), release.value(QLatin1String("minOS")));
    if (!formatOk)
        return QObject::tr("发行清单格式不兼容");

    // A system version without a leading number cannot be shown to meet any minimum.
    const QList<QByteArray> system = versionSegments(systemVersion);
    // minOS has passed minOsPattern, so the split gives one to four non-empty segments. With
    // system 6.1.0, a minimum of 6.1 compares as -1, being a prefix, and is accepted; 6.2 compares
    // as 1 and is refused.
    const QList<QByteArray> minimum = release.value(QLatin1String("minOS")).toString().toLatin1().split('.');
    const bool compatible = release.value(QLatin1String("platform")) == QJsonValue(buildPlatform())
                            && release.value(QLatin1String("arch")) == QJsonValue(buildArchitecture())
                            && integerEquals(release.value(QLatin1String("minBootstrap")), 1) && !system.isEmpty()
                            && compareVersions(minimum, system) <= 0;
    if (!compatible)
        return QObject::tr("该版本与当前平台、系统或更新程序不兼容");

    manifest = release;
    return {};
}
