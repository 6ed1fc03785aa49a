#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// Re-translates the texts a window set while it was built when the language
// changes: each window has one WindowText child named "languageChrome".
namespace LiveLanguage {

// One entry of the source-text catalogue.
struct SourceText {
    QByteArray context;
    QByteArray source;
};

class WindowText : public QObject {
    Q_OBJECT

public:
    explicit WindowText(QObject* parent = nullptr);
    ~WindowText() override;

    // Records every text below root that the catalogue knows; objects already
    // examined by an earlier capture are skipped.
    void capture(QObject* root);
    // Sets each recorded text that nobody has replaced since to its translation.
    void retranslate();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Record {
        QPointer<QObject> object;
        QByteArray property;
        QByteArray context;
        QByteArray source;
        QString lastText;
    };
    bool retranslatePending = false;
    QList<Record> records;
};

// Finds or creates the window's "languageChrome" and lets it capture the window.
void attach(QWidget* window);

// As attach, but the capture waits for the window's next attach or for the
// next language switch, whichever comes first: a window that is still being
// built at start-up need not pay for it before it is first shown.
void attachLater(QWidget* window);

// Captures every window whose capture waits; the language switch calls it
// while the windows still show the texts of the language they were built in.
void captureWaiting();

// Code that sets a text of a window's object in a translation context other
// than the window's own marks the object with that context, so that a text
// several contexts share is traced back to the right source.
void markContext(QObject* object, const char* context);

// Which of the catalogue entries that translate to one text an object's text
// came from: the entry of the object's marked context (none when it is not
// among them), else of the innermost enclosing class that is a context (the
// window's own class last), else the last entry. -1 when there is none.
int pickSource(const QList<SourceText>& candidates, const QByteArray& markedContext,
               const QList<QByteArray>& enclosingContexts);

// The entries of a catalogue in the translation source format: the text of
// each "source" element, with the text of the "name" element before it.
QList<SourceText> readSourceCatalogue(const QByteArray& xml);

// The catalogue is read once per process, on first capture; tests may point
// it elsewhere before that.
void setSourceCatalogueForTesting(const QString& path);

} // namespace LiveLanguage
