/*
 * Runs a modal dialog in which the user picks an unlock method and enters its secret, and returns
 * both. A change of method resets the inputs and shows only the rows that belong to it. Edits to
 * the password fields or the pattern lead to a validation that switches the OK button, and
 * pressing OK either closes the dialog or, for a new gesture, asks for a second drawing. Painting
 * and hit testing take the dot positions from the same function, so the dots react where they are
 * drawn.
 */
#include "account/unlockchooser.h"

#include "devices/credentialvault.h"
#include "kit/livelanguage.h"
#include "kit/question.h"
#include "kit/surfaces.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// These strings are the combo box data and the returned method, so they must stay untranslated;
// methodName supplies the visible text.
const QString passwordMethod = QStringLiteral("password");
const QString gestureMethod = QStringLiteral("gesture");
const QString biometricMethod = QStringLiteral("biometric");

// Dots needed before a pattern may be used.
constexpr int minimumPatternDots = 6;
// Characters needed for a new local unlock password.
constexpr int minimumUnlockPassword = 10;

QString methodName(const QString& method)
{
    if (method == gestureMethod)
        return QObject::tr("手势密码");
    if (method == biometricMethod)
        return QObject::tr("系统生物认证");
    return QObject::tr("本机解锁密码");
}

QString methodHint(const QString& method, bool storing)
{
    if (method == gestureMethod)
        return QObject::tr("连接至少六个不同的点，可滑动或逐点轻触。");
    if (method == biometricMethod)
        return QObject::tr("接下来将显示系统认证提示。");
    return storing ? QObject::tr("为这台设备设置至少十个字符的解锁密码。")
                   : QObject::tr("输入为这台设备设置的解锁密码。");
}

// Nine dots in a 3 x 3 grid; a pattern is the digits of the dots touched, in order.
class GesturePad : public QWidget {
public:
    explicit GesturePad(QWidget* parent)
        : QWidget(parent)
    {
    }
    ~GesturePad() override = default;

    // Holds distinct digits from 0 to 8 and so at most nine characters; touching the top left,
    // middle and bottom right dots gives "048".
    QString pattern;
    // Called after track adds a dot and after clear; it may be empty. Assigning pattern directly
    // does not call it.
    std::function<void()> onChanged;

    void clear()
    {
        pattern.clear();
        update();
        if (onChanged)
            onChanged();
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton)
            track(event->position());
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        // A move event names no single button, so the set of buttons held down is tested instead.
        if (event->buttons() & Qt::LeftButton)
            track(event->position());
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QSizeF area = size();
        const QColor highlight = palette().color(QPalette::Highlight);
        painter.setPen(QPen(highlight, 3, Qt::SolidLine));
        // Lines join each dot to the one before it, so a pattern of one dot draws none.
        for (qsizetype i = 1; i < pattern.size(); ++i)
            painter.drawLine(gestureDotCentre(area, pattern.at(i - 1).digitValue()),
                             gestureDotCentre(area, pattern.at(i).digitValue()));
        painter.setPen(Qt::NoPen);
        for (int dot = 0; dot < 9; ++dot) {
            const bool touched = pattern.contains(QChar(u'0' + dot));
            painter.setBrush(touched ? highlight : palette().color(QPalette::Mid));
            painter.drawEllipse(gestureDotCentre(area, dot), 8, 8);
        }
    }

private:
    // A touched dot joins the pattern once; a press keeps what was drawn, so
    // dots may be tapped one by one as well as joined in one stroke.
    void track(const QPointF& point)
    {
        const int dot = gestureDotAt(size(), point);
        if (dot < 0)
            return;
        const QChar digit(u'0' + dot);
        // Going back over a dot changes nothing: after "01", returning to dot 0 still leaves "01".
        if (pattern.contains(digit))
            return;
        pattern.append(digit);
        update();
        if (onChanged)
            onChanged();
    }
};

} // namespace

QPointF gestureDotCentre(const QSizeF& size, int dot)
{
    const double side = std::min(size.width(), size.height());
    const double cell = side / 3;
    // Centres the square grid in a pad that is wider or taller than it. A pad of 300 by 180 has
    // side 180, cell 60 and offset (60, 0), which puts dot 4 at (150, 90).
    const QPointF offset((size.width() - side) / 2, (size.height() - side) / 2);
    return offset + QPointF((dot % 3 + 0.5) * cell, (dot / 3 + 0.5) * cell);
}

int gestureDotAt(const QSizeF& size, const QPointF& point)
{
    // A seventh of the side is less than half a cell, which is a sixth, so the circles of
    // neighbouring dots do not overlap and a point matches one dot at most. With side 180 the
    // radius is about 25.7 and the dots are 60 apart.
    const double radius = std::min(size.width(), size.height()) / 7;
    for (int dot = 0; dot < 9; ++dot) {
        const QPointF apart = point - gestureDotCentre(size, dot);
        if (std::hypot(apart.x(), apart.y()) < radius)
            return dot;
    }
    return -1;
}

UnlockChoice chooseUnlock(QWidget* parent, CredentialVault& vault, const QStringList& methods, bool storing)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setObjectName(QStringLiteral("credentialPrompt"));
    dialog.setWindowTitle(storing ? QObject::tr("保留登录凭据") : QObject::tr("解锁已保存的登录凭据"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* method = new QComboBox(&dialog);
    method->setObjectName(QStringLiteral("unlockMethod"));
    for (const QString& name : methods) {
        if (vault.supports(name))
            method->addItem(methodName(name), name);
    }
    if (method->count() == 0)
        return {};

    auto* hint = new QLabel(&dialog);
    hint->setWordWrap(true);
    auto* password = new QLineEdit(&dialog);
    password->setObjectName(QStringLiteral("localUnlockPassword"));
    password->setEchoMode(QLineEdit::Password);
    auto* repeat = new QLineEdit(&dialog);
    repeat->setObjectName(QStringLiteral("repeatUnlockPassword"));
    repeat->setEchoMode(QLineEdit::Password);
    repeat->setPlaceholderText(QObject::tr("再次输入本机解锁密码"));
    auto* pad = new GesturePad(&dialog);
    pad->setObjectName(QStringLiteral("gesturePad"));
    pad->setMinimumSize(180, 180);
    pad->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* redraw = new QPushButton(QObject::tr("重新绘制"), &dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    for (QWidget* row : std::initializer_list<QWidget*>{method, hint, password, repeat, pad, redraw, buttons})
        layout->addWidget(row);

    const auto current = [method] { return method->currentData().toString(); };
    // The lambdas capture locals of this function by reference, which holds because exec below
    // runs the dialog before the function returns.
    const auto validate = [&] {
        const QString chosen = current();
        // A method name not handled below leaves OK disabled. Biometric needs no input here, a new
        // password needs ten characters and an equal repeat, and an existing one only has to be
        // non-empty.
        bool usable = false;
        if (chosen == biometricMethod)
            usable = true;
        else if (chosen == gestureMethod)
            usable = pad->pattern.size() >= minimumPatternDots;
        else if (chosen == passwordMethod)
            usable = storing ? password->text().size() >= minimumUnlockPassword && repeat->text() == password->text()
                             : !password->text().isEmpty();
        buttons->button(QDialogButtonBox::Ok)->setEnabled(usable);
    };
    pad->onChanged = validate;

    // A pattern for saving is drawn twice; the first one waits here.
    QString firstPattern;
    // Everything typed or drawn is dropped on a change of method, so a hidden row cannot carry a
    // secret over and a half-finished gesture setup starts again.
    const auto methodChanged = [&] {
        const QString chosen = current();
        password->clear();
        repeat->clear();
        pad->clear();
        firstPattern.clear();
        hint->setText(methodHint(chosen, storing));
        password->setVisible(chosen == passwordMethod);
        repeat->setVisible(chosen == passwordMethod && storing);
        pad->setVisible(chosen == gestureMethod);
        redraw->setVisible(chosen == gestureMethod);
        validate();
    };
    const auto acceptStep = [&] {
        // Only a new gesture takes two steps. A new password was already compared with its repeat
        // in validate, and unlocking needs a single entry.
        if (!storing || current() != gestureMethod) {
            dialog.accept();
            return;
        }
        // An empty firstPattern marks the first round. This works because OK is enabled only from
        // six dots on, so a stored first pattern is not empty. Clearing the pad disables OK again
        // until the second drawing is long enough.
        if (firstPattern.isEmpty()) {
            firstPattern = pad->pattern;
            pad->clear();
            hint->setText(QObject::tr("请再次绘制相同的手势。"));
        } else if (firstPattern == pad->pattern) {
            dialog.accept();
        } else {
            // A mismatch discards both drawings: "012345" followed by "012348" starts from the
            // first round.
            firstPattern.clear();
            pad->clear();
            hint->setText(QObject::tr("两次手势不同，请重新设置。"));
        }
    };

    // Clears only the current drawing; a first pattern already waiting is kept for comparison.
    QObject::connect(redraw, &QPushButton::clicked, &dialog, [pad] { pad->clear(); });
    QObject::connect(method, &QComboBox::currentIndexChanged, &dialog, methodChanged);
    QObject::connect(password, &QLineEdit::textChanged, &dialog, validate);
    QObject::connect(repeat, &QLineEdit::textChanged, &dialog, validate);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, acceptStep);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // The combo box selected its first item before the signal was connected, so the initial rows,
    // hint and OK state are set by hand.
    methodChanged();
    Surfaces::fitDialog(&dialog);
    LiveLanguage::attach(&dialog);
    if (held.exec() != QDialog::Accepted)
        return {};
    const QString chosen = current();
    // For the biometric method the secret is empty, since methodChanged cleared the password field
    // and then hid it.
    return {chosen, chosen == gestureMethod ? pad->pattern : password->text()};
}
