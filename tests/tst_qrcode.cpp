/*
 * Checks renderQrImage, decodeQrImage and qrScanImage against two outside references: codes the
 * test draws with qrcodegen, and payloads read straight through ZXing. The helpers build inputs
 * and expected sizes, and the slots compare them with what the functions return. A text must
 * survive the round trip, while payloads the reader refuses must come back empty or be passed over
 * for the next code. The slots share no state and can run in any order.
 */
#include "nearby/qrcode.h"

#include <QPainter>
#include <QTest>

#include <qrcodegen.hpp>

#ifndef ZX_USE_UTF8
// Must stand before the ZXing header, which reads the macro while it is parsed; the guard avoids a
// redefinition when the build sets it.
#define ZX_USE_UTF8 1
#endif
#include <ZXing/ReadBarcode.h>

#include <vector>

namespace {

// A code of raw bytes drawn by the test itself, so the reader is checked apart from the writer.
QImage drawBytes(const QByteArray& bytes, int module = 4)
{
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const auto code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(data)},
                                                        qrcodegen::QrCode::Ecc::LOW);
    // Four quiet modules on each side make the + 8: a 21-module code at 4 pixels gives (21 + 8) *
    // 4 = 116.
    const int side = (code.getSize() + 8) * module;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code.getSize(); ++y)
        for (int x = 0; x < code.getSize(); ++x)
            if (code.getModule(x, y))
                painter.fillRect((x + 4) * module, (y + 4) * module, module, module, Qt::black);
    return image;
}

// Side of the code in modules that the writer must have used for these bytes.
int modulesFor(const QByteArray& bytes)
{
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // The level has to match the writer's, because a different one can need another code size for
    // the same bytes.
    return qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(data)}, qrcodegen::QrCode::Ecc::MEDIUM)
        .getSize();
}

// Every payload the reader finds, straight from the library.
QList<QByteArray> rawPayloads(const QImage& image)
{
    // One byte per pixel, as Lum expects. QImage pads rows to four bytes, so the row length is
    // passed too: 290 pixels take 292 bytes.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    QList<QByteArray> payloads;
    for (const auto& result : ZXing::ReadBarcodes(
             ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.bytesPerLine())),
             hints))
        payloads.append(QByteArray(reinterpret_cast<const char*>(result.bytes().data()),
                                   static_cast<qsizetype>(result.bytes().size())));
    return payloads;
}

// Text of exactly `bytes` UTF-8 bytes mixing Chinese (3 bytes each) and ASCII.
QString textOfBytes(int bytes)
{
    QString text;
    // For 100 bytes this stops at 33 characters, 99 bytes, and the loop below adds one 'a'.
    while (text.toUtf8().size() + 3 <= bytes)
        text += QString::fromUtf8("链");
    while (text.toUtf8().size() < bytes)
        text += 'a';
    return text;
}

QImage side(const QImage& left, const QImage& right)
{
    // The extra 40 leaves a white border of 20 pixels around the pair.
    QImage canvas(left.width() + right.width() + 40, std::max(left.height(), right.height()) + 40,
                  QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.drawImage(20, 20, left);
    painter.drawImage(20 + left.width(), 20, right);
    return canvas;
}

} // namespace

class QrCodeTest : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("1 byte") << "v";
        QTest::newRow("100 bytes") << textOfBytes(100);
        QTest::newRow("2048 bytes") << textOfBytes(2048);
    }

    void roundTrip()
    {
        QFETCH(QString, text);
        const QImage image = renderQrImage(text);
        QVERIFY(!image.isNull());
        QCOMPARE(image.format(), QImage::Format_RGB32);
        const int modules = modulesFor(text.toUtf8()) + 8;
        // Whole pixels per module, never under 2: 29 modules get 300 / 29 = 10, while 153 would
        // get 1 and are raised to 2.
        const int module = std::max(2, 300 / modules);
        QCOMPARE(image.size(), QSize(module * modules, module * modules));
        for (int y = 0; y < 4 * module; ++y)
            QCOMPARE(image.pixel(image.width() / 2, y), qRgb(255, 255, 255));
        // The first module inside the quiet zone is the corner of a finder pattern, which is dark
        // in every code.
        QCOMPARE(image.pixel(4 * module, 4 * module), qRgb(0, 0, 0));
        QCOMPARE(decodeQrImage(image), text);
    }

    void moduleSize()
    {
        QCOMPARE(renderQrImage("v").width(), 290); // 21 modules + 8, 10 pixels each
        // Above 150 modules the module stays at 2 pixels and the picture grows past 300.
        const QString large = textOfBytes(2048);
        QVERIFY(modulesFor(large.toUtf8()) + 8 > 150);
        QCOMPARE(renderQrImage(large).width(), 2 * (modulesFor(large.toUtf8()) + 8));
    }

    void limits()
    {
        QVERIFY(renderQrImage(QString()).isNull());
        QVERIFY(renderQrImage(textOfBytes(2049)).isNull());
        QVERIFY(decodeQrImage(QImage()).isEmpty());
        QImage blank(400, 400, QImage::Format_RGB32);
        blank.fill(Qt::white);
        QVERIFY(decodeQrImage(blank).isEmpty());
    }

    void nulIsEncodedButNotRead()
    {
        // The explicit length keeps the text from ending at the NUL.
        const QString text = QString::fromLatin1("ab\0cd", 5);
        const QImage image = renderQrImage(text);
        QVERIFY(!image.isNull());
        QCOMPARE(rawPayloads(image), QList<QByteArray>{QByteArray("ab\0cd", 5)});
        QVERIFY(decodeQrImage(image).isEmpty());
    }

    void mirroredCode()
    {
        const QString text = "velmor://verify?v=1";
        const QImage mirrored = renderQrImage(text).mirrored(true, false);
        QCOMPARE(decodeQrImage(mirrored), text);
    }

    void unusableCodesAreSkipped_data()
    {
        QTest::addColumn<QByteArray>("unusable");
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\xfd link");
        QTest::newRow("NUL") << QByteArray("a\0b", 3);
        QTest::newRow("2049 bytes") << QByteArray(2049, 'a');
    }

    void unusableCodesAreSkipped()
    {
        QFETCH(QByteArray, unusable);
        const int module = unusable.size() > 100 ? 2 : 4;
        const QImage alone = drawBytes(unusable, module);
        // Proves that the library can read this code, so the empty result below is a refusal and
        // not a failed scan.
        QCOMPARE(rawPayloads(alone), QList<QByteArray>{unusable});
        QVERIFY(decodeQrImage(alone).isEmpty());

        const QImage both = side(alone, drawBytes("second", module));
        // The unusable code comes first in the reader's order.
        QCOMPARE(rawPayloads(both), (QList<QByteArray>{unusable, "second"}));
        QCOMPARE(decodeQrImage(both), QString("second"));
    }

    void largePicturesAreScaled()
    {
        const QString text = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');
        QImage tall(900, 3000, QImage::Format_RGB32);
        tall.fill(Qt::white);
        QPainter(&tall).drawImage(100, 1200, renderQrImage(text).scaled(700, 700));
        const QImage prepared = qrScanImage(tall);
        // The longer side is brought to 1280, and the width follows: 900 * 1280 / 3000 = 384. The
        // code shrinks from 700 to about 299 pixels.
        QCOMPARE(prepared.size(), QSize(384, 1280));
        QCOMPARE(prepared.format(), QImage::Format_Grayscale8);
        QCOMPARE(decodeQrImage(tall), text);

        // A picture below the limit is not enlarged, only turned grey.
        const QImage small = qrScanImage(renderQrImage("v"));
        QCOMPARE(small.size(), QSize(290, 290));
        QCOMPARE(small.format(), QImage::Format_Grayscale8);
    }
};

QTEST_GUILESS_MAIN(QrCodeTest)
#include "tst_qrcode.moc"
