#include "support/releasetool.h"
#include "updater/updatepackage.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

// Extraction and tree digest of a package with many small files and one large
// one. The package is 16 MB by default so that the suite stays quick; set
// VELMOR_UPDATE_BENCHMARK_MB=200 for the full-size run. Each size is measured
// beside one eighth of it: the peak resident size must not follow the content.

namespace {

constexpr qint64 megabyte = 1024 * 1024;
constexpr qint64 smallFileSize = 4096;

qint64 benchmarkBytes()
{
    bool ok = false;
    const qint64 megabytes = qEnvironmentVariableIntValue("VELMOR_UPDATE_BENCHMARK_MB", &ok);
    return (ok && megabytes > 0 ? megabytes : 16) * megabyte;
}

// VmHWM of this process in kB, or -1 when the kernel does not say.
qint64 peakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak from the present resident size, where the kernel allows it.
bool resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

// A package written once and extracted by every benchmark round.
struct BenchmarkPackage {
    QString path;
    QString sha256;
    QString tree;
    qint64 smallFiles = 0;
};
Q_DECLARE_METATYPE(BenchmarkPackage)

class UpdateBenchmark : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_work;
    QMap<QString, qint64> m_peakKb;

    // A quarter of the content in small files, the rest in one file.
    BenchmarkPackage writePackage(const QString& name, qint64 bytes)
    {
        BenchmarkPackage package;
        package.path = m_work.filePath(name + ".vlu");
        package.smallFiles = bytes / 4 / smallFileSize;
        ReleaseTool::PackageWriter writer(package.path);
        writer.add(ReleaseTool::mainExecutable(10401));
        for (qint64 i = 0; i < package.smallFiles; ++i)
            writer.addPattern(ReleaseTool::File,
                              "share/" + QByteArray::number(i % 64) + "/part" + QByteArray::number(i),
                              smallFileSize, static_cast<int>(i));
        writer.addPattern(ReleaseTool::File, "lib/large.bin", bytes - package.smallFiles * smallFileSize);
        if (!writer.finish())
            return {};
        package.sha256 = writer.sha256();
        package.tree = writer.tree();
        return package;
    }

private slots:
    void initTestCase() { QVERIFY(m_work.isValid()); }

    void extractAndVerify_data()
    {
        QTest::addColumn<BenchmarkPackage>("package");
        const qint64 full = benchmarkBytes();
        QTest::newRow("eighth") << writePackage("eighth", full / 8);
        QTest::newRow("full") << writePackage("full", full);
    }

    void extractAndVerify()
    {
        QFETCH(BenchmarkPackage, package);
        QVERIFY(!package.path.isEmpty());

        const bool reset = resetPeakResident();
        bool extracted = false;
        bool verified = false;
        QBENCHMARK {
            QTemporaryDir target(m_work.filePath(QStringLiteral("target-XXXXXX")));
            QFile input(package.path);
            extracted = input.open(QIODevice::ReadOnly) && extractUpdatePackage(input, target.path(), package.sha256);
            verified = verifyInstallTree(target.path(), package.tree);
        }
        QVERIFY(extracted);
        QVERIFY(verified);

        const qint64 peak = peakResidentKb();
        QVERIFY(peak > 0);
        m_peakKb.insert(QString::fromLatin1(QTest::currentDataTag()), peak);
        if (!reset)
            qInfo("The peak resident size cannot be reset here; VmHWM counts from the start");
    }

    // Eight times the content may cost a little for the recorded paths, never the content itself.
    void peakDoesNotFollowContent()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("AddressSanitizer keeps freed memory in quarantine and adds shadow memory, so the peak follows the content");
#endif
        QVERIFY(m_peakKb.contains("eighth") && m_peakKb.contains("full"));
        const qint64 full = benchmarkBytes();
        qInfo("VmHWM with a package of %lld MB: %lld kB", full / 8 / megabyte, m_peakKb.value("eighth"));
        qInfo("VmHWM with a package of %lld MB: %lld kB", full / megabyte, m_peakKb.value("full"));
        const qint64 growth = m_peakKb.value("full") - m_peakKb.value("eighth");
        QVERIFY2(growth < 4 * 1024, qPrintable(QString("VmHWM grew by %1 kB").arg(growth)));
    }
};

QTEST_GUILESS_MAIN(UpdateBenchmark)
#include "tst_updatebenchmark.moc"
