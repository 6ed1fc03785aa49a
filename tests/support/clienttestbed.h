#pragma once

#include "core/chatclient.h"
#include "localchatserver.h"
#include "testcertificate.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <tuple>
#include <utility>

// One outcome of a server call.
struct CallOutcome {
    bool finished = false;
    bool replied = false;
    QJsonObject reply;
    QString code;
};

// A local chat server on loopback with a fresh certificate, and clients with
// their own profile directories pointed at it.
class ClientTestbed {
public:
    ClientTestbed();
    bool isReady() const { return ready; }

    LocalChatServer& server() { return *chatServer; }
    QString certificatePath() const { return certificate.certificatePath; }
    QString directory() const { return temporary.path(); }

    // Windows made after this call sign in to this server and trust its certificate;
    // with a name they also keep their profile in that folder of the test bed.
    void pointWindowsHere(const QString& profileName = QString());

    // A client with its own profile directory, configured for the local server.
    std::unique_ptr<ChatClient> newClient(const QString& profileName = QString());

    // Registers an account on the client and waits until its session is open
    // and the first contacts reply has been taken; the recovery code goes to *code.
    bool registerAccount(ChatClient& client, const QString& username, QString* code = nullptr);
    // A fresh client (its profile directory named as given, or after the account) with this
    // account registered and its session open, as registerAccount leaves it; null when that failed.
    std::unique_ptr<ChatClient> registeredClient(const QString& username, const QString& profileName = QString(),
                                                 QString* code = nullptr);
    // Signs in an account that already has this device, and waits like registerAccount.
    bool signIn(ChatClient& client, const QString& username);
    static const QString password;
    // Makes two signed-in accounts friends (request by the server, accepted by the client)
    // and waits until both contact lists show it.
    bool makeFriends(ChatClient& first, ChatClient& second);
    // Two accounts registered in this order, as registeredClient leaves each, then made friends
    // with the first accepting; both null when a step did not happen (the warning names it).
    // Unpack with std::tie(alice, bob) = ...; the recovery codes go to the pointers given.
    using ClientPair = std::pair<std::unique_ptr<ChatClient>, std::unique_ptr<ChatClient>>;
    ClientPair registeredFriends(const QString& first, const QString& second, QString* firstCode = nullptr,
                                 QString* secondCode = nullptr);
    // The account turns its "allowStrangers" switch on or off, as its profile dialog saves it;
    // true once the server took it.
    static bool allowStrangers(ChatClient& client, bool allow);
    // Adds a device to a signed-in account: a fresh profile asks, the account approves it,
    // and the new device signs in. Returns the new client, or null.
    std::unique_ptr<ChatClient> addDevice(ChatClient& approver, const QString& username);
    // Asks for the contacts (and so the private sync) and waits until the chain has ended.
    static bool pollOnce(ChatClient& client);
    // Stops the client's timers, then waits until every call it started, and every call those
    // started in turn, has ended: after it, nothing more reaches the server from this client
    // until the test asks for it.
    static bool quiesce(ChatClient& client, int timeoutMs = 15000);

    // Runs one call and waits for its outcome (or the timeout).
    static CallOutcome run(ChatClient& client, const QJsonObject& request, int timeoutMs = 15000);

private:
    QTemporaryDir temporary;
    TestCertificate certificate;
    std::unique_ptr<LocalChatServer> chatServer;
    bool ready = false;
    int clients = 0;
};
