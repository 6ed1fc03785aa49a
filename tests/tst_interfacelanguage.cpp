// Choosing, storing and installing the interface language, and the catalogues
// that come with the program.

#include "kit/interfacelanguage.h"
#include "support/windowtesting.h"
#include "support/xmlcatalogue.h"

#include <QApplication>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

namespace {

// The (context, source) pairs of the program's source-text catalogue.
QList<QPair<QByteArray, QByteArray>> catalogueEntries()
{
    // A resource that cannot be opened gives an empty list. The tests using it demand a minimum
    // number of entries or pairs, so they fail then instead of passing over nothing.
    QFile file(":/i18n/source.ts");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return catalogueByXmlReader(file.readAll());
}

} // namespace

// The embedded catalogues of the program, to take them away for a while.
inline void dropProgramCatalogues()
{
    // The macro declares a function outside the current scope, so it cannot be used inside a
    // namespace; that is why this helper and the next stand outside the unnamed one. The argument
    // must match the resource's name.
    Q_CLEANUP_RESOURCE(velmorresources_translations);
}
// Has to follow each dropProgramCatalogues before anything else needs a catalogue, since the tests
// share one process.
inline void restoreProgramCatalogues()
{
    Q_INIT_RESOURCE(velmorresources_translations);
}

// The tests share the process's settings, the VELMOR_LANGUAGE variable, the default locale and the
// installed translators. cleanup resets only the first two, so a test that depends on the language
// in use has to set it itself.
class InterfaceLanguageTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    // A member, so it outlives the single test functions: the application does not take ownership
    // of the translators it uses.
    QTranslator applicationTranslator;

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        isolateSettings(settingsDirectory.path());
    }

    // Runs after each data row, failed ones included. Without it a stored choice or the variable
    // would decide the next row, and storedLanguageDefaultsToSystem would depend on the order of
    // the tests.
    void cleanup()
    {
        qunsetenv("VELMOR_LANGUAGE");
        QSettings().remove("interface/language");
    }

    void chooseLanguage_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("language");
        // In the first four rows the system list names another language, so the result can only
        // come from the request.
        QTest::newRow("zh") << "zh" << QStringList{"en-US"} << "zh-Hans";
        QTest::newRow("zh-Hans") << "zh-Hans" << QStringList{"en-US"} << "zh-Hans";
        QTest::newRow("zh-Hant") << "zh-Hant" << QStringList{"en-US"} << "zh-Hant";
        QTest::newRow("en") << "en" << QStringList{"zh-CN"} << "en";
        // Codes are case-sensitive. "EN" is treated as no choice, and the system's zh-CN then
        // gives zh-Hans; an accepted "EN" would have given en.
        QTest::newRow("EN is not a code") << "EN" << QStringList{"zh-CN"} << "zh-Hans";
        // The first system entry with a supported language wins: de-DE is passed over, zh-TW gives
        // zh-Hant, and en-US is not reached.
        QTest::newRow("system: German, Taiwan, US") << "system" << QStringList{"de-DE", "zh-TW", "en-US"} << "zh-Hant";
        // English is the fallback when no entry matches, as it is for the empty list in the last
        // row.
        QTest::newRow("system: German, French") << "system" << QStringList{"de-DE", "fr-FR"} << "en";
        QTest::newRow("system: mainland") << "system" << QStringList{"zh-CN"} << "zh-Hans";
        // Hong Kong counts as Traditional although the tag names no script, as Taiwan does above.
        QTest::newRow("system: Hong Kong") << "system" << QStringList{"zh-HK"} << "zh-Hant";
        QTest::newRow("system: explicit script") << "system" << QStringList{"zh-Hant"} << "zh-Hant";
        QTest::newRow("system: English first") << "system" << QStringList{"en-GB", "zh-TW"} << "en";
        QTest::newRow("system: none") << "system" << QStringList{} << "en";
    }

    void chooseLanguage()
    {
        QFETCH(QString, requested);
        QFETCH(QStringList, system);
        QFETCH(QString, language);
        // The leading :: is needed, because inside the class the plain name means this test
        // method, which hides the free function.
        QCOMPARE(::chooseLanguage(requested, system), language);
    }

    void effectiveLanguage_data()
    {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("language");
        // The variable takes the short form too: "zh" becomes zh-Hans and overrides the stored en.
        QTest::newRow("environment wins") << "zh" << "en" << "zh-Hans";
        QTest::newRow("environment Traditional") << "zh-Hant" << "zh-Hans" << "zh-Hant";
        QTest::newRow("stored English") << "" << "en" << "en";
        QTest::newRow("stored Traditional") << "" << "zh-Hant" << "zh-Hant";
    }

    void effectiveLanguage()
    {
        QFETCH(QString, environment);
        QFETCH(QString, stored);
        QFETCH(QString, language);
        // An empty column leaves the variable unset instead of setting it to an empty text.
        if (!environment.isEmpty())
            qputenv("VELMOR_LANGUAGE", environment.toUtf8());
        QSettings().setValue("interface/language", stored);
        QCOMPARE(::effectiveLanguage(), language);
    }

    void storedLanguageDefaultsToSystem()
    {
        QCOMPARE(storedLanguage(), QString("system"));
    }

    void setInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("locale");
        // The send column checks a text of the program, and qtCancel one of Qt's own. They come
        // from different catalogues, so both must have been switched.
        QTest::addColumn<QString>("send");
        QTest::addColumn<QString>("qtCancel");
        QTest::newRow("English") << "en" << true << "en_US" << "Send" << "Cancel";
        QTest::newRow("Simplified") << "zh-Hans" << true << "zh_CN" << "发送" << "取消";
        // Both Chinese rows share the same word for Cancel; the locale and the send text tell them
        // apart.
        QTest::newRow("Traditional") << "zh-Hant" << true << "zh_TW" << "傳送" << "取消";
        // "zh" is understood as a request by chooseLanguage but refused here, where the full codes
        // are needed.
        QTest::newRow("zh is no stored choice") << "zh" << false << "" << "" << "";
        QTest::newRow("unknown") << "fr" << false << "" << "" << "";
    }

    // Each language installs exactly its own catalogues.
    void setInterfaceLanguage()
    {
        QFETCH(QString, code);
        QFETCH(bool, accepted);
        QFETCH(QString, locale);
        QFETCH(QString, send);
        QFETCH(QString, qtCancel);
        QVERIFY(installTranslators(qApp, &applicationTranslator));
        QCOMPARE(::setInterfaceLanguage(code), accepted);
        if (!accepted) {
            // A refused code must not be stored. cleanup removed any earlier choice, so the
            // default is still reported.
            QCOMPARE(storedLanguage(), QString("system"));
            return;
        }
        QCOMPARE(storedLanguage(), code);
        // A default-constructed QLocale is the application's default locale, so this shows that
        // the switch changed it too.
        QCOMPARE(QLocale().name(), locale);
        QCOMPARE(QCoreApplication::translate("MainWindow", "发送"), send);
        // Without a matching catalogue translate gives back the source text "Cancel", so the
        // Chinese rows prove that a Qt catalogue is installed.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), qtCancel);
    }

    // A switch whose catalogue cannot be loaded keeps the language in use and its choice.
    void unloadableCatalogueRollsBack()
    {
        // Sets a known language first, so that the state after the failed switch can be compared
        // with it.
        QVERIFY(::setInterfaceLanguage("zh-Hans"));
        QCOMPARE(QLocale().name(), QString("zh_CN"));
        dropProgramCatalogues();
        const bool switched = ::setInterfaceLanguage("en");
        // Comes before the first check, because a failing check returns at once and the later
        // tests would run without catalogues.
        restoreProgramCatalogues();
        QVERIFY(!switched);
        QCOMPARE(storedLanguage(), QString("zh-Hans"));
        QCOMPARE(QLocale().name(), QString("zh_CN"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("取消"));
        // The same switch succeeds once the catalogues are back, so the failure above came from
        // their absence and left nothing behind that blocks a retry.
        QVERIFY(::setInterfaceLanguage("en"));
        QCOMPARE(QCoreApplication::translate("MainWindow", "发送"), QString("Send"));
    }

    // A term shown with a count reads as the same term without one.
    void countedTermsMatchTheirTerm()
    {
        const auto entries = catalogueEntries();
        QTranslator english;
        QTranslator traditional;
        QVERIFY(english.load(":/i18n/velmor_en.qm"));
        QVERIFY(traditional.load(":/i18n/velmor_zh_Hant.qm"));
        int pairs = 0;
        QStringList differing;
        for (const auto& [context, source] : entries) {
            if (!source.endsWith(" (%1)"))
                continue;
            // The ending " (%1)" is five ASCII characters, so cutting five bytes leaves the term
            // whole even when it is Chinese text in UTF-8.
            const QByteArray term = source.chopped(5);
            // Only terms that also occur alone in the same context can be compared; other counted
            // texts are skipped.
            if (!entries.contains(qMakePair(context, term)))
                continue;
            ++pairs;
            for (QTranslator* catalogue : {&english, &traditional}) {
                const QString counted = catalogue->translate(context, source);
                const QString plain = catalogue->translate(context, term);
                // If a term reads "Members", its counted form must read "Members (%1)".
                // Differences are collected, so one run reports all of them.
                if (counted != plain + " (%1)")
                    differing << catalogue->language() + ": " + plain + " / " + counted;
            }
        }
        // Guards against a loop that compared nothing, for example after a change to the way
        // counts are written.
        QVERIFY(pairs >= 3);
        QVERIFY2(differing.isEmpty(), qPrintable(differing.join('\n')));
    }

    // Every text of the program has an English and a Traditional Chinese translation.
    void everySourceTextIsTranslated()
    {
        const auto entries = catalogueEntries();
        // An empty or badly parsed catalogue would otherwise pass, as there would be nothing to
        // miss.
        QVERIFY(entries.size() > 100);
        QTranslator english;
        QTranslator traditional;
        QVERIFY(english.load(":/i18n/velmor_en.qm"));
        QVERIFY(traditional.load(":/i18n/velmor_zh_Hant.qm"));
        QStringList missing;
        for (const auto& [context, source] : entries) {
            // QTranslator::translate returns an empty string for an unknown text, whereas
            // QCoreApplication::translate would fall back to the source. That is why the
            // catalogues are asked directly and not installed.
            if (english.translate(context, source).isEmpty())
                missing << "en " + context + " " + source;
            if (traditional.translate(context, source).isEmpty())
                missing << "zh_Hant " + context + " " + source;
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
    }

    void qtCataloguesAreEmbedded()
    {
        // English is not in the list because Qt's own texts are written in English.
        for (const char* locale : {"zh_CN", "zh_TW"}) {
            QTranslator translator;
            QVERIFY2(translator.load(QString(":/i18n/qtbase_%1.qm").arg(locale)), locale);
        }
    }
};

QTEST_MAIN(InterfaceLanguageTest)
#include "tst_interfacelanguage.moc"
