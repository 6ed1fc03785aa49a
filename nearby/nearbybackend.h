#pragma once

#include <QBitArray>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

class BleCentral;
class CameraScanner;
class NfcScanner;
class QImage;
class QNdefMessage;
class QObject;

// The Bluetooth, NFC, camera and QR libraries live in a module that is loaded the first
// time one of them is needed, so that start-up does not pay for them. The interface is
// plain C++: a QObject interface would have one metaobject on each side of the module.
class NearbyBackend {
public:
    virtual ~NearbyBackend() = default;

    // The QR code (medium error correction, one byte segment) of bytes: its dark modules
    // row by row, and its side in *size.
    virtual QBitArray encodeQr(const QByteArray& bytes, int* size) = 0;
    // The payloads of the valid QR codes in an 8-bit grey picture, in the reader's order.
    virtual QList<QByteArray> readQr(const QImage& grey) = 0;

    // The URIs of the message's NFC URI records, in order.
    virtual QList<QUrl> uriRecords(const QNdefMessage& message) = 0;
    // The platform's NFC reader; the caller owns it.
    virtual NfcScanner* createNfcScanner() = 0;

    // Whether this platform can discover Bluetooth Low Energy devices.
    virtual bool lowEnergyAvailable() = 0;
    // The central role of one attempt; its radio objects become children of parent.
    virtual BleCentral* createBleCentral(QObject* parent) = 0;

    // The default camera with its video sink, both children of parent.
    virtual CameraScanner* createCameraScanner(QObject* parent) = 0;
};

// The module's backend, loaded on the first call and kept; null when the module cannot be
// loaded (the reason is logged once), and every nearby feature then reports itself missing.
NearbyBackend* nearbyBackend();
// Loads the module from path instead of the one beside the program, on the next call.
void setNearbyBackendPath(const QString& path);
