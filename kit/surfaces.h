#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QObject>
#include <QPointer>

class QAbstractButton;
class QBoxLayout;
class QVBoxLayout;

// The small widget kit the dialogs share: rounded panels, toggle switches
// with clickable captions, and the routine that fits a dialog to the screen
// and to a narrow parent window.
namespace Surfaces {

// A rounded panel in the Base colour with a faint outline.
class Card : public QFrame {
    Q_OBJECT

public:
    explicit Card(QWidget* parent = nullptr);
    ~Card() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Adds a Card to layout and returns its inner layout; a non-empty title
// becomes a bold heading at its top.
QVBoxLayout* card(QBoxLayout* layout, const QString& title);

// A check box drawn as a toggle switch; its caption is a PreferenceLabel.
class Switch : public QCheckBox {
    Q_OBJECT

public:
    explicit Switch(QWidget* parent = nullptr);
    ~Switch() override;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

// A word-wrapping caption that clicks its target button when clicked.
class PreferenceLabel : public QLabel {
    Q_OBJECT

public:
    PreferenceLabel(const QString& text, QAbstractButton* target, QWidget* parent = nullptr);
    ~PreferenceLabel() override;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointer<QAbstractButton> target;
};

// Keeps each button box of a fitted dialog horizontal while its buttons fit
// the dialog's width, and vertical otherwise; widens the dialog, up to its
// width limit, when a line edit's text grows beyond the field.
class DialogLayout : public QObject {
    Q_OBJECT

public:
    DialogLayout(QWidget* dialog, int widthLimit);
    ~DialogLayout() override;

    void relayout(int width);
    // The width at which, laid out as now, every line edit shows all of its
    // text and every button box has room for one row.
    int wantedWidth() const;
    // Widens the dialog to wantedWidth, never beyond the limit, never narrower.
    void widen();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Sized to its hint rather than by its builder.
    bool natural = false;

private:
    QPointer<QWidget> dialog;
    int widthLimit;
};

// Sizes a completely built dialog just before it runs: its natural size
// unless it was resized already, widened so that every line edit shows its
// whole text (a key, a link, a code) and every button box fits in one row,
// but no wider than the screen (or a parent window narrower than 600 px)
// and no taller than the screen.
void fitDialog(QWidget* dialog);

// Shows a name someone chose (a nickname, a remark, a file name) in label,
// shortened with an ellipsis to the label's width and given whole as the tool
// tip when shortened. The label then takes the room its layout leaves it
// instead of asking for the width of the whole name. Plain text only.
void showElided(QLabel* label, const QString& text);

} // namespace Surfaces
