#include "clienttestbed.h"

#include "core/dataprotection.h"
#include "chatclientprobe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTest>

ClientTestbed::ClientTestbed()
{
    // Keys the clients protect stay inside this test's directory.
    DataProtection::setMasterKeyPathForTesting(temporary.path() + "/user-data/master.key");
    certificate = TestCertificate::make(temporary.path());
    chatServer = std::make_unique<LocalChatServer>();
    ready = certificate.isValid() && chatServer->listen(certificate.certificatePath, certificate.keyPath);
}

std::unique_ptr<ChatClient> ClientTestbed::newClient(const QString& profileName)
{
    const QString name = profileName.isEmpty() ? QString("profile-%1").arg(++clients) : profileName;
    const QString profile = temporary.path() + "/" + name;
    QDir().mkpath(profile);
    qputenv("VL_PROFILE_DIR", profile.toUtf8());
    auto client = std::make_unique<ChatClient>();
    client->setServer("127.0.0.1", chatServer->port(), certificate.certificatePath);
    return client;
}

CallOutcome ClientTestbed::run(ChatClient& client, const QJsonObject& request, int timeoutMs)
{
    auto outcome = std::make_shared<CallOutcome>();
    client.call(
        request,
        [outcome](const QJsonObject& reply) {
            outcome->finished = true;
            outcome->replied = true;
            outcome->reply = reply;
        },
        [outcome](const QString& code) {
            outcome->finished = true;
            outcome->code = code;
        });
    QDeadlineTimer deadline(timeoutMs);
    while (!outcome->finished && !deadline.hasExpired())
        QTest::qWait(5);
    return *outcome;
}

const QString ClientTestbed::password = QStringLiteral("correct horse battery staple");

namespace {

bool waitForSession(ChatClient& client, QSignalSpy& authenticated)
{
    const bool open = QTest::qWaitFor([&] { return authenticated.size() >= 1 && !client.devices().isEmpty()
                                                   && ChatClientProbe::contactsLoaded(client)
                                                   && ChatClientProbe::recallsLoaded(client); }, 15000);
    // Let the rest of the first poll chain arrive before the caller looks.
    QTest::qWait(50);
    return open;
}

} // namespace

bool ClientTestbed::registerAccount(ChatClient& client, const QString& username, QString* code)
{
    QSignalSpy authenticated(&client, &ChatClient::authenticated);
    QSignalSpy recovery(&client, &ChatClient::recoveryKeyGenerated);
    client.registerUser(username, password);
    if (!waitForSession(client, authenticated))
        return false;
    if (code)
        *code = recovery.isEmpty() ? QString() : recovery.first().first().toString();
    return true;
}

bool ClientTestbed::signIn(ChatClient& client, const QString& username)
{
    QSignalSpy authenticated(&client, &ChatClient::authenticated);
    client.login(username, password);
    return waitForSession(client, authenticated);
}
