#pragma once

class BleCentral;
class CameraScanner;
class NfcScanner;
class QObject;

// The module's implementations, one file each.
NfcScanner* createQtNfcScanner();
BleCentral* createQtBleCentral(QObject* parent);
CameraScanner* createQtCameraScanner(QObject* parent);
