/*
 * Runs modal dialogs in nested event loops, where the dialog or its window may be deleted before
 * the loop returns. The message, input and file boxes go through a Question holder to
 * Questions::exec, which lists the dialog as running and watches its window. Hiding that window or
 * calling closeAll rejects the dialog. Callers read a box only after checking that it still
 * exists.
 */
#include "kit/question.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QList>

namespace {

// The questions running now, the innermost last.
QList<QPointer<QDialog>>& running()
{
    static QList<QPointer<QDialog>> questions;
    return questions;
}

// Closes a question, unanswered, when the window it belongs to is closed or hidden: a
// hidden window's question could never be answered, and its window may be on its way out.
class WindowWatch : public QObject {
public:
    WindowWatch(QWidget* window, QDialog* question)
        : QObject(question)
        , question(question)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A minimised window is hidden by the system; it comes back with its question.
        if (event->type() == QEvent::Hide && !event->spontaneous() && question && question->isVisible())
            question->reject();
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QDialog> question;
};

bool below(const QWidget* widget, const QWidget* ancestor)
{
    // Starts at the widget itself, so a widget counts as below itself, and closeAll also closes a
    // question passed to it directly.
    for (; widget; widget = widget->parentWidget()) {
        if (widget == ancestor)
            return true;
    }
    return false;
}

} // namespace

int Questions::exec(QDialog* question)
{
    const QPointer<QDialog> guard(question);
    QPointer<WindowWatch> watch;
    if (QWidget* parent = question->parentWidget())
        watch = new WindowWatch(parent->window(), question);
    running().append(guard);
    const int result = question->exec();
    running().removeAll(guard);
    // Drops entries whose dialogs were deleted while they ran, as their pointers have turned null.
    running().removeAll(nullptr);
    // A dialog that outlives this call may be run again, and each run would otherwise leave one
    // more watch on the window. If the dialog is gone, so is the watch, and the pointer is null.
    delete watch.data();
    // Reads the guard and not the dialog: one deleted during its loop counts as rejected, whatever
    // exec() returned.
    return guard ? result : int(QDialog::Rejected);
}

void Questions::closeAll(QWidget* window)
{
    const QList<QPointer<QDialog>> questions = running();
    // Goes from the innermost outwards, since an outer exec() can return only after those nested
    // in it. It walks a copy, as rejecting a question may change the shared list or delete others
    // in it.
    for (qsizetype i = questions.size() - 1; i >= 0; --i) {
        QDialog* question = questions.at(i);
        if (question && below(question, window))
            question->reject();
    }
}

QMessageBox::StandardButton Questions::ask(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                           const QString& text, QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton, Qt::TextFormat format)
{
    Question<QMessageBox> box(icon, title, text, buttons, parent);
    box->setTextFormat(format);
    // With NoButton the message box is left to choose its default button itself.
    if (defaultButton != QMessageBox::NoButton)
        box->setDefaultButton(defaultButton);
    box.exec();
    // A box rejected from code, as WindowWatch and closeAll do, still exists but has no clicked
    // button, so both checks are needed.
    if (!box || !box->clickedButton())
        return QMessageBox::NoButton;
    return box->standardButton(box->clickedButton());
}

namespace {

// Runs the input box; whether it was answered, stored in *ok when given.
bool answered(Question<QInputDialog>& box, bool* ok)
{
    const bool accepted = box.exec() == QDialog::Accepted && box;
    if (ok)
        *ok = accepted;
    return accepted;
}

} // namespace

QString Questions::getText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                           const QString& text, bool* ok)
{
    Question<QInputDialog> box(parent);
    box->setWindowTitle(title);
    box->setLabelText(label);
    box->setTextEchoMode(mode);
    box->setTextValue(text);
    return answered(box, ok) ? box->textValue() : QString();
}

QString Questions::getMultiLineText(QWidget* parent, const QString& title, const QString& label, const QString& text,
                                    bool* ok)
{
    Question<QInputDialog> box(parent);
    box->setWindowTitle(title);
    box->setLabelText(label);
    box->setOptions(QInputDialog::UsePlainTextEditForTextInput);
    box->setTextValue(text);
    return answered(box, ok) ? box->textValue() : QString();
}

int Questions::getInt(QWidget* parent, const QString& title, const QString& label, int value, int minimum, int maximum,
                      int step, bool* ok)
{
    Question<QInputDialog> box(parent);
    box->setWindowTitle(title);
    box->setLabelText(label);
    // The range goes in before the value, so that the value is held to this range and not to the
    // dialog's initial one.
    box->setIntRange(minimum, maximum);
    box->setIntValue(value);
    box->setIntStep(step);
    // Without an answer the starting value comes back, so only *ok tells a cancelled box from an
    // unchanged number.
    return answered(box, ok) ? box->intValue() : value;
}

QString Questions::getItem(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                           int current, bool editable, bool* ok)
{
    // An index outside the list gives an empty text: with two items and current 5, the box starts
    // from "". The same text is returned when the box is not answered.
    const QString text = items.value(current);
    Question<QInputDialog> box(parent);
    box->setWindowTitle(title);
    box->setLabelText(label);
    box->setComboBoxItems(items);
    box->setTextValue(text);
    box->setComboBoxEditable(editable);
    return answered(box, ok) ? box->textValue() : text;
}

namespace {

QString fileName(QWidget* parent, const QString& caption, const QString& directory, const QString& filter, bool save)
{
    Question<QFileDialog> dialog(parent, caption, directory, filter);
    if (save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
    } else {
        // Opening accepts only a file that exists; saving leaves the mode alone, so a new name can
        // be typed.
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    if (dialog.exec() != QDialog::Accepted || !dialog)
        return {};
    // value(0) gives an empty path if nothing is selected, the same result as for a cancelled
    // dialog.
    return dialog->selectedFiles().value(0);
}

} // namespace

QString Questions::getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter)
{
    return fileName(parent, caption, directory, filter, false);
}

QString Questions::getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter)
{
    return fileName(parent, caption, directory, filter, true);
}
