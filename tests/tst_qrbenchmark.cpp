#include "nearby/qrcode.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

// Costs of drawing and reading codes; a camera frame must be read well within 170 ms.
class QrBenchmark : public QObject {
    Q_OBJECT

private:
    QString longText = QString(2048, 'q');
    QImage frame;
    QImage emptyFrame;
    QString frameText = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');

private slots:
    void initTestCase()
    {
        // A camera-like frame: grey noise with a code somewhere in it.
        frame = QImage(1280, 1280, QImage::Format_RGB32);
        QRandomGenerator noise(7);
        for (int y = 0; y < frame.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
            for (int x = 0; x < frame.width(); ++x) {
                const int level = 90 + static_cast<int>(noise.bounded(60));
                line[x] = qRgb(level, level, level);
            }
        }
        emptyFrame = frame.copy();
        QPainter(&frame).drawImage(400, 300, renderQrImage(frameText).scaled(480, 480));
    }

    void renderAndDecode2048Bytes()
    {
        QString decoded;
        QBENCHMARK {
            decoded = decodeQrImage(renderQrImage(longText));
        }
        QCOMPARE(decoded, longText);
    }

    void decodeCameraFrame()
    {
        QString decoded;
        QBENCHMARK {
            decoded = decodeQrImage(frame);
        }
        QCOMPARE(decoded, frameText);
    }

    // Most frames hold no code; finding nothing must be as cheap.
    void decodeFrameWithoutCode()
    {
        QString decoded = "unset";
        QBENCHMARK {
            decoded = decodeQrImage(emptyFrame);
        }
        QVERIFY(decoded.isEmpty());
    }
};

QTEST_GUILESS_MAIN(QrBenchmark)
#include "tst_qrbenchmark.moc"
