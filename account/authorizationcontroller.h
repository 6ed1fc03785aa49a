#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class ChatClient;
class QDialog;
class QLabel;
class QListWidget;
class QMainWindow;

// The main window's sign-in request inbox: the login requests of other devices
// that wait for this signed-in device.
class AuthorizationController : public QObject {
    Q_OBJECT

public:
    AuthorizationController(ChatClient* client, QMainWindow* parent);
    ~AuthorizationController() override;

    void showInbox();
    // Shows the card of a live sign-in request; false when none is shown.
    bool showRequest(const QString& requestId);

private:
    void fillInbox();

    ChatClient* client;
    QMainWindow* window;
    QPointer<QDialog> inbox;
    QPointer<QLabel> inboxLabel;
    QPointer<QListWidget> inboxList;
};
