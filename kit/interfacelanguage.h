#pragma once

#include <QString>
#include <QStringList>

class QObject;
class QTranslator;

// The interface language is one of "en", "zh-Hans" (the source texts) and "zh-Hant".

// The stored choice: "system", "en", "zh-Hans" or "zh-Hant".
QString storedLanguage();

// Stores a new choice and installs its catalogues; on failure the old choice and
// its catalogues come back and the result is false.
bool setInterfaceLanguage(const QString& code);

// Replaces the installed catalogues with those of the effective language.
// `translator` becomes the application catalogue's translator.
bool installTranslators(QObject* parent, QTranslator* translator);

// The language in use: VELMOR_LANGUAGE when set, else the stored choice, else the system's.
QString effectiveLanguage();

// The language a requested code gives, with the system's interface languages
// (BCP 47 tags, most preferred first) deciding for "system" and unknown codes.
QString chooseLanguage(const QString& requested, const QStringList& systemLanguages);
