#pragma once

#include "app/mainwindow.h"
#include "clienttestbed.h"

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
