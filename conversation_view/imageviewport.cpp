/*
 * Shows a picture in a scroll area by resizing its label to the picture's size times a scale. In
 * fit mode applyScale derives the scale from the viewport and resizeEvent repeats this; zoomBy
 * leaves that mode and changes the scale by a factor. Both end in resizeLabel.
 */
#include "conversation_view/imageviewport.h"

#include <QGestureEvent>
#include <QLabel>
#include <QPinchGesture>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr double minScale = 0.03;
constexpr double maxScale = 8.0;

double clampScale(double value)
{
    return std::clamp(value, minScale, maxScale);
}

// Rounded half away from zero, and never below one pixel.
int labelSide(int side, double scale)
{
    return std::max(1, int(std::lround(side * scale)));
}

} // namespace

ImageViewport::ImageViewport(QWidget* parent)
    : QScrollArea(parent)
{
}

ImageViewport::~ImageViewport() = default;

void ImageViewport::zoomBy(double factor)
{
    scale = clampScale(scale * factor);
    fitToWindow = false;
    resizeLabel();
}

void ImageViewport::applyScale()
{
    if (fitToWindow && imageSize.width() > 0 && imageSize.height() > 0) {
        // No upper limit here: a small picture is enlarged to fill the window.
        const QSize area = viewport()->size();
        // The tighter side decides: 400×300 in 800×450 gives min(2, 1.5), so the label becomes
        // 600×450.
        scale = std::min(double(area.width()) / imageSize.width(), double(area.height()) / imageSize.height());
    }
    resizeLabel();
}

void ImageViewport::resizeLabel()
{
    // Resize events can come before the label and size are set.
    if (!imageLabel || imageSize.width() <= 0 || imageSize.height() <= 0)
        return;
    imageLabel->resize(labelSide(imageSize.width(), scale), labelSide(imageSize.height(), scale));
}

void ImageViewport::wheelEvent(QWheelEvent* event)
{
    if (!event->modifiers().testFlag(Qt::ControlModifier)) {
        QScrollArea::wheelEvent(event);
        return;
    }
    // One wheel notch is 120 units: two up give 1.44, one down 1/1.2, and finer wheels get a
    // fraction of a step.
    zoomBy(std::pow(1.2, event->angleDelta().y() / 120.0));
    event->accept();
}

void ImageViewport::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    if (fitToWindow)
        applyScale();
}

bool ImageViewport::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        // Null when the event holds no pinch; the base class then handles it.
        if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
            if (pinch->changeFlags().testFlag(QPinchGesture::ScaleFactorChanged))
                zoomBy(pinch->scaleFactor() / std::max(pinch->lastScaleFactor(), 0.001));
            gestures->accept(pinch);
            return true;
        }
    }
    return QScrollArea::viewportEvent(event);
}
