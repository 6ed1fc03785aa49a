#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <utility>

class QWidget;

namespace Questions {

// Runs a question made on the heap in its own event loop. The window that asks may close
// or be deleted meanwhile (a sign-out, an account change or a group change closes
// windows), taking the question along: the result is then QDialog::Rejected. The question
// also closes unanswered, as Rejected, when the window it belongs to is closed or hidden.
int exec(QDialog* question);

// Closes, unanswered, every question still open below window: for a window that stays
// while the account it asked for goes.
void closeAll(QWidget* window);

// QMessageBox's own questions and notices, asked the safe way. A box closed unanswered
// gives NoButton.
QMessageBox::StandardButton ask(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                Qt::TextFormat format = Qt::AutoText);
inline QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ask(parent, QMessageBox::Question, title, text, buttons, defaultButton);
}
inline QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ask(parent, QMessageBox::Information, title, text, buttons, defaultButton);
}
inline QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ask(parent, QMessageBox::Warning, title, text, buttons, defaultButton);
}

// QInputDialog's and QFileDialog's own input boxes, asked the safe way. A box closed
// unanswered answers as if cancelled: *ok false, an empty text or path.
QString getText(QWidget* parent, const QString& title, const QString& label,
                QLineEdit::EchoMode mode = QLineEdit::Normal, const QString& text = QString(), bool* ok = nullptr);
QString getMultiLineText(QWidget* parent, const QString& title, const QString& label, const QString& text = QString(),
                         bool* ok = nullptr);
int getInt(QWidget* parent, const QString& title, const QString& label, int value, int minimum, int maximum, int step,
           bool* ok);
QString getItem(QWidget* parent, const QString& title, const QString& label, const QStringList& items, int current,
                bool editable, bool* ok);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory = QString(),
                        const QString& filter = QString());
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory = QString(),
                        const QString& filter = QString());

} // namespace Questions

// A dialog of ours (or a box built by hand) asked the safe way: made on the heap, held
// by a QPointer, run by Questions::exec, and deleted with the Question unless the window
// that asked took it along. After exec() the dialog is there to read only while the
// Question tests true; an accepted answer implies it is.
template <class Dialog>
class Question {
public:
    template <class... Args>
    explicit Question(Args&&... args)
        : dialog(new Dialog(std::forward<Args>(args)...))
    {
    }
    ~Question() { delete dialog.data(); }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    Dialog& operator*() const { return *dialog; }
    Dialog* operator->() const { return dialog.data(); }
    Dialog* get() const { return dialog.data(); }
    explicit operator bool() const { return !dialog.isNull(); }

    int exec() { return Questions::exec(dialog.data()); }

private:
    QPointer<Dialog> dialog;
};
