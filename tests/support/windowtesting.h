#pragma once

// Helpers for tests that drive real windows offscreen.

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QString>
#include <QWidget>

// Settings of this test process go to `directory`, never to the user's own.
inline void isolateSettings(const QString& directory)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velmor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, directory);
    qunsetenv("VELMOR_LANGUAGE");
}

// The widget below root with this object name and class, or null.
template <class T>
T* named(QObject* root, const char* name)
{
    return root->findChild<T*>(QLatin1String(name));
}

// Saves what the widget shows as <name> in the screenshots folder CTest names.
inline bool saveScreenshot(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
    if (folder.isEmpty())
        return true;  // run by hand without a folder: nothing to keep
    QDir().mkpath(folder);
    return widget->grab().save(folder + "/" + name);
}
