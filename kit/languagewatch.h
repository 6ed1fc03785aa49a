#pragma once

#include <QObject>

#include <functional>

class QEvent;

// Runs `retranslate` whenever the watched object (its parent) receives a language
// change: for texts that code outside a window sets on it, which the window's
// own retranslation does not know.
class LanguageWatch : public QObject {
public:
    LanguageWatch(QObject* parent, std::function<void()> retranslate);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> retranslate;
};
