/*
 * Works out which language the interface uses and swaps the process-wide translators to match. A
 * switch goes from setInterfaceLanguage, which stores the code, to installTranslators, which reads
 * it back through effectiveLanguage, so the setting has to be written first. Both translators are
 * held in function-local statics shared between calls, and waiting windows are captured before the
 * old translators go.
 */
#include "kit/interfacelanguage.h"

#include "kit/livelanguage.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QSettings>
#include <QTranslator>

namespace {

const char languageKey[] = "interface/language";

// The two catalogues the application has installed, process-wide.
QPointer<QTranslator>& applicationCatalogue()
{
    // The pointer turns null when the translator's parent deletes it, so a later switch makes a
    // new one instead of using a dead object.
    static QPointer<QTranslator> translator;
    return translator;
}

QPointer<QTranslator>& qtCatalogue()
{
    static QPointer<QTranslator> translator;
    return translator;
}

QStringList systemLanguages()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    return QLocale::system().uiLanguages(QLocale::TagSeparator::Dash);
#else
    // Before 6.7 the tags always use "-".
    return QLocale::system().uiLanguages();
#endif
}

} // namespace

QString storedLanguage()
{
    return QSettings().value(languageKey, QStringLiteral("system")).toString();
}

QString chooseLanguage(const QString& requested, const QStringList& systemLanguages)
{
    if (requested == QLatin1String("zh") || requested == QLatin1String("zh-Hans"))
        return QStringLiteral("zh-Hans");
    if (requested == QLatin1String("zh-Hant"))
        return QStringLiteral("zh-Hant");
    if (requested == QLatin1String("en"))
        return QStringLiteral("en");
    // The first Chinese or English tag decides: with "fr-FR", "zh-TW", "en-US" the French one is
    // passed over, and "zh-TW" gives "zh-Hant" because QLocale fills in the Traditional script for
    // it.
    for (const QString& tag : systemLanguages) {
        const QLocale locale(tag);
        if (locale.language() == QLocale::Chinese)
            return locale.script() == QLocale::TraditionalChineseScript ? QStringLiteral("zh-Hant")
                                                                         : QStringLiteral("zh-Hans");
        if (locale.language() == QLocale::English)
            return QStringLiteral("en");
    }
    return QStringLiteral("en");
}

QString effectiveLanguage()
{
    QString requested = qEnvironmentVariable("VELMOR_LANGUAGE");
    if (requested.isEmpty())
        requested = storedLanguage();
    return chooseLanguage(requested, systemLanguages());
}

bool installTranslators(QObject* parent, QTranslator* translator)
{
    // Windows are traced back to their source texts in the language they show now.
    LiveLanguage::captureWaiting();
    if (applicationCatalogue())
        QCoreApplication::removeTranslator(applicationCatalogue());
    if (qtCatalogue())
        QCoreApplication::removeTranslator(qtCatalogue());
    // May be the very object removed above: setInterfaceLanguage passes the installed translator
    // back in to be loaded again.
    applicationCatalogue() = translator;
    if (!qtCatalogue())
        qtCatalogue() = new QTranslator(parent);

    const QString language = effectiveLanguage();
    const QString localeName = language == QLatin1String("en")        ? QStringLiteral("en_US")
                               : language == QLatin1String("zh-Hant") ? QStringLiteral("zh_TW")
                                                                      : QStringLiteral("zh_CN");
    // Comes before the loads that can return early, so the default locale follows the language
    // even when a catalogue fails.
    QLocale::setDefault(QLocale(localeName));

    // Qt's own texts are English in its sources, so English needs no Qt catalogue.
    if (language != QLatin1String("en")) {
        if (!qtCatalogue()->load(":/i18n/qtbase_" + localeName + ".qm")
            || !QCoreApplication::installTranslator(qtCatalogue()))
            return false;
    }
    // The source texts are Simplified Chinese already.
    if (language == QLatin1String("zh-Hans"))
        return true;
    if (!translator)
        return false;
    const QString catalogue = language == QLatin1String("en") ? QStringLiteral(":/i18n/velmor_en.qm")
                                                              : QStringLiteral(":/i18n/velmor_zh_Hant.qm");
    return translator->load(catalogue) && QCoreApplication::installTranslator(translator);
}

bool setInterfaceLanguage(const QString& code)
{
    static const QStringList codes{"en", "zh-Hans", "zh-Hant", "system"};
    QCoreApplication* application = QCoreApplication::instance();
    if (!codes.contains(code) || !application)
        return false;
    QTranslator* translator = applicationCatalogue();
    if (!translator)
        translator = new QTranslator(application);

    const QString previous = storedLanguage();
    QSettings settings;
    settings.setValue(languageKey, code);
    settings.sync();
    // The status is read after sync(), which is what writes the file and so brings write errors to
    // light.
    if (settings.status() == QSettings::NoError && installTranslators(application, translator))
        return true;

    // The failed attempt may have removed the old catalogues already, so restoring the setting
    // alone is not enough; they are installed again from it.
    settings.setValue(languageKey, previous);
    settings.sync();
    installTranslators(application, translator);
    return false;
}
