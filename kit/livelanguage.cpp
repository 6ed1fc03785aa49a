/*
 * Lets windows that are already built change language, by tracing each text they show back to its
 * source entry and translating that again. The entries are parsed once and shared. capture
 * translates them with the current translators and looks up the objects' texts among the results;
 * retranslate later writes the new translations. Capturing therefore has to happen while the
 * translators that produced the shown texts are still installed. attach captures at once, while
 * attachLater puts the window in a shared list until attach or captureWaiting takes it out. An
 * event filter on the window starts the retranslation.
 */
#include "kit/livelanguage.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace LiveLanguage {
namespace {

const char capturedProperty[] = "languageChromeCaptured";
const char contextProperty[] = "languageContext";

QString& cataloguePath()
{
    static QString path = QStringLiteral(":/i18n/source.ts");
    return path;
}

QList<SourceText> readCatalogue()
{
    QFile file(cataloguePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return readSourceCatalogue(file.readAll());
}

// Appends the text of an XML character or entity reference at `at` (just past
// the '&'); false when it is not a well-formed one.
bool appendReference(QByteArray& text, const QByteArray& xml, qsizetype& at)
{
    const qsizetype end = xml.indexOf(';', at);
    if (end < 0)
        return false;
    const QByteArrayView name(xml.constData() + at, end - at);
    // Moves past the ';' before the name is judged; the view taken above still points at the name.
    at = end + 1;
    static const QHash<QByteArray, char> named{{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    if (const auto found = named.constFind(name.toByteArray()); found != named.cend()) {
        text.append(*found);
        return true;
    }
    if (!name.startsWith('#'))
        return false;
    bool ok = false;
    // "&#xB7;" and "&#183;" both give 183, U+00B7, which is appended as the UTF-8 bytes C2 B7.
    // Zero and values above 0x10FFFF are refused because they are not characters XML can hold.
    const uint code = name.startsWith("#x") ? name.sliced(2).toUInt(&ok, 16) : name.sliced(1).toUInt(&ok, 10);
    if (!ok || code == 0 || code > 0x10FFFF)
        return false;
    const char32_t character = code;
    text.append(QString::fromUcs4(&character, 1).toUtf8());
    return true;
}

} // namespace

// The catalogue is the largest thing read at start-up; the reader walks the
// bytes for the two elements it needs instead of running a full XML parser.
QList<SourceText> readSourceCatalogue(const QByteArray& xml)
{
    QList<SourceText> texts;
    QByteArray context;
    qsizetype at = 0;
    while ((at = xml.indexOf('<', at)) >= 0) {
        // Comments are skipped before tags are looked for, since they may contain '<' and '>' of
        // their own.
        if (QByteArrayView(xml).sliced(at).startsWith("<!--")) {
            const qsizetype end = xml.indexOf("-->", at + 4);
            if (end < 0)
                break;
            at = end + 3;
            continue;
        }
        const qsizetype close = xml.indexOf('>', at);
        if (close < 0)
            break;
        const QByteArrayView tag(xml.constData() + at + 1, close - at - 1);
        at = close + 1;
        qsizetype nameEnd = 0;
        // Stopping at '/' reads "<name/>" as "name" and gives an end tag such as "</name>" an
        // empty name, so that end tags are passed over below.
        while (nameEnd < tag.size() && tag.at(nameEnd) != ' ' && tag.at(nameEnd) != '\t' && tag.at(nameEnd) != '\n'
               && tag.at(nameEnd) != '\r' && tag.at(nameEnd) != '/')
            ++nameEnd;
        const QByteArrayView name = tag.first(nameEnd);
        const bool isName = name == "name";
        if (!isName && name != "source")
            continue;
        QByteArray text;
        // Where the text is malformed an XML reader hands back what it read up
        // to there (nothing when the document ends early) and reads no further.
        bool failed = false;
        // A self-closing element has no content to read; its text stays empty and is recorded as
        // such.
        if (!tag.endsWith('/')) {
            const QByteArray closing = "</" + name.toByteArray() + '>';
            bool ended = false;
            while (at < xml.size() && !failed) {
                const char c = xml.at(at);
                if (c == '&') {
                    ++at;
                    failed = !appendReference(text, xml, at);
                } else if (c == '<') {
                    const QByteArrayView rest = QByteArrayView(xml).sliced(at);
                    // CDATA content is copied as it stands, without decoding references. Without
                    // its "]]>" the loop ends with `ended` still false, which counts as a document
                    // that ends early.
                    if (rest.startsWith("<![CDATA[")) {
                        const qsizetype end = xml.indexOf("]]>", at + 9);
                        if (end < 0)
                            break;
                        text.append(xml.constData() + at + 9, end - at - 9);
                        at = end + 3;
                    } else if (rest.startsWith("<!--")) {
                        const qsizetype end = xml.indexOf("-->", at + 4);
                        if (end < 0)
                            break;
                        at = end + 3;
                    } else if (rest.startsWith(closing)) {
                        at += closing.size();
                        ended = true;
                        break;
                    } else {
                        failed = true;
                    }
                } else if (c == '\r') {
                    // Line ends read as one newline, as XML has them.
                    text.append('\n');
                    ++at;
                    if (at < xml.size() && xml.at(at) == '\n')
                        ++at;
                } else {
                    // Copies a stretch of plain bytes in one go. The byte at `at` is already known
                    // to be plain, so the loop moves on by at least one.
                    qsizetype run = at + 1;
                    while (run < xml.size() && xml.at(run) != '&' && xml.at(run) != '<' && xml.at(run) != '\r')
                        ++run;
                    text.append(xml.constData() + at, run - at);
                    at = run;
                }
            }
            // A text ending with "<source>ab" yields an empty entry, while "<source>ab<b>" yields
            // "ab"; in both cases the entry is still stored below before reading stops.
            if (!ended && !failed) {
                text.clear();
                failed = true;
            }
        }
        if (isName)
            context = text;
        else
            texts.append({context, text});
        if (failed)
            break;
    }
    return texts;
}

namespace {

const QList<SourceText>& sourceTexts()
{
    static const QList<SourceText> texts = readCatalogue();
    return texts;
}

// The groups add up: a push button gives the four widget properties and "text", a menu those four
// and "title". Objects of other kinds give an empty list.
QList<QByteArray> textProperties(QObject* object)
{
    QList<QByteArray> names;
    if (object->isWidgetType())
        names << "windowTitle" << "accessibleName" << "accessibleDescription" << "toolTip";
    if (qobject_cast<QAction*>(object))
        names << "text" << "toolTip" << "statusTip";
    if (qobject_cast<QAbstractButton*>(object) || qobject_cast<QLabel*>(object))
        names << "text";
    if (qobject_cast<QMenu*>(object) || qobject_cast<QGroupBox*>(object))
        names << "title";
    if (qobject_cast<QLineEdit*>(object) || qobject_cast<QTextEdit*>(object))
        names << "placeholderText";
    return names;
}

// Class names from the object up to the root, innermost first.
QList<QByteArray> enclosingClasses(QObject* object, QObject* root)
{
    QList<QByteArray> classes;
    for (QObject* at = object; at; at = at->parent()) {
        // The name comes from the meta-object, so a class without Q_OBJECT goes by its nearest
        // base class that has it.
        classes.append(at->metaObject()->className());
        if (at == root)
            break;
    }
    return classes;
}

} // namespace

int pickSource(const QList<SourceText>& candidates, const QByteArray& markedContext,
               const QList<QByteArray>& enclosingContexts)
{
    // Searches from the end, so the later entry wins when a context occurs twice.
    const auto lastIn = [&](const QByteArray& context) {
        for (qsizetype i = candidates.size() - 1; i >= 0; --i) {
            if (candidates.at(i).context == context)
                return int(i);
        }
        return -1;
    };
    if (!markedContext.isEmpty())
        return lastIn(markedContext);
    // With candidates from Login, Chat and Main and an object inside QLabel, Chat, Main, the
    // result is 1: QLabel matches nothing and Chat is reached before Main.
    for (const QByteArray& context : enclosingContexts) {
        const int index = lastIn(context);
        if (index >= 0)
            return index;
    }
    return int(candidates.size()) - 1;
}

void setSourceCatalogueForTesting(const QString& path)
{
    cataloguePath() = path;
}

void markContext(QObject* object, const char* context)
{
    // Has to be called before the object is captured: capture reads the mark once and skips the
    // object from then on.
    object->setProperty(contextProperty, QByteArray(context));
}

WindowText::WindowText(QObject* parent)
    : QObject(parent)
{
}

WindowText::~WindowText() = default;

void WindowText::capture(QObject* root)
{
    // Maps each shown text to all the sources that translate to it now, as several contexts may
    // share a wording. translate() returns the source itself when no catalogue has it, so this
    // also works while the source texts are showing.
    QHash<QString, QList<SourceText>> byTranslation;
    for (const SourceText& text : sourceTexts())
        byTranslation[QCoreApplication::translate(text.context.constData(), text.source.constData())].append(text);
    if (byTranslation.isEmpty())
        return;

    QList<QObject*> objects{root};
    objects += root->findChildren<QObject*>();
    for (QObject* object : objects) {
        if (object->property(capturedProperty).toBool())
            continue;
        if (!object->isWidgetType() && !qobject_cast<QAction*>(object))
            continue;
        // Set even when no text of the object turns out to be known. Later captures then add no
        // second record for it, but they also miss texts it is given afterwards; only objects new
        // to the window are picked up.
        object->setProperty(capturedProperty, true);
        const QByteArray marked = object->property(contextProperty).toByteArray();
        for (const QByteArray& name : textProperties(object)) {
            const QString value = object->property(name.constData()).toString();
            if (value.isEmpty())
                continue;
            const auto found = byTranslation.constFind(value);
            if (found == byTranslation.cend())
                continue;
            const int index = pickSource(*found, marked, enclosingClasses(object, root));
            if (index < 0)
                continue;
            // The shown text is kept as lastText, by which retranslate tells whether the window
            // has replaced it since.
            records.append({object, name, found->at(index).context, found->at(index).source, value});
        }
    }
}

void WindowText::retranslate()
{
    // Menu bars lay out new titles only when their actions are added again.
    QList<QPair<QPointer<QMenuBar>, QList<QAction*>>> bars;
    if (parent()) {
        for (QMenuBar* bar : parent()->findChildren<QMenuBar*>()) {
            // A copy taken before the removals; it keeps the order in which the actions are added
            // back at the end.
            const QList<QAction*> actions = bar->actions();
            for (QAction* action : actions)
                bar->removeAction(action);
            bars.append({bar, actions});
        }
    }
    for (Record& record : records) {
        if (!record.object)
            continue;
        if (record.object->property(record.property.constData()).toString() != record.lastText)
            continue;  // the window has set a text of its own since
        const QString translated = QCoreApplication::translate(record.context.constData(), record.source.constData());
        if (translated == record.lastText)
            continue;
        record.object->setProperty(record.property.constData(), translated);
        // The next switch compares against this text; with the old one left here, the object would
        // look changed by the window and stay in this language.
        record.lastText = translated;
    }
    for (const auto& [bar, actions] : bars) {
        if (bar)
            bar->addActions(actions);
    }
}

bool WindowText::eventFilter(QObject* watched, QEvent* event)
{
    // One language switch sends several LanguageChange events; retranslate once.
    if (event->type() == QEvent::LanguageChange && !retranslatePending) {
        retranslatePending = true;
        // The zero timer fires once control is back in the event loop, when a switch running in
        // one call has put all its translators in place. With `this` as context, nothing runs if
        // the window is deleted first.
        QTimer::singleShot(0, this, [this] {
            retranslatePending = false;
            retranslate();
        });
    }
    return QObject::eventFilter(watched, event);
}

namespace {

WindowText* chromeOf(QWidget* window)
{
    // Searches direct children only, so that a dialog inside this window keeps a WindowText of its
    // own.
    QObject* chrome = window->findChild<QObject*>(QStringLiteral("languageChrome"), Qt::FindDirectChildrenOnly);
    if (!chrome) {
        chrome = new WindowText(window);
        chrome->setObjectName(QStringLiteral("languageChrome"));
        window->installEventFilter(chrome);
    }
    return qobject_cast<WindowText*>(chrome);
}

QList<QPointer<QWidget>>& waiting()
{
    static QList<QPointer<QWidget>> windows;
    return windows;
}

} // namespace

void attach(QWidget* window)
{
    // Takes the window off the waiting list, so the next switch does not walk through it a second
    // time.
    waiting().removeAll(window);
    if (WindowText* text = chromeOf(window))
        text->capture(window);
}

void attachLater(QWidget* window)
{
    // Creates the WindowText and its event filter now, so a language change is noticed even though
    // the capture is still to come.
    chromeOf(window);
    if (!waiting().contains(window))
        waiting().append(window);
}

void captureWaiting()
{
    // Empties the shared list first, because attach changes that list while this loop runs.
    // Windows deleted while they waited show up as null.
    const QList<QPointer<QWidget>> windows = std::exchange(waiting(), {});
    for (const QPointer<QWidget>& window : windows) {
        if (window)
            attach(window);
    }
}

} // namespace LiveLanguage
