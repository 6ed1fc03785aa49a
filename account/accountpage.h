#pragma once

#include <QString>
#include <QWidget>

class ChatClient;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

// The page shown while nobody is signed in: sign-in and registration against
// the chosen chat server.
class AccountPage : public QWidget {
    Q_OBJECT

public:
    AccountPage(ChatClient& client, QWidget* parent = nullptr);
    ~AccountPage() override;

    // Shows a status text (a failure, or empty to clear) and ends the busy state.
    void setStatus(const QString& text);
    // "host:port" of the chosen server ("[host]:port" for IPv6); empty when invalid.
    QString endpoint() const;
    // Ends a pending sign-in and empties the fields.
    void reset();

private:
    bool applyServer();
    void submit(bool registering);
    void updateDestination();
    void deviceRequested(const QString& fingerprint);
    void pendingLoginChanged();
    void showServicePolicy(const QString& text);

    ChatClient* client;
    QGroupBox* accountCard = nullptr;
    QLabel* destination = nullptr;
    QLineEdit* identity = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* loginButton = nullptr;
    QPushButton* registerButton = nullptr;
    QToolButton* connectionToggle = nullptr;
    QWidget* connectionSettings = nullptr;
    QLineEdit* serverHost = nullptr;
    QSpinBox* serverPort = nullptr;
    QPushButton* servicePolicy = nullptr;
    QLineEdit* enrollmentKey = nullptr;
    QLabel* authStatus = nullptr;

    // The trust certificate given for this run, and the endpoint it belongs to.
    QString runCertificate;
    QString runCertificateEndpoint;
    // Endpoint and certificate last handed to the client.
    QString appliedServerKey;
};
