/*
 * Watches the application's events and runs a callback after a palette or theme change; `pending`
 * folds a burst into one call.
 */
#include "kit/palettewatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <utility>

PaletteWatch::PaletteWatch(QObject* owner, std::function<void()> changed)
    : QObject(owner)
    , changed(std::move(changed))
{
    QCoreApplication::instance()->installEventFilter(this);
}

bool PaletteWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && !pending
        && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
        pending = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the callback, so a palette change that the callback itself causes is
            // scheduled again.
            pending = false;
            changed();
        });
    }
    return QObject::eventFilter(watched, event);
}
