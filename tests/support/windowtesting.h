#pragma once

// Helpers for tests that drive real windows offscreen.

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QList>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>

// How the windows name the platform of a device of this build.
#if defined(Q_OS_WIN)
inline const QString thisPlatformLabel = QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
inline const QString thisPlatformLabel = QStringLiteral("macOS");
#else
inline const QString thisPlatformLabel = QStringLiteral("Linux");
#endif

// Settings of this test process go to `directory`, never to the user's own.
inline void isolateSettings(const QString& directory)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velmor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, directory);
    qunsetenv("VELMOR_LANGUAGE");
}

// The menu bar's menu with this title, or null.
inline QMenu* menuTitled(QMainWindow* window, const QString& title)
{
    for (QAction* action : window->menuBar()->actions()) {
        if (action->text() == title)
            return action->menu();
    }
    return nullptr;
}

// The widget below root with this object name and class, or null.
template <class T>
T* named(QObject* root, const char* name)
{
    return root->findChild<T*>(QLatin1String(name));
}

// The row of the list whose item carries this id as its Qt::UserRole data, or -1.
inline int rowOf(QListWidget* list, const QString& id)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(Qt::UserRole).toString() == id)
            return row;
    }
    return -1;
}

// The item of that row, or null.
inline QListWidgetItem* itemFor(QListWidget* list, const QString& id)
{
    const int row = rowOf(list, id);
    return row < 0 ? nullptr : list->item(row);
}

// Saves what the widget shows as <name> in the screenshots folder CTest names.
inline bool saveScreenshot(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
    if (folder.isEmpty())
        return true;  // run by hand without a folder: nothing to keep
    QDir().mkpath(folder);
    // A dialog answered on its first turn may not have placed its children yet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return widget->grab().save(folder + "/" + name);
}

// The colour a menu draws an entry's text in: of the pixels of the entry's row,
// the one farthest from the row's own background.
inline QColor entryInk(QMenu* menu, QAction* action)
{
    const QImage image = menu->grab().toImage();
    const QRect row = menu->actionGeometry(action) & image.rect();
    const QColor background = image.pixelColor(row.left() + 1, row.center().y());
    QColor ink = background;
    int farthest = 0;
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            const int distance = std::abs(colour.red() - background.red())
                + std::abs(colour.green() - background.green()) + std::abs(colour.blue() - background.blue());
            if (distance > farthest) {
                farthest = distance;
                ink = colour;
            }
        }
    }
    return ink;
}

// How far apart two colours are: the sum of their channels' differences.
inline int colourDistance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// Clicks the button below root that shows exactly this text; false when there is none.
inline bool clickButton(QWidget* root, const QString& text)
{
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (button->text() == text && button->isVisible()) {
            button->click();
            return true;
        }
    }
    return false;
}

// Answers the modal dialogs that open while it lives, inside their own event
// loops: each new one goes to the next handler, in order. A dialog no handler
// waits for is rejected and counted, so that a test never hangs on it. Only
// the newest living instance answers.
class ModalAnswers : public QObject {
public:
    using Handler = std::function<void(QWidget* dialog)>;

    ModalAnswers()
    {
        living().append(this);
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, this, [this] {
            if (living().last() == this)
                look();
        });
        watch.start();
    }
    ~ModalAnswers() override { living().removeOne(this); }

    void then(Handler handler) { handlers.append(std::move(handler)); }
    // Clicks the button with this text in the next dialog; without one, the
    // dialog is rejected and counted, so that the test goes on to fail.
    void click(const QString& buttonText)
    {
        then([this, buttonText](QWidget* dialog) {
            if (clickButton(dialog, buttonText))
                return;
            ++unexpected;
            if (auto* box = qobject_cast<QDialog*>(dialog))
                box->reject();
        });
    }
    int waiting() const { return int(handlers.size()); }

    int answered = 0;
    int unexpected = 0;
    QStringList titles;

private:
    static QList<ModalAnswers*>& living()
    {
        static QList<ModalAnswers*> instances;
        return instances;
    }

    void look()
    {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible())
            return;
        for (const QPointer<QWidget>& seen : handled) {
            if (seen == dialog)
                return;
        }
        handled.append(dialog);
        titles.append(dialog->windowTitle());
        if (handlers.isEmpty()) {
            ++unexpected;
            if (auto* box = qobject_cast<QDialog*>(dialog))
                box->reject();
            return;
        }
        ++answered;
        handlers.takeFirst()(dialog);
    }

    QTimer watch;
    QList<Handler> handlers;
    QList<QPointer<QWidget>> handled;
};

// Runs step on the next visible modal dialog with this title, inside that dialog's own event
// loop, for as long as the returned watcher lives. A failing step closes the dialog, so a
// failed check never leaves the test waiting on it.
inline std::unique_ptr<QTimer> onDialog(const QString& title, std::function<void(QDialog*)> step)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QTimer* watcher = timer.get();
    QObject::connect(watcher, &QTimer::timeout, [watcher, title, step] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog->windowTitle() != title)
            return;
        watcher->stop();
        step(dialog);
        if (QTest::currentTestFailed() && dialog->isVisible())
            dialog->reject();
    });
    timer->start();
    return timer;
}

// Answers the next question box with this title.
inline std::unique_ptr<QTimer> answerQuestion(const QString& title, QMessageBox::StandardButton button)
{
    return onDialog(title, [button](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box);
        box->button(button)->click();
    });
}

// The push button below root that shows exactly this text, or null.
inline QPushButton* buttonNamed(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Registers an account through the sign-in page of a window and waits for the chat page.
// The local server is not the built-in one, so the page asks once to confirm it.
inline bool registerThroughPage(QWidget* window, const QString& username, const QString& password)
{
    auto* identity = named<QLineEdit>(window, "identity");
    auto* secret = named<QLineEdit>(window, "password");
    identity->clear();
    secret->clear();
    QTest::keyClicks(identity, username);
    QTest::keyClicks(secret, password);
    ModalAnswers answers;
    answers.click("切换服务器");
    QTest::mouseClick(named<QPushButton>(window, "registerButton"), Qt::LeftButton);
    // Only a preparation: it waits as long as a loaded machine may need, and says so when it gives up.
    if (!QTest::qWaitFor([&] { return named<QWidget>(window, "chatPanel")->isVisible(); }, 180000)) {
        qWarning("Window: the chat page did not come for the registration of %s within 180 s", qPrintable(username));
        return false;
    }
    return answers.unexpected == 0;
}
