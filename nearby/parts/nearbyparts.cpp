/*
 * Gives the program one backend object for QR codes, NFC link records, Bluetooth and the camera.
 * QR encoding, QR reading and the parsing of NFC records are done here directly, while the
 * scanners and the BLE central come from the factory functions in nearbyparts.h. A single exported
 * function hands out the object, which has no fields of its own, so one call leaves nothing behind
 * for the next.
 */
#include "nearby/nearbybackend.h"
#include "nearby/parts/nearbyparts.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QImage>
#include <QNdefMessage>
#include <QNdefNfcUriRecord>
#include <QNdefRecord>

#include <qrcodegen.hpp>

#ifndef ZX_USE_UTF8
// Has to stand before the ZXing header, which reads the macro while it is being included.
#define ZX_USE_UTF8 1
#endif
#include <ZXing/ReadBarcode.h>

#include <cstdint>
#include <vector>

namespace {

class QtNearbyBackend : public NearbyBackend {
public:
    QBitArray encodeQr(const QByteArray& bytes, int* size) override
    {
        // Byte segments carry every byte; the text encoder would stop at a NUL.
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        // encodeSegments picks the smallest version that holds the data and throws data_too_long
        // when none does. The 2048 bytes that renderQrImage lets through fit, as version 40 takes
        // 2331 bytes at MEDIUM.
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(data)},
                                                                         qrcodegen::QrCode::Ecc::MEDIUM);
        const int side = code.getSize();
        QBitArray modules(side * side);
        // Modules are stored row after row: with side 21, module x = 3, y = 2 is bit 45.
        // renderQrImage reads them with the same formula.
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                modules.setBit(y * side + x, code.getModule(x, y));
        *size = side;
        return modules;
    }

    QList<QByteArray> readQr(const QImage& grey) override
    {
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        // The view borrows the pixels, so grey must outlive the read. The stride is passed because
        // QImage pads its lines to 4 bytes: a picture 101 pixels wide has 104 bytes per line.
        const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                    static_cast<int>(grey.bytesPerLine()));
        QList<QByteArray> payloads;
        // Results come in the reader's order; mirrored codes are among them.
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            if (!result.isValid())
                continue;
            // The raw bytes are returned, not ZXing's text, so that decodeQrImage can judge the
            // encoding itself.
            const ZXing::ByteArray& payload = result.bytes();
            payloads.append(QByteArray(reinterpret_cast<const char*>(payload.data()),
                                       static_cast<qsizetype>(payload.size())));
        }
        return payloads;
    }

    QList<QUrl> uriRecords(const QNdefMessage& message) override
    {
        QList<QUrl> uris;
        for (const QNdefRecord& record : message) {
            // Takes URI records at the top level of the message; a URI nested in a record of
            // another type is skipped.
            if (record.typeNameFormat() == QNdefRecord::NfcRtd && record.type() == "U")
                uris.append(QNdefNfcUriRecord(record).uri());
        }
        return uris;
    }

    NfcScanner* createNfcScanner() override { return createQtNfcScanner(); }

    bool lowEnergyAvailable() override
    {
        return QBluetoothDeviceDiscoveryAgent::supportedDiscoveryMethods()
               & QBluetoothDeviceDiscoveryAgent::LowEnergyMethod;
    }

    BleCentral* createBleCentral(QObject* parent) override { return createQtBleCentral(parent); }

    CameraScanner* createCameraScanner(QObject* parent) override { return createQtCameraScanner(parent); }
};

} // namespace

// C linkage keeps the symbol name plain, so it can be looked up by that name at run time. The
// object is static: callers must not delete it.
extern "C" Q_DECL_EXPORT NearbyBackend* velmorNearbyBackend()
{
    static QtNearbyBackend backend;
    return &backend;
}
