#pragma once

#include <QImage>

#include <functional>

// The default camera feeding a video sink, as the module drives them.
class CameraScanner {
public:
    virtual ~CameraScanner() = default;

    // Starts the default camera; false when the system has none.
    virtual bool start() = 0;
    virtual void stop() = 0;

    std::function<void()> cameraFailed;
    // Asked before a frame is converted; false skips it.
    std::function<bool()> frameWanted;
    std::function<void(const QImage& picture)> frameArrived;
};
