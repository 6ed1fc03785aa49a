#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class ChatClient;
class CredentialVault;
class Ui_AccountPage;

// The page shown while nobody is signed in: sign-in, registration, approval
// of this device, recovery, the server and its trust certificate, and sign-in
// credentials kept on this computer.
class AccountPage : public QWidget {
    Q_OBJECT

public:
    AccountPage(ChatClient& client, QWidget* parent = nullptr);
    ~AccountPage() override;

    // Shows a status text and ends the busy state; a non-empty text (a
    // failure) also drops credentials waiting to be saved.
    void setStatus(const QString& text);
    // "host:port" of the chosen server ("[host]:port" for IPv6); empty when invalid.
    QString endpoint() const;
    // Cancels pending work and empties the fields.
    void reset();

private:
    friend class AccountPageProbe;  // tests look at the secrets kept for a pending sign-in

    // Server and trust certificate.
    void updateDestination();
    void saveCertificatePath();
    void serverChanged();
    void certificateEdited();
    void restoreDefaultServer();
    void importCertificate();
    bool applyServer();
    void saveServerSettings();

    // Sign-in, registration, approval and recovery.
    void wipeSecrets();
    void cancelPending();
    void clearEnrollment();
    void resetFields();
    void submit(bool registering);
    // The typed name of an existing account once it and its password are entered and the
    // server is applied; else an empty text, with the reason shown.
    QString existingAccount();
    void requestApproval();
    void recoverWithKey();
    void testConnection();
    void showPairing();
    void deviceRequested(const QString& fingerprint);
    void pendingLoginChanged();
    void authenticated();
    void showServicePolicy(const QString& text);
    void showRecoveryKey(const QString& code);

    // Saved credentials.
    void refreshCredentialButtons();
    bool prepareRetain();
    void completeRetain();
    void unlockSaved();
    void unlocked(const QString& accountPassword);
    void credentialRejected();
    void savedCredentialRevoked();
    void vaultFailed(const QString& reason);
    void vaultStored();
    void deleteSaved();
    void identityEdited();

    // Colours.
    void applyStyle();

    ChatClient* client;
    std::unique_ptr<Ui_AccountPage> ui;
    CredentialVault* vault = nullptr;

    // The endpoint the certificate field belongs to, the one the user last
    // confirmed, and endpoint plus certificate last handed to the client.
    QString certEndpoint;
    QString confirmedEndpoint;
    QString appliedServerKey;
    // Fields this run took from the environment and the user has not edited:
    // they override the settings once and are never saved.
    bool hostFromEnvironment = false;
    bool portFromEnvironment = false;
    bool certificateFromEnvironment = false;

    // A sign-in started with unlocked saved credentials, and an unlock under way.
    QString usedIdentity;
    QString usedServer;
    QString unlockIdentity;
    QString unlockServer;
    // Credentials to save once the sign-in succeeds; password and secret are zero-filled.
    QString retainIdentity;
    QString retainServer;
    QString retainPassword;
    QString retainMethod;
    QString retainSecret;
};
