#pragma once

#include <QScrollArea>
#include <QSize>

class QLabel;

// The image viewer's scroll area: zoom by buttons, Ctrl+wheel and pinch, or
// follow the viewport's size in fit mode.
class ImageViewport : public QScrollArea {
public:
    explicit ImageViewport(QWidget* parent = nullptr);
    ~ImageViewport() override;

    // Multiplies the scale, within the zoom limits, and leaves fit mode.
    void zoomBy(double factor);
    void setFitToWindow(bool fit) { fitToWindow = fit; }
    // In fit mode recomputes the scale, then sizes the label for it.
    void applyScale();

    QLabel* imageLabel = nullptr;
    QSize imageSize;

    double currentScale() const { return scale; }
    bool fitsWindow() const { return fitToWindow; }

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void resizeLabel();

    double scale = 1.0;
    bool fitToWindow = true;
};
