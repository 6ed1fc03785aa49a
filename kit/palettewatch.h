#pragma once

#include <QObject>

#include <functional>

class QEvent;

// Without colour-scheme signals (before Qt 6.5), a new theme shows only as a
// change of the application palette, which the application object itself
// receives (a widget's own palette may be fixed by its style sheet). Runs
// `changed` once on the next turn of the event loop for a burst of such events.
class PaletteWatch : public QObject {
public:
    PaletteWatch(QObject* owner, std::function<void()> changed);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> changed;
    bool pending = false;
};
