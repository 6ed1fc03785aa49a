/*
 * Runs the release manifest verifier over tables of cases and compares the error text it returns
 * with the expected one, where an empty text means accepted. Rows in the first table alter one
 * valid manifest, sign it with the test key and pick the system version to check against; rows in
 * the second vary the envelope, the signature and the key file. Both also check that the caller's
 * output object is filled on success and left alone on failure. Smaller tests fix the rules for
 * version parsing, version comparison and field decoding that the tables build on. The embedded
 * key has to be the test key, which is checked before anything else runs.
 */
#include "support/releasetool.h"
#include "updater/releasemanifest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Compared in full with what verifyReleaseManifest returns, so a change of wording there breaks
// the rows here. Each text also tells which check stopped the manifest, and the rows use that to
// fix the order of the checks.
const QString tooLarge = QStringLiteral("更新清单过大");
const QString keyMissing = QStringLiteral("缺少发行验证公钥");
const QString badSignature = QStringLiteral("发行签名无效");
const QString noTree = QStringLiteral("发行清单缺少安装目录校验");
const QString badFormat = QStringLiteral("发行清单格式不兼容");
const QString incompatible = QStringLiteral("该版本与当前平台、系统或更新程序不兼容");

// SHA-256 written in hex has 64 digits, so the result has the right shape for "sha256" and "tree"
// without being the hash of real data.
QString hex64(char digit)
{
    return QString(64, QLatin1Char(digit));
}

// A manifest every check accepts on a system reporting version 10.
QJsonObject validManifest()
{
    // Each row changes a copy of this, so a refusal comes from the change alone. Platform and
    // architecture come from the build, and 21 is the smallest "bytes" the verifier takes.
    return QJsonObject{{"format", 1},
                       {"product", "Velmor"},
                       {"version", 10401},
                       {"bytes", 21},
                       {"file", "velmor-10401.vlu"},
                       {"sha256", hex64('a')},
                       {"tree", hex64('b')},
                       {"minOS", "10"},
                       {"platform", buildPlatform()},
                       {"arch", buildArchitecture()},
                       {"minBootstrap", 1}};
}

const QString embeddedKey = QString::fromLatin1(releaseKeyResource);

} // namespace

class ReleaseManifestTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_keys;

    // Writes the content to a new file in the temporary folder and returns its path, or an empty
    // string if the file can't be opened or is written short. Callers must check for that, or a
    // failed write would look like a missing key.
    QString keyFile(const QByteArray& content)
    {
        // Kept between calls, so the rows get key1.pub, key2.pub and so on, and no row reads the
        // key of another.
        static int count = 0;
        const QString path = m_keys.filePath(QStringLiteral("key%1.pub").arg(++count));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        // The QFile is closed as it goes out of scope here, so the bytes are on disk before the
        // verifier opens the path.
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_keys.isValid());
        QFile key(embeddedKey);
        QVERIFY2(key.open(QIODevice::ReadOnly), "the release key resource is missing");
        // The key resource is the public key in hex with one newline. With any other key built in,
        // the manifests signed by ReleaseTool would fail as badly signed and the acceptance rows
        // would mean nothing. When this fails, Qt Test skips the test functions.
        QVERIFY2(key.readAll() == ReleaseTool::testPublicKey().toHex() + "\n",
                 "configure the build with -DVELMOR_RELEASE_KEY=<source>/tests/updates/release-test.pub");
    }

    void buildIdentity()
    {
        // These values are fixed on purpose: a new build number or a build for another platform
        // has to change this test too.
        QCOMPARE(buildNumber, 10400);
        QCOMPARE(buildPlatform(), QStringLiteral("linux"));
        QCOMPARE(buildArchitecture(), QSysInfo::buildCpuArchitecture());
        QCOMPARE(mainExecutableName(), QStringLiteral("Velmor"));
    }

    void sharedHelpers()
    {
        // A version counts only as a whole JSON number that fits an int. Text, 10401.5, 3e9 (above
        // 2147483647) and a missing member all give 0, so 0 means "no usable version".
        QCOMPARE(manifestVersion(QJsonObject{{"version", 10401}}), 10401);
        QCOMPARE(manifestVersion(QJsonObject{{"version", "10401"}}), 0);
        QCOMPARE(manifestVersion(QJsonObject{{"version", 10401.5}}), 0);
        QCOMPARE(manifestVersion(QJsonObject{{"version", 3e9}}), 0);
        QCOMPARE(manifestVersion(QJsonObject{}), 0);

        // Decoding is strict: the URL-safe letters "-" and "_", a blank inside the text, a number
        // and a missing member each give an empty array, not a partial result.
        const QJsonObject fields{{"good", "aGVsbG8="}, {"urlsafe", "-_-_"}, {"spaced", "aGVs bG8="}, {"number", 5}};
        QCOMPARE(decodeBase64Field(fields, "good"), QByteArray("hello"));
        QCOMPARE(decodeBase64Field(fields, "urlsafe"), QByteArray());
        QCOMPARE(decodeBase64Field(fields, "spaced"), QByteArray());
        QCOMPARE(decodeBase64Field(fields, "number"), QByteArray());
        QCOMPARE(decodeBase64Field(fields, "absent"), QByteArray());
    }

    void versionNumbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("segments");
        QTest::newRow("plain") << "10" << "10";
        // Reading stops at the first character that is neither a digit nor a dot, so the packaging
        // suffix of a kernel version plays no part in comparisons.
        QTest::newRow("debian kernel") << "6.1.0-18-amd64" << "6.1.0";
        QTest::newRow("backports kernel") << "6.8.12+bpo" << "6.8.12";
        // A system version keeps its first four segments and loses the rest, whereas a "minOS" of
        // five segments is refused outright in manifestRows.
        QTest::newRow("five segments") << "1.2.3.4.5" << "1.2.3.4";
        QTest::newRow("trailing dot") << "6." << "6";
        // A version has to begin with a digit. Otherwise there are no segments at all, and the
        // list joins to an empty string.
        QTest::newRow("letters") << "rolling" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("leading dot") << ".6" << "";
    }

    void versionNumbers()
    {
        QFETCH(QString, text);
        QFETCH(QString, segments);
        QCOMPARE(QString::fromLatin1(versionSegments(text).join('.')), segments);
    }

    void compareVersionNumbers()
    {
        const auto compare = [](const char* left, const char* right) {
            return compareVersions(QByteArray(left).split('.'), QByteArray(right).split('.'));
        };
        // When all shared segments are equal, the one with fewer segments is lower, so "10" does
        // not satisfy a minimum of "10.0".
        QVERIFY(compare("10", "10.0") < 0);
        QVERIFY(compare("9.5", "10") < 0);
        // Segments compare as numbers: 9 is below 18, although as text "9" would come after "18".
        QVERIFY(compare("6.9", "6.18") < 0);
        QVERIFY(compare("010", "10") == 0);
        // This 20-digit segment is larger than an unsigned 64-bit integer can hold, so the
        // comparison must not depend on converting segments to one.
        QVERIFY(compare("99999999999999999999", "10") > 0);
        // The first segment that differs decides, here 11 against 10, and the extra segments on
        // the right no longer matter.
        QVERIFY(compare("11", "10.0.19045") > 0);
    }

    // Rows of manifests, each signed with the test key and checked against a system version.
    void manifestRows_data()
    {
        // "changes" are inserted over the valid manifest, "removed" members are then taken out,
        // "system" is the version the machine is said to report, and "expected" is the error text.
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");

        const QString otherArch = buildArchitecture() == "arm64" ? "x86_64" : "arm64";
        const QString stem120(120, 'a');
        const QString stem121(121, 'a');

        QTest::newRow("valid") << QJsonObject{} << QStringList{} << "10" << "";
        // Unknown members are no error, and they must also reach the output, since manifestRows
        // compares the whole object.
        QTest::newRow("extra members") << QJsonObject{{"channel", "beta"}, {"notes", QJsonArray{1, "x"}}}
                                       << QStringList{} << "10" << "";
        // The tree check comes first.
        QTest::newRow("no tree") << QJsonObject{} << QStringList{"tree"} << "10" << noTree;
        // Two things are wrong here and the tree is the one reported; format 2 alone gives the
        // format error further down.
        QTest::newRow("no tree, wrong format") << QJsonObject{{"format", 2}} << QStringList{"tree"} << "10" << noTree;
        // The tree must be text of exactly 64 lower-case hex digits. A malformed value is reported
        // just like a missing one.
        QTest::newRow("tree upper case") << QJsonObject{{"tree", hex64('B')}} << QStringList{} << "10" << noTree;
        QTest::newRow("tree short") << QJsonObject{{"tree", QString(63, 'b')}} << QStringList{} << "10" << noTree;
        QTest::newRow("tree number") << QJsonObject{{"tree", 1}} << QStringList{} << "10" << noTree;

        QTest::newRow("format 2") << QJsonObject{{"format", 2}} << QStringList{} << "10" << badFormat;
        QTest::newRow("format text") << QJsonObject{{"format", "1"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("format fraction") << QJsonObject{{"format", 1.5}} << QStringList{} << "10" << badFormat;
        QTest::newRow("product case") << QJsonObject{{"product", "velmor"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("version 0") << QJsonObject{{"version", 0}} << QStringList{} << "10" << badFormat;
        QTest::newRow("version text") << QJsonObject{{"version", "10401"}} << QStringList{} << "10" << badFormat;
        // The accepted range is 21 to 4294967296 (4 GiB) with both ends included. The upper rows
        // are written as doubles, which hold 2^32 and 2^32 + 1 exactly.
        QTest::newRow("bytes 20") << QJsonObject{{"bytes", 20}} << QStringList{} << "10" << badFormat;
        QTest::newRow("bytes 21") << QJsonObject{{"bytes", 21}} << QStringList{} << "10" << "";
        QTest::newRow("bytes 4 GiB") << QJsonObject{{"bytes", 4294967296.0}} << QStringList{} << "10" << "";
        QTest::newRow("bytes 4 GiB + 1") << QJsonObject{{"bytes", 4294967297.0}} << QStringList{} << "10" << badFormat;
        QTest::newRow("bytes -1") << QJsonObject{{"bytes", -1}} << QStringList{} << "10" << badFormat;
        QTest::newRow("bytes text") << QJsonObject{{"bytes", "21"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("bytes fraction") << QJsonObject{{"bytes", 21.5}} << QStringList{} << "10" << badFormat;
        QTest::newRow("bytes missing") << QJsonObject{} << QStringList{"bytes"} << "10" << badFormat;
        // The file name needs a stem of 1 to 120 characters followed by ".vlu" in lower case.
        // Blanks and folder parts are refused.
        QTest::newRow("file a.vlu") << QJsonObject{{"file", "a.vlu"}} << QStringList{} << "10" << "";
        QTest::newRow("file 120 stem") << QJsonObject{{"file", stem120 + ".vlu"}} << QStringList{} << "10" << "";
        QTest::newRow("file 121 stem") << QJsonObject{{"file", stem121 + ".vlu"}} << QStringList{} << "10"
                                       << badFormat;
        QTest::newRow("file a.VLU") << QJsonObject{{"file", "a.VLU"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("file only extension") << QJsonObject{{"file", ".vlu"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("file blank") << QJsonObject{{"file", "a b.vlu"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("file path") << QJsonObject{{"file", "../a.vlu"}} << QStringList{} << "10" << badFormat;
        QTest::newRow("sha256 upper case") << QJsonObject{{"sha256", hex64('A')}} << QStringList{} << "10"
                                           << badFormat;
        QTest::newRow("minOS four segments") << QJsonObject{{"minOS", "10.0.19045.1"}} << QStringList{}
                                             << "10.0.19045.2" << "";
        // The system version 99 would be high enough, so the refusal comes from the form of
        // "minOS" and not from the comparison.
        QTest::newRow("minOS five segments") << QJsonObject{{"minOS", "10.0.19045.1.1"}} << QStringList{} << "99"
                                             << badFormat;
        QTest::newRow("minOS empty") << QJsonObject{{"minOS", ""}} << QStringList{} << "10" << badFormat;
        // A trailing dot is dropped from a system version but not forgiven in a manifest.
        QTest::newRow("minOS trailing dot") << QJsonObject{{"minOS", "10."}} << QStringList{} << "10" << badFormat;
        QTest::newRow("minOS number") << QJsonObject{{"minOS", 10}} << QStringList{} << "10" << badFormat;

        QTest::newRow("minOS 9.5 on 10") << QJsonObject{{"minOS", "9.5"}} << QStringList{} << "10" << "";
        QTest::newRow("minOS 10 on 10") << QJsonObject{{"minOS", "10"}} << QStringList{} << "10" << "";
        // Shows the length rule at work: the system's "10" has fewer segments than "10.0" and
        // therefore ranks below it.
        QTest::newRow("minOS 10.0 on 10") << QJsonObject{{"minOS", "10.0"}} << QStringList{} << "10" << incompatible;
        QTest::newRow("minOS 11 on 10") << QJsonObject{{"minOS", "11"}} << QStringList{} << "10" << incompatible;
        // Well formed but out of reach, so this counts as incompatible and not as a format error.
        QTest::newRow("minOS huge") << QJsonObject{{"minOS", "99999999999999999999"}} << QStringList{} << "10"
                                    << incompatible;
        QTest::newRow("minOS 6.9 on 6.18") << QJsonObject{{"minOS", "6.9"}} << QStringList{} << "6.18" << "";
        QTest::newRow("kernel 6.1.0-18-amd64, minOS 6.1.0")
            << QJsonObject{{"minOS", "6.1.0"}} << QStringList{} << "6.1.0-18-amd64" << "";
        QTest::newRow("kernel 6.1.0-18-amd64, minOS 6.1")
            << QJsonObject{{"minOS", "6.1"}} << QStringList{} << "6.1.0-18-amd64" << "";
        QTest::newRow("kernel 6.1.0-18-amd64, minOS 6.1.1")
            << QJsonObject{{"minOS", "6.1.1"}} << QStringList{} << "6.1.0-18-amd64" << incompatible;
        QTest::newRow("kernel 6.1.0-18-amd64, minOS 6.1.0.0")
            << QJsonObject{{"minOS", "6.1.0.0"}} << QStringList{} << "6.1.0-18-amd64" << incompatible;
        QTest::newRow("kernel 6.8.12+bpo, minOS 6.8.12")
            << QJsonObject{{"minOS", "6.8.12"}} << QStringList{} << "6.8.12+bpo" << "";
        QTest::newRow("kernel 6.8.12+bpo, minOS 6.8.13")
            << QJsonObject{{"minOS", "6.8.13"}} << QStringList{} << "6.8.12+bpo" << incompatible;
        // A system version without segments fails even the lowest minimum, "0", so an unknown
        // system is never taken for a new enough one.
        QTest::newRow("unparsable system") << QJsonObject{{"minOS", "0"}} << QStringList{} << "rolling"
                                           << incompatible;
        QTest::newRow("empty system") << QJsonObject{{"minOS", "0"}} << QStringList{} << "" << incompatible;

        QTest::newRow("other platform") << QJsonObject{{"platform", "windows"}} << QStringList{} << "10"
                                        << incompatible;
        QTest::newRow("other arch") << QJsonObject{{"arch", otherArch}} << QStringList{} << "10" << incompatible;
        QTest::newRow("minBootstrap 2") << QJsonObject{{"minBootstrap", 2}} << QStringList{} << "10" << incompatible;
        // Unlike a missing "bytes", a missing "minBootstrap" is reported as incompatible and not
        // as a format error.
        QTest::newRow("minBootstrap missing") << QJsonObject{} << QStringList{"minBootstrap"} << "10"
                                              << incompatible;
    }

    void manifestRows()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QStringList, removed);
        QFETCH(QString, system);
        QFETCH(QString, expected);

        QJsonObject manifest = validManifest();
        for (auto change = changes.begin(); change != changes.end(); ++change)
            manifest.insert(change.key(), change.value());
        for (const QString& member : removed)
            manifest.remove(member);

        // A marker to recognise: after a refusal the output must still be this object, so a caller
        // never sees fields of a rejected manifest.
        const QJsonObject untouched{{"before", true}};
        QJsonObject output = untouched;
        // Key and system version are passed in, so the result does not depend on the kernel of the
        // machine running the test.
        QCOMPARE(verifyReleaseManifest(ReleaseTool::envelope(manifest), output, embeddedKey, system), expected);
        QCOMPARE(output, expected.isEmpty() ? manifest : untouched);
    }

    // Rows of envelopes and keys around the signature check.
    void envelopeRows_data()
    {
        QTest::addColumn<QByteArray>("signedBytes");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("expected");

        const QByteArray manifestBytes = QJsonDocument(validManifest()).toJson(QJsonDocument::Compact);
        const QByteArray good = ReleaseTool::envelope(manifestBytes);
        const QByteArray testKey = ReleaseTool::testPublicKey().toHex() + "\n";
        // Builds the envelope by hand from two separate texts, so that the manifest and the
        // signature can be damaged independently; ReleaseTool::envelope makes matching ones.
        const auto envelopeOf = [](const QByteArray& manifest, const QByteArray& signature) {
            return QJsonDocument(QJsonObject{{"manifest", QString::fromLatin1(manifest)},
                                             {"signature", QString::fromLatin1(signature)}})
                .toJson(QJsonDocument::Compact);
        };
        const QByteArray manifest64 = manifestBytes.toBase64();
        const QByteArray signature = ReleaseTool::sign(manifestBytes);

        QByteArray exact = good;
        // JSON allows blanks after the document, so the padding brings the envelope to exactly
        // 65,536 bytes without touching its content. One more blank in the next row crosses the
        // limit.
        exact.append(QByteArray(65536 - good.size(), ' '));
        QTest::newRow("65,536 bytes") << exact << testKey << "";
        QTest::newRow("65,537 bytes") << exact + " " << testKey << tooLarge;
        // Neither the content nor the key is usable here, and the size is still what gets
        // reported: it is checked first.
        QTest::newRow("65,537 bytes of nothing") << QByteArray(65537, 'x') << QByteArray() << tooLarge;
        QTest::newRow("key missing") << good << QByteArray() << keyMissing;
        // The key is hex, so 62 digits make 31 bytes; the next row appends two digits to 64 and
        // gets 33. Only 32 bytes are a key.
        QTest::newRow("key of 31 bytes") << good << testKey.left(62) + "\n" << badSignature;
        QTest::newRow("key of 33 bytes") << good << testKey.left(64) + "00\n" << badSignature;
        QTest::newRow("key not hex") << good << "zz" + testKey.mid(2) << badSignature;
        QTest::newRow("other key") << good << QByteArray(64, '1') + "\n" << badSignature;
        QTest::newRow("empty signature") << envelopeOf(manifest64, "") << testKey << badSignature;
        QTest::newRow("signature of 63 bytes") << envelopeOf(manifest64, signature.left(63).toBase64()) << testKey
                                               << badSignature;
        // Flips the lowest bit of the first byte. Length and encoding stay correct, so only the
        // signature check itself can refuse it.
        QTest::newRow("signature flipped")
            << envelopeOf(manifest64, QByteArray(signature).replace(0, 1, QByteArray(1, signature[0] ^ 1)).toBase64())
            << testKey << badSignature;
        // QByteArray's default base64 decoding skips foreign characters; the expected refusal
        // covers one such character inside the manifest text.
        QByteArray outside = manifest64;
        outside[4] = '*';
        QTest::newRow("manifest outside the alphabet") << envelopeOf(outside, signature.toBase64()) << testKey
                                                       << badSignature;
        QByteArray urlSafe = manifest64;
        urlSafe[4] = '-';
        QTest::newRow("manifest in URL-safe alphabet") << envelopeOf(urlSafe, signature.toBase64()) << testKey
                                                       << badSignature;
        QTest::newRow("not JSON") << QByteArray("manifest") << testKey << badSignature;
        QTest::newRow("array") << QByteArray("[1,2]") << testKey << badSignature;
        // The signature is good, so the check moves on to the content. That holds no members, and
        // the first one looked for is the tree.
        QTest::newRow("signed bytes that are no JSON") << ReleaseTool::envelope(QByteArray("not json")) << testKey
                                                       << noTree;
    }

    void envelopeRows()
    {
        QFETCH(QByteArray, signedBytes);
        QFETCH(QByteArray, key);
        QFETCH(QString, expected);

        // An empty key in a row means "no key file": the path then names a file that is never
        // created.
        const QString keyPath = key.isEmpty() ? m_keys.filePath("absent.pub") : keyFile(key);
        QVERIFY(!keyPath.isEmpty());
        QJsonObject output{{"before", true}};
        QCOMPARE(verifyReleaseManifest(signedBytes, output, keyPath, "10"), expected);
        QCOMPARE(output.contains("before"), !expected.isEmpty());
    }

    // The embedded key and this machine's own version: a plain release for this build is accepted.
    void embeddedKeyOnThisSystem()
    {
        // If this machine's version had no segments, the acceptance below would fail for a reason
        // that is hard to see, so it is checked first and printed.
        QVERIFY2(!versionSegments(operatingSystemVersion()).isEmpty(), qPrintable(operatingSystemVersion()));
        QJsonObject manifest = validManifest();
        manifest.insert("minOS", "1");
        QJsonObject output;
        // Key and system version are left to their defaults here, which are the embedded key and
        // the running system. The minimum of "1" is low enough for a real kernel.
        QCOMPARE(verifyReleaseManifest(ReleaseTool::envelope(manifest), output), QString());
        QCOMPARE(output, manifest);

        // Only the minimum changes, to one above a real kernel version, which shows that the
        // running system's version is really compared.
        manifest.insert("minOS", "9999");
        QCOMPARE(verifyReleaseManifest(ReleaseTool::envelope(manifest), output), incompatible);
    }
};

QTEST_GUILESS_MAIN(ReleaseManifestTest)
#include "tst_releasemanifest.moc"
