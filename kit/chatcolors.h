#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

class QPalette;
class QTextBrowser;
class QTextEdit;

// The fixed light or dark colours of a chat window's transcript and composer.
namespace ChatColors {

struct Scheme {
    // The set the application palette calls for now.
    Scheme();
    explicit Scheme(const QPalette& palette);

    QColor background;
    QColor editorBackground;
    QColor text;
    QColor placeholder;
    bool dark = false;
};

class Observer;

// Pushes a fresh Scheme into the observer's transcript and composer.
void apply(Observer& observer);
// Queues one re-application on the next turn of the event loop unless one is queued.
void scheduleApply(Observer& observer);

// Re-applies the colours once whenever the palette, the theme or the system
// colour scheme changes; a child of the transcript.
class Observer : public QObject {
    Q_OBJECT

public:
    Observer(QTextBrowser* transcript, QTextEdit* composer);
    ~Observer() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend void apply(Observer& observer);
    friend void scheduleApply(Observer& observer);

    QPointer<QTextBrowser> transcript;
    QPointer<QTextEdit> composer;
    bool applyPending = false;
};

} // namespace ChatColors
