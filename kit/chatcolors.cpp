/*
 * Chooses a light or dark colour set from the application palette and pushes it into a transcript
 * and a composer. Observer applies it once when constructed, then filters the application's events
 * and hands changes to scheduleApply, which merges a burst of them into one apply on a later turn
 * of the event loop.
 */
#include "kit/chatcolors.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>

namespace ChatColors {
namespace {

// The browser or editor and its viewport get one palette in the chat colours.
void paint(QAbstractScrollArea* area, const QColor& background, const Scheme& scheme)
{
    QPalette palette = area->palette();
    // All three groups are set, so the colours stay the same when the window loses focus or the
    // widget is disabled.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::Base, background);
        palette.setBrush(group, QPalette::Window, background);
        palette.setBrush(group, QPalette::Text, scheme.text);
        palette.setBrush(group, QPalette::PlaceholderText, scheme.placeholder);
    }
    area->setPalette(palette);
    area->viewport()->setPalette(palette);
    area->viewport()->update();
}

} // namespace

Scheme::Scheme()
    : Scheme(QGuiApplication::palette())
{
}

// Dark means the window colour is darker than its text: lightness 30 against 240 gives dark, while
// equal values give light.
Scheme::Scheme(const QPalette& palette)
    : dark(palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness())
{
    background = QColor(dark ? "#1b2028" : "#f5f7fa");
    editorBackground = QColor(dark ? "#292f39" : "#ffffff");
    text = QColor(dark ? "#f3f6fb" : "#203345");
    placeholder = QColor(dark ? "#bac5d2" : "#526375");
}

void apply(Observer& observer)
{
    const Scheme scheme;
    // The QPointer is null once the widget has been destroyed; that half is then skipped.
    if (QTextBrowser* transcript = observer.transcript) {
        transcript->setStyleSheet(QStringLiteral("QTextBrowser { background-color:%1; color:%2; border:none; }")
                                      .arg(scheme.background.name(), scheme.text.name()));
        paint(transcript, scheme.background, scheme);
    }
    if (QTextEdit* composer = observer.composer) {
        composer->setStyleSheet(
            QStringLiteral("QTextEdit { background-color:%1; color:%2; border:none; border-radius:%3px; padding:%4; }")
                .arg(scheme.editorBackground.name(), scheme.text.name(), QStringLiteral("0"), QStringLiteral("2px")));
        // The style sheet above carries no placeholder colour; the palette does.
        paint(composer, scheme.editorBackground, scheme);
    }
}

void scheduleApply(Observer& observer)
{
    if (observer.applyPending)
        return;
    observer.applyPending = true;
    // The observer is the timer's context object, so the call is dropped if the observer is
    // destroyed first.
    QTimer::singleShot(0, &observer, [&observer] {
        // Cleared before applying, so a change that arrives during apply can queue another run.
        observer.applyPending = false;
        apply(observer);
    });
}

Observer::Observer(QTextBrowser* transcriptBrowser, QTextEdit* composerEditor)
    : QObject(transcriptBrowser)
    , transcript(transcriptBrowser)
    , composer(composerEditor)
{
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, [this] { scheduleApply(*this); });
#endif
    // Before 6.5 a change of the system scheme reaches us as a palette or theme change.
    apply(*this);
}

Observer::~Observer() = default;

bool Observer::eventFilter(QObject* watched, QEvent* event)
{
    // A filter on the application sees the events of other objects too. Without this test the
    // palette changes made by apply itself would schedule it again and again.
    if (watched == QCoreApplication::instance()) {
        switch (event->type()) {
        case QEvent::ApplicationPaletteChange:
        case QEvent::PaletteChange:
        case QEvent::ThemeChange:
            scheduleApply(*this);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ChatColors
