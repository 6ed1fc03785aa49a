/*
 * Connects the window's conversationOpened signal to the handler that installConversationLayout
 * returns, handing over the hook.
 */
#include "app/mainwindow.h"
#include "kit/compactlayout.h"

void Compact::install(MainWindow& window, std::function<void(bool)> hook)
{
    QObject::connect(&window, &MainWindow::conversationOpened, &window,
                     installConversationLayout(window, std::move(hook)));
}
