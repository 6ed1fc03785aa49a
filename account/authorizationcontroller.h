#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class AuthorizationCard;
class ChatClient;
class QDialog;
class QLabel;
class QListWidget;
class QMainWindow;

// Decides which sign-in request is shown as an approval card, and keeps the
// inbox of the account's waiting requests.
class AuthorizationController : public QObject {
    Q_OBJECT

public:
    AuthorizationController(ChatClient* client, QMainWindow* window);
    ~AuthorizationController() override;

    // Shows the card of a live sign-in request; false when none is shown.
    bool showRequest(const QString& requestId);
    void showInbox();
    void showCard(const QJsonObject& request, int mode);
    void refresh();
    void closeCard();

private:
    QJsonArray candidates() const;
    QJsonArray liveList() const;
    int currentMode() const;
    void cardClosed(const QString& id);
    void announceEndedSignIn();
    void accountChanged();
    void applicationStateChanged(Qt::ApplicationState state);
    void fillInbox();

    ChatClient* client;
    QMainWindow* window;
    QPointer<AuthorizationCard> card;
    QPointer<QDialog> inbox;
    QPointer<QLabel> inboxLabel;
    QPointer<QListWidget> inboxList;
    QSet<QString> dismissed;
    QString lastUid;
};
