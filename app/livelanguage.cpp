#include "app/livelanguage.h"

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
#include <QXmlStreamReader>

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
    QList<SourceText> texts;
    QFile file(cataloguePath());
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    QXmlStreamReader reader(&file);
    QByteArray context;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QLatin1String("name"))
            context = reader.readElementText().toUtf8();
        else if (reader.name() == QLatin1String("source"))
            texts.append({context, reader.readElementText().toUtf8()});
    }
    return texts;
}

const QList<SourceText>& sourceTexts()
{
    static const QList<SourceText> texts = readCatalogue();
    return texts;
}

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
    const auto lastIn = [&](const QByteArray& context) {
        for (qsizetype i = candidates.size() - 1; i >= 0; --i) {
            if (candidates.at(i).context == context)
                return int(i);
        }
        return -1;
    };
    if (!markedContext.isEmpty())
        return lastIn(markedContext);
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
    object->setProperty(contextProperty, QByteArray(context));
}

WindowText::WindowText(QObject* parent)
    : QObject(parent)
{
}

WindowText::~WindowText() = default;

void WindowText::capture(QObject* root)
{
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
        QTimer::singleShot(0, this, [this] {
            retranslatePending = false;
            retranslate();
        });
    }
    return QObject::eventFilter(watched, event);
}

void attach(QWidget* window)
{
    QObject* chrome = window->findChild<QObject*>(QStringLiteral("languageChrome"), Qt::FindDirectChildrenOnly);
    if (!chrome) {
        chrome = new WindowText(window);
        chrome->setObjectName(QStringLiteral("languageChrome"));
        window->installEventFilter(chrome);
    }
    if (auto* text = qobject_cast<WindowText*>(chrome))
        text->capture(window);
}

} // namespace LiveLanguage
