#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QPointer>
#include <QString>

class ChatClient;
class Ui_Authorization;

namespace LoginNearby {
class Session;
}

// A sign-in request is live while it is pending and not yet expired.
bool isLiveRequest(const QJsonObject& request);
QString requestIdOf(const QJsonObject& request);

// One sign-in request, seen either from the signed-in device that approves it
// or from the new device that waits for approval.
class AuthorizationCard : public QDialog {
    Q_OBJECT

public:
    enum Mode { Approver = 0, Requester = 1 };

    AuthorizationCard(ChatClient* client, QWidget* parent, int mode, QJsonObject request);
    ~AuthorizationCard() override;

    void setRequest(QJsonObject request);
    void setOffer(QString uri);
    void startNearby();
    void stopNearby();
    QString requestId() const;
    void setNearbySuspended(bool suspended) { nearbySuspended = suspended; }

    void done(int result) override;

signals:
    void userClosed(QString id);

private:
    void updateState();
    void decide(bool approve);
    void useAlternative();
    void onReceived(const QString& proof);
    void onSent();

    ChatClient* client;
    Ui_Authorization* form;
    int mode;
    QJsonObject request;
    QString offer;
    QPointer<LoginNearby::Session> session;
    bool busy = false;
    bool nearbySuspended = false;
    bool closed = false;
    QPointer<QWidget> previousFocus;
};
