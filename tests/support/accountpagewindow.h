#pragma once

// The sign-in page on its own, in a window that hands it the client's
// failures while nobody is signed in and resets it at sign-out, as the main
// window does.

#include "account/accountpage.h"
#include "core/chatclient.h"

#include <QMainWindow>
#include <QStatusBar>

class AccountPageWindow : public QMainWindow {
public:
    explicit AccountPageWindow(ChatClient& chatClient)
        : client(chatClient)
        , page(new AccountPage(chatClient, this))
    {
        setCentralWidget(page);
        statusBar();
        resize(640, 720);
        QObject::connect(&client, &ChatClient::failed, this, [this](const QString& reason) {
            if (client.userId().isEmpty())
                page->setStatus(reason);
            else
                statusBar()->showMessage(reason, 8000);
        });
        QObject::connect(&client, &ChatClient::changed, this, [this] {
            if (client.userId().isEmpty() && signedIn)
                page->reset();
            signedIn = !client.userId().isEmpty();
        });
    }

    ChatClient& client;
    AccountPage* page;

private:
    bool signedIn = false;
};
