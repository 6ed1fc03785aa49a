#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class QSlider;

// The crop dialog's canvas: the picture under a round guide, moved by mouse,
// touch and keys, zoomed through the dialog's slider.
class CropView : public QWidget {
public:
    CropView(QImage picture, QSlider* zoom, QWidget* parent);
    ~CropView() override;

    void reset();
    // Keeps the cut-out inside the picture.
    void clamp();

    QPointF cropCentre() const { return centre; }
    // The part of the picture, in picture pixels, that fills the crop square.
    QRectF sourceSquare() const;
    const QImage& picture() const { return image; }

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF cropSquare() const;
    qreal sourceSide() const;
    qreal scale() const;

    QImage image;
    QSlider* zoomSlider;
    QPointF centre;
    QPointF lastPoint;
    bool dragging = false;
    int touchPoints = 0;
    int pinchStartZoom = 100;
    qreal pinchStartDistance = 0;
};
