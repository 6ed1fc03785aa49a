/*
 * Lets the user choose a square of a picture and encodes it as a small PNG. cropAvatar checks and
 * decodes the file, hands the picture to a CropView, runs the dialog and, once accepted, draws the
 * view's sourceSquare into the avatar. The slider holds the only copy of the zoom, while the view
 * holds the centre of the square in picture pixels. Pointer movement arrives in widget pixels and
 * goes through scale() to become picture pixels. Whatever moves the centre or changes the zoom
 * must be followed by clamp(), or the square could leave the picture.
 */
#include "conversation_view/cropavatar.h"
#include "kit/question.h"
#include "conversation_view/cropview.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 maxFileBytes = 16 * 1024 * 1024;
constexpr qint64 maxPixels = 25000000;
constexpr int maxReadSide = 1536;
// The same byte limit as in decodeAvatar; a larger result here would be refused there.
constexpr qsizetype maxAvatarBytes = 12288;
// Must stay in descending order, because the export takes the first side that fits.
constexpr int exportSides[] = {96, 80, 64, 48, 32};

} // namespace

CropView::CropView(QImage picture, QSlider* zoom, QWidget* parent)
    : QWidget(parent)
    , image(std::move(picture))
    , zoomSlider(zoom)
{
}

CropView::~CropView() = default;

QRectF CropView::cropSquare() const
{
    // Leaves two pixels around the square for the focus frame, and never drops below 1 because
    // scale() divides by it. A 100×140 widget gives side 96 at (2, 22).
    const qreal side = std::max(std::min(width(), height()) - 4, 1);
    return {(width() - side) / 2, (height() - side) / 2, side, side};
}

qreal CropView::sourceSide() const
{
    // The slider value is a percentage of magnification, so the visible side shrinks as it grows:
    // a 1200×800 picture shows 800 pixels at 100 and 200 at 400. The value must never be 0.
    return 100.0 / zoomSlider->value() * std::min(image.width(), image.height());
}

qreal CropView::scale() const
{
    // Picture pixels per widget pixel. With 400 picture pixels shown in a square 200 wide it is 2,
    // so dragging 10 pixels to the right moves the centre 20 to the left.
    return sourceSide() / cropSquare().width();
}

QRectF CropView::sourceSquare() const
{
    const qreal side = sourceSide();
    return {centre.x() - side / 2, centre.y() - side / 2, side, side};
}

void CropView::clamp()
{
    // The centre must stay half a side away from each edge. For 1200×800 at zoom 200, half is 200,
    // so x may run from 200 to 1000 and y from 200 to 600; at zoom 100, y is pinned to 400. A zoom
    // of at least 100 keeps the side within the shorter edge, so the bounds cannot cross.
    const qreal half = sourceSide() / 2;
    centre.setX(std::max(half, std::min(image.width() - half, centre.x())));
    centre.setY(std::max(half, std::min(image.height() - half, centre.y())));
}

void CropView::reset()
{
    centre = QPointF(image.width() / 2.0, image.height() / 2.0);
    zoomSlider->setValue(100);
    // Setting the slider to a value it already has emits no signal, so the clamp and repaint are
    // done here as well.
    clamp();
    update();
}

bool CropView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate: {
        const auto* touch = static_cast<QTouchEvent*>(event);
        QList<QPointF> held;
        for (const QEventPoint& point : touch->points()) {
            // A finger being lifted no longer counts. Going from two fingers to one therefore
            // changes the count and starts a new reference below, instead of making the picture
            // jump from the midpoint to the remaining finger.
            if (point.state() != QEventPoint::Released)
                held.append(point.position());
        }
        if (held.isEmpty()) {
            touchPoints = 0;
            event->accept();
            return true;
        }
        const int count = held.size() >= 2 ? 2 : 1;
        const QPointF point = count == 2 ? (held.at(0) + held.at(1)) / 2 : held.at(0);
        const qreal distance = count == 2 ? QLineF(held.at(0), held.at(1)).length() : 0;
        if (count == touchPoints) {
            // The same gesture goes on: pan, and pinch with two fingers.
            centre -= (point - lastPoint) * scale();
            if (count == 2 && pinchStartDistance > 1)
                zoomSlider->setValue(qRound(pinchStartZoom * distance / pinchStartDistance));
        } else {
            // The number of fingers changed: this event moves nothing and only records the
            // reference that later updates are compared with.
            pinchStartZoom = zoomSlider->value();
            pinchStartDistance = distance;
        }
        touchPoints = count;
        lastPoint = point;
        clamp();
        update();
        // Accepting the touch keeps the later updates coming to this widget and stops Qt from
        // turning it into mouse events, which would pan a second time.
        event->accept();
        return true;
    }
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        touchPoints = 0;
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

void CropView::mousePressEvent(QMouseEvent* event)
{
    // A drag can begin only inside the square, but once begun it goes on outside it until the left
    // button is released.
    if (event->button() != Qt::LeftButton || !cropSquare().contains(event->position()))
        return;
    dragging = true;
    lastPoint = event->position();
    setCursor(Qt::ClosedHandCursor);
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void CropView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging)
        return;
    // The picture follows the pointer.
    centre -= (event->position() - lastPoint) * scale();
    lastPoint = event->position();
    clamp();
    update();
}

void CropView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = false;
    setCursor(Qt::OpenHandCursor);
}

void CropView::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    // Only the direction counts, so each event changes the zoom by 10 whatever its delta. The
    // slider's signal does the clamping and repainting.
    if (delta != 0)
        zoomSlider->setValue(zoomSlider->value() + (delta > 0 ? 10 : -10));
    event->accept();
}

void CropView::keyPressEvent(QKeyEvent* event)
{
    // A step is 2% of the visible side, or 10% with Shift, so it covers the same distance on
    // screen at every zoom. For 1200×800 at zoom 200 that is 8 or 40 picture pixels.
    const qreal step = std::min(image.width(), image.height()) * (100.0 / zoomSlider->value())
        * (event->modifiers().testFlag(Qt::ShiftModifier) ? 0.1 : 0.02);
    switch (event->key()) {
    case Qt::Key_Plus:
    // On many layouts plus is Shift with this key, so it zooms in without Shift too.
    case Qt::Key_Equal:
        zoomSlider->setValue(zoomSlider->value() + 10);
        break;
    case Qt::Key_Minus:
        zoomSlider->setValue(zoomSlider->value() - 10);
        break;
    case Qt::Key_Home:
        centre = QPointF(image.width() / 2.0, image.height() / 2.0);
        zoomSlider->setValue(100);
        break;
    case Qt::Key_Left:
        centre.rx() -= step;
        break;
    case Qt::Key_Right:
        centre.rx() += step;
        break;
    case Qt::Key_Up:
        centre.ry() -= step;
        break;
    case Qt::Key_Down:
        centre.ry() += step;
        break;
    default:
        // Escape and Enter still reach the dialog.
        QWidget::keyPressEvent(event);
        return;
    }
    // Arrow keys change the centre without any slider signal, so the limits and the repaint have
    // to be handled here.
    clamp();
    update();
    event->accept();
}

void CropView::paintEvent(QPaintEvent*)
{
    const QRectF square = cropSquare();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(square, image, sourceSquare());

    // Dim the corners outside the circle the avatar will show.
    QPainterPath corners;
    // The circle lies in both shapes and is counted twice, so odd-even filling leaves it clear and
    // darkens only the corners.
    corners.setFillRule(Qt::OddEvenFill);
    corners.addRect(square);
    corners.addEllipse(square);
    painter.fillPath(corners, QColor(0, 0, 0, 110));

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawEllipse(square.adjusted(1, 1, -1, -1));
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // Moved out by one pixel with a pen two wide, the frame fills exactly the margin
        // cropSquare() leaves.
        painter.drawRect(square.adjusted(-1, -1, 1, 1));
    }
}

std::optional<QByteArray> cropAvatar(QWidget* parent, const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    // Every limit is checked before a single pixel is decoded.
    if (QFileInfo(path).size() > maxFileBytes)
        return QByteArray();
    QImageReader reader(path);
    const QSize size = reader.size();
    // An unreadable picture reports a size of -1×-1 and is stopped here. The product is taken in
    // 64 bits because 50000×50000 would overflow an int.
    if (size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > maxPixels)
        return QByteArray();
    reader.setAutoTransform(true);
    // Large pictures are reduced while decoding, for example 3072×2048 to 1536×1024. The box is
    // square, so a later rotation by the orientation tag still fits it.
    if (std::max(size.width(), size.height()) > maxReadSide)
        reader.setScaledSize(size.scaled(maxReadSide, maxReadSide, Qt::KeepAspectRatio));
    QImage picture = reader.read();
    if (picture.isNull())
        return QByteArray();

    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setObjectName(QStringLiteral("avatarCropDialog"));
    dialog.setWindowTitle(QObject::tr("裁剪头像"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* zoom = new QSlider(Qt::Horizontal, &dialog);
    zoom->setObjectName(QStringLiteral("avatarCropZoom"));
    zoom->setAccessibleName(QObject::tr("缩放"));
    // Raises the slider from its initial 0 to 100. This has to come before the view is used, since
    // the view divides by the value.
    zoom->setRange(100, 400);

    auto* view = new CropView(std::move(picture), zoom, &dialog);
    view->setObjectName(QStringLiteral("avatarCropCanvas"));
    view->setAccessibleName(QObject::tr("头像裁剪区"));
    view->setAccessibleDescription(QObject::tr("方向键移动，加减键缩放，Home 键复位。"));
    view->setFocusPolicy(Qt::StrongFocus);
    view->setCursor(Qt::OpenHandCursor);
    view->setMinimumSize(100, 100);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setAttribute(Qt::WA_AcceptTouchEvents);
    // Moves the centre from (0, 0) to the middle of the picture before the first paint.
    view->reset();
    // Zoom changes from the slider, wheel, keys and pinch all pass through here. Zooming out
    // widens the square, which may push it over an edge until it is clamped.
    QObject::connect(zoom, &QSlider::valueChanged, view, [view] {
        view->clamp();
        view->update();
    });

    layout->addWidget(view, 1);
    auto* hint = new QLabel(QObject::tr("拖动调整位置，滑动缩放。圆圈内为头像显示范围。"), &dialog);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QObject::tr("缩放"), &dialog));
    row->addWidget(zoom, 1);
    auto* resetButton = new QPushButton(QObject::tr("复位"), &dialog);
    resetButton->setObjectName(QStringLiteral("avatarCropReset"));
    row->addWidget(resetButton);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* confirm = buttons->addButton(QObject::tr("使用头像"), QDialogButtonBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("avatarCropConfirm"));
    confirm->setDefault(true);
    buttons->addButton(QObject::tr("取消"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    QObject::connect(resetButton, &QPushButton::clicked, view, &CropView::reset);

    const QRect screen = dialog.screen()->availableGeometry();
    dialog.resize(std::min(420, screen.width()), std::min(500, screen.height()));

    if (held.exec() != QDialog::Accepted)
        return std::nullopt;

    // The largest of the sizes whose PNG fits; the circle was only a guide.
    const QRectF source = view->sourceSquare();
    for (const int side : exportSides) {
        QByteArray png;
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly))
            continue;
        QImage avatar(side, side, QImage::Format_ARGB32_Premultiplied);
        avatar.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is saved.
            QPainter painter(&avatar);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(avatar.rect()), view->picture(), source);
        }
        if (avatar.save(&buffer, "PNG") && png.size() <= maxAvatarBytes)
            return png;
    }
    // Even the smallest side was too large. The empty array tells the caller this was a failure,
    // while no value means the user cancelled.
    return QByteArray();
}
