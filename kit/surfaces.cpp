#include "kit/surfaces.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>

#include <algorithm>

namespace Surfaces {

Card::Card(QWidget* parent)
    : QFrame(parent)
{
}

Card::~Card() = default;

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor outline = palette().color(QPalette::WindowText);
    outline.setAlpha(28);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(palette().brush(QPalette::Base));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10, Qt::AbsoluteSize);
}

QVBoxLayout* card(QBoxLayout* layout, const QString& title)
{
    auto* panel = new Card(layout->parentWidget());
    layout->addWidget(panel);
    auto* inner = new QVBoxLayout(panel);
    inner->setContentsMargins(14, 12, 14, 12);
    inner->setSpacing(8);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title, panel);
        QFont font = heading->font();
        font.setWeight(QFont::Bold);
        heading->setFont(font);
        heading->setWordWrap(true);
        inner->addWidget(heading);
    }
    return inner;
}

namespace {

// The track's height: the font's line height, but never below 18 px.
int trackHeight(const QWidget& widget)
{
    return std::max(widget.fontMetrics().height(), 18);
}

} // namespace

Switch::Switch(QWidget* parent)
    : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
}

Switch::~Switch() = default;

QSize Switch::sizeHint() const
{
    const int a = trackHeight(*this);
    return {2 * a + 6, std::max(a + 8, 28)};
}

void Switch::paintEvent(QPaintEvent*)
{
    const int a = trackHeight(*this);
    const QRectF track((width() - 2 * a) / 2.0, (height() - a) / 2.0, 2 * a, a);
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const bool on = isChecked();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor trackColour = palette().color(group, QPalette::Highlight);
    if (!on) {
        trackColour = palette().color(group, QPalette::WindowText);
        trackColour.setAlpha(120);
    }
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, a / 2.0, a / 2.0);

    const bool farEnd = on == (layoutDirection() == Qt::LeftToRight);
    const QRectF knob(track.x() + 3 + (farEnd ? a : 0), track.y() + 3, a - 6, a - 6);
    painter.setBrush(palette().color(group, on ? QPalette::HighlightedText : QPalette::Base));
    painter.drawEllipse(knob);

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), a / 2.0 + 2, a / 2.0 + 2);
    }
}

bool Switch::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}

PreferenceLabel::PreferenceLabel(const QString& text, QAbstractButton* targetButton, QWidget* parent)
    : QLabel(text, parent)
    , target(targetButton)
{
    setWordWrap(true);
    setBuddy(targetButton);
}

PreferenceLabel::~PreferenceLabel() = default;

void PreferenceLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && target) {
        target->click();
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

namespace {

// The layout margins a button box's row has to share the dialog's width with.
int sideMargins(const QWidget& dialog)
{
    if (const QLayout* top = dialog.layout()) {
        const QMargins m = top->contentsMargins();
        return m.left() + m.right();
    }
    return 0;
}

// The width of a button box's shown buttons side by side.
int rowWidth(const QDialogButtonBox& box)
{
    const int spacing = std::max(box.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &box), 6);
    int needed = 0;
    int shown = 0;
    for (const QAbstractButton* button : box.buttons()) {
        if (button->isHidden())
            continue;
        needed += button->sizeHint().width() + (shown > 0 ? spacing : 0);
        ++shown;
    }
    return needed;
}

// Button boxes of windows nested in the dialog keep their own layout.
QList<QDialogButtonBox*> ownButtonBoxes(QWidget& dialog)
{
    QList<QDialogButtonBox*> boxes;
    for (QDialogButtonBox* box : dialog.findChildren<QDialogButtonBox*>()) {
        if (box->window() == &dialog)
            boxes.append(box);
    }
    return boxes;
}

// The line edits that show a text of their own: not those inside spin boxes
// or combo boxes, nor those of nested windows.
QList<QLineEdit*> ownFields(QWidget& dialog)
{
    QList<QLineEdit*> fields;
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>()) {
        const QWidget* holder = field->parentWidget();
        if (field->window() != &dialog || field->isHidden() || qobject_cast<const QAbstractSpinBox*>(holder)
            || qobject_cast<const QComboBox*>(holder))
            continue;
        fields.append(field);
    }
    return fields;
}

// The width a line edit needs to show the whole of its text (or placeholder).
int fieldWidthFor(const QLineEdit& field)
{
    const QFontMetrics metrics = field.fontMetrics();
    // The size hint is room for 17 "x" plus the frame, margins and padding.
    const int chrome = field.sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
    const QString text = field.text().isEmpty() ? field.placeholderText() : field.displayText();
    // Two more for the cursor at the end.
    return metrics.horizontalAdvance(text) + chrome + 2;
}

// Lays the dialog's children out at its present size, also while it is hidden.
void layOutNow(QWidget& dialog)
{
    if (QLayout* top = dialog.layout()) {
        top->invalidate();
        top->activate();
    }
}

} // namespace

DialogLayout::DialogLayout(QWidget* watched, int limit)
    : QObject(watched)
    , dialog(watched)
    , widthLimit(limit)
{
    for (QLineEdit* field : ownFields(*watched))
        connect(field, &QLineEdit::textChanged, this, [this] { widen(); });
}

DialogLayout::~DialogLayout() = default;

void DialogLayout::relayout(int width)
{
    if (!dialog)
        return;
    const int available = width - sideMargins(*dialog) - 7;
    for (QDialogButtonBox* box : ownButtonBoxes(*dialog)) {
        const Qt::Orientation wanted = rowWidth(*box) < available ? Qt::Horizontal : Qt::Vertical;
        // Setting the same orientation again would only request another layout.
        if (box->orientation() != wanted)
            box->setOrientation(wanted);
    }
}

int DialogLayout::wantedWidth() const
{
    if (!dialog)
        return 0;
    int wanted = dialog->width();
    for (const QLineEdit* field : ownFields(*dialog))
        wanted = std::max(wanted, dialog->width() + fieldWidthFor(*field) - field->width());
    // One more than relayout's limit, which is still vertical.
    for (const QDialogButtonBox* box : ownButtonBoxes(*dialog))
        wanted = std::max(wanted, rowWidth(*box) + sideMargins(*dialog) + 8);
    return wanted;
}

void DialogLayout::widen()
{
    if (!dialog)
        return;
    layOutNow(*dialog);
    const int width = std::min(wantedWidth(), widthLimit);
    if (width <= dialog->width())
        return;
    relayout(width);
    int height = dialog->height();
    // A dialog sized to its hint gives back the height that wrapped text no longer needs.
    if (natural && dialog->layout() && dialog->layout()->hasHeightForWidth()) {
        const int wanted = std::max(dialog->layout()->totalHeightForWidth(width), dialog->minimumHeight());
        if (wanted > 0)
            height = std::min(height, wanted);
    }
    dialog->resize(width, height);
    // A dialog already on screen that grows past the screen's right edge
    // moves left, so that its far side and buttons stay in reach.
    if (dialog->isWindow() && dialog->isVisible()) {
        const QRect available = dialog->screen()->availableGeometry();
        const int overflow = dialog->frameGeometry().right() - available.right();
        if (overflow > 0)
            dialog->move(std::max(available.left(), dialog->x() - overflow), dialog->y());
    }
    layOutNow(*dialog);
}

bool DialogLayout::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == dialog) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::LayoutRequest:
            relayout(dialog->width());
            break;
        default:
            break;
        }
    }
    return false;
}

void fitDialog(QWidget* dialog)
{
    const QRect available = dialog->screen()->availableGeometry();
    int widthLimit = available.width();
    if (const QWidget* parent = dialog->parentWidget()) {
        const int parentWidth = parent->window()->width();
        if (parentWidth < 600 && parentWidth <= available.width())
            widthLimit = parentWidth;
    }
    auto* layout = new DialogLayout(dialog, widthLimit);
    layout->natural = !dialog->testAttribute(Qt::WA_Resized);
    if (layout->natural)
        dialog->adjustSize();
    const int width = std::min(dialog->width(), widthLimit);
    const int height = std::min(dialog->height(), available.height());
    layout->relayout(width);
    // A box turned vertical lowers the dialog's minimum width only once laid out again.
    layOutNow(*dialog);
    dialog->resize(width, height);
    layout->widen();
    dialog->installEventFilter(layout);
}

namespace {

// Keeps the whole text of an elided label and shortens it again on every resize.
class ElidedText : public QObject {
public:
    explicit ElidedText(QLabel* label)
        : QObject(label)
        , label(label)
    {
        setObjectName(QStringLiteral("elidedText"));
        label->installEventFilter(this);
    }

    void setText(const QString& text)
    {
        whole = text;
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
            apply();
        return false;
    }

private:
    void apply()
    {
        const QString shown = label->fontMetrics().elidedText(whole, Qt::ElideRight, label->contentsRect().width());
        if (label->text() != shown)
            label->setText(shown);
        label->setToolTip(shown == whole ? QString() : whole);
    }

    QLabel* label;
    QString whole;
};

} // namespace

void showElided(QLabel* label, const QString& text)
{
    auto* elided = label->findChild<ElidedText*>(QStringLiteral("elidedText"), Qt::FindDirectChildrenOnly);
    if (!elided) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(false);
        // The whole text would otherwise set the label's (and its window's) minimum
        // width; the label takes the room left over beside its neighbours instead.
        label->setMinimumWidth(1);
        label->setSizePolicy(QSizePolicy::Expanding, label->sizePolicy().verticalPolicy());
        elided = new ElidedText(label);
    }
    elided->setText(text);
}

} // namespace Surfaces
