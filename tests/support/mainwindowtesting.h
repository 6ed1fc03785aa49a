#pragma once

#include "app/mainwindow.h"
#include "clienttestbed.h"
#include "core/chatclient.h"
#include "windowtesting.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A shown main window on the test bed's server, with its profile in a folder of the test bed;
// null when it never got on screen.
inline std::unique_ptr<MainWindow> openMainWindow(ClientTestbed& bed, const QString& profileName = "window")
{
    bed.pointWindowsHere(profileName);
    auto window = std::make_unique<MainWindow>();
    window->resize(900, 620);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window;
}

// Settings kept in `settings`, a fresh test bed and a shown main window on it; the window's
// client, or null when any step failed.
inline ChatClient* startMainWindow(const QTemporaryDir& settings, std::unique_ptr<ClientTestbed>& bed,
                                   std::unique_ptr<MainWindow>& window)
{
    if (!settings.isValid())
        return nullptr;
    isolateSettings(settings.path());
    bed = std::make_unique<ClientTestbed>();
    if (!bed->isReady())
        return nullptr;
    window = openMainWindow(*bed);
    return window ? window->findChild<ChatClient*>() : nullptr;
}
