/*
 * Delivers camera pictures to one callback and camera errors to another. The constructor wires the
 * video sink once; start then joins the default camera to that sink through the capture session,
 * and stop halts the camera without deleting it.
 */
#include "nearby/camerascanner.h"
#include "nearby/parts/nearbyparts.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

namespace {

// Qt Multimedia's camera, capture session and video sink behind the scanner's callbacks.
class QtCameraScanner : public CameraScanner {
public:
    explicit QtCameraScanner(QObject* parent)
        : owner(parent), session(new QMediaCaptureSession(parent)), sink(new QVideoSink(parent))
    {
        QObject::connect(sink, &QVideoSink::videoFrameChanged, &events, [this](const QVideoFrame& frame) {
            // Asked before toImage, since converting a frame is costly. Without this callback,
            // every frame is converted.
            if (frameWanted && !frameWanted())
                return;
            const QImage picture = frame.toImage();
            if (frameArrived)
                frameArrived(picture);
        });
    }

    bool start() override
    {
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull())
            return false;
        // A repeated start replaces the camera, and the old one goes first so that it lets go of
        // the device. Deleting null is harmless on the first start.
        delete camera;
        camera = new QCamera(device, owner);
        QObject::connect(camera, &QCamera::errorOccurred, &events, [this] {
            if (cameraFailed)
                cameraFailed();
        });
        session->setCamera(camera);
        session->setVideoSink(sink);
        camera->start();
        return true;
    }

    void stop() override
    {
        if (camera)
            camera->stop();
    }

private:
    // The connections end with the scanner, while the objects live on with their parent.
    QObject events;
    QObject* owner;
    QMediaCaptureSession* session;
    QVideoSink* sink;
    // The owner can delete the camera earlier than the scanner goes; the pointer then turns null
    // and stop does nothing.
    QPointer<QCamera> camera;
};

} // namespace

CameraScanner* createQtCameraScanner(QObject* parent)
{
    return new QtCameraScanner(parent);
}
