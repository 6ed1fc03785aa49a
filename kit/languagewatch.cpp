/*
 * Filters its parent's events and runs the callback on a language change, before the parent
 * itself, which still receives it.
 */
#include "kit/languagewatch.h"

#include <QEvent>

#include <utility>

LanguageWatch::LanguageWatch(QObject* parent, std::function<void()> retranslate)
    : QObject(parent)
    , retranslate(std::move(retranslate))
{
    parent->installEventFilter(this);
}

bool LanguageWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parent() && event->type() == QEvent::LanguageChange)
        retranslate();
    return false;
}
