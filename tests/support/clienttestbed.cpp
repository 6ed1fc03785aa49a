/*
 * Drives real chat clients against a server on loopback, with profiles, certificate and protected
 * keys all under one temporary directory. Most helpers start an operation on a client and then
 * spin the event loop until a condition on the client or the server holds, so they block the test
 * while signals, timers and sockets keep running. Registration, sign-in, friendship and device
 * approval build on each other: the later ones expect clients whose session is already open. A
 * preparing step that fails logs a warning naming itself, and the caller gets false or null.
 */
#include "clienttestbed.h"

#include "core/dataprotection.h"
#include "chatclientprobe.h"
#include "testhelpers.h"

#include <QDir>
#include <QTest>

#include <functional>

ClientTestbed::ClientTestbed()
{
    // Keys the clients protect stay inside this test's directory.
    DataProtection::setMasterKeyPathForTesting(temporary.path() + "/user-data/master.key");
    certificate = TestCertificate::make(temporary.path());
    chatServer = std::make_unique<LocalChatServer>();
    // The certificate has to exist before the server can listen with it. If either step fails,
    // isReady() stays false, so a test should check it before making clients.
    ready = certificate.isValid() && chatServer->listen(certificate.certificatePath, certificate.keyPath);
}

// The number advances only for unnamed clients: two unnamed calls give profile-1 and profile-2,
// with any named call between them not counted. Passing the same name again reuses that directory,
// which lets a new client start on an earlier one's files.
std::unique_ptr<ChatClient> ClientTestbed::newClient(const QString& profileName)
{
    const QString name = profileName.isEmpty() ? QString("profile-%1").arg(++clients) : profileName;
    const QString profile = temporary.path() + "/" + name;
    QDir().mkpath(profile);
    // The variable belongs to the whole process and each call overwrites it, so it is set
    // immediately before the client is constructed.
    qputenv("VL_PROFILE_DIR", profile.toUtf8());
    auto client = std::make_unique<ChatClient>();
    client->setServer("127.0.0.1", chatServer->port(), certificate.certificatePath);
    return client;
}

CallOutcome ClientTestbed::run(ChatClient& client, const QJsonObject& request, int timeoutMs)
{
    // Shared with both callbacks, because a reply may come after the timeout, when this function
    // has already returned. On a timeout the caller gets a copy with finished still false.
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
    (void)QTest::qWaitFor([&] { return outcome->finished; }, timeoutMs);
    return *outcome;
}

// Every account registered here gets this password, so signing in or adding a device needs only
// the username.
const QString ClientTestbed::password = QStringLiteral("correct horse battery staple");

namespace {

// A step that only prepares a test waits as long as a loaded machine may need; when it
// still fails, the warning names what did not happen.
constexpr int preparingMs = 180000;

bool prepared(const char* step, const QString& account, const std::function<bool()>& done)
{
    if (QTest::qWaitFor(done, preparingMs))
        return true;
    qWarning("Test bed: %s did not come for %s within %d s", step, qPrintable(account), preparingMs / 1000);
    return false;
}

// The steps are joined with &&, so the first one that fails ends the wait and is the only one
// warned about. Each has its own 180 s limit. The caller must create the spy before starting the
// operation, or an early signal would be missed.
bool waitForSession(ChatClient& client, QSignalSpy& authenticated, const QString& account)
{
    // Open, and the first poll chain has run to its end.
    return prepared("the session", account, [&] { return authenticated.size() >= 1; })
        && prepared("the device list", account, [&] { return !client.devices().isEmpty(); })
        && prepared("the first contacts reply", account, [&] { return ChatClientProbe::contactsLoaded(client); })
        && prepared("the first recalls reply", account, [&] { return ChatClientProbe::recallsLoaded(client); })
        && prepared("the end of the first poll chain", account,
                    [&] { return !ChatClientProbe::pollsUnderWay(client); });
}

} // namespace

void ClientTestbed::pointWindowsHere(const QString& profileName)
{
    qputenv("VELMOR_SERVER_HOST", "127.0.0.1");
    qputenv("VELMOR_SERVER_PORT", QByteArray::number(chatServer->port()));
    qputenv("VELMOR_CA_FILE", certificatePath().toUtf8());
    // Without a name, VL_PROFILE_DIR keeps whatever value it had, for example the directory of the
    // last client newClient made.
    if (profileName.isEmpty())
        return;
    const QString profile = directory() + "/" + profileName;
    QDir().mkpath(profile);
    qputenv("VL_PROFILE_DIR", profile.toUtf8());
}

bool ClientTestbed::registerAccount(ChatClient& client, const QString& username, QString* code)
{
    QSignalSpy authenticated(&client, &ChatClient::authenticated);
    QSignalSpy recovery(&client, &ChatClient::recoveryKeyGenerated);
    client.registerUser(username, password);
    if (!waitForSession(client, authenticated, "the registration of " + username))
        return false;
    // The code is empty when no recovery key was announced. If the session never opened, *code is
    // left untouched.
    if (code)
        *code = recovery.isEmpty() ? QString() : recovery.first().first().toString();
    return true;
}

std::unique_ptr<ChatClient> ClientTestbed::registeredClient(const QString& username, const QString& profileName,
                                                           QString* code)
{
    auto client = newClient(profileName.isEmpty() ? username : profileName);
    if (!registerAccount(*client, username, code))
        return nullptr;
    return client;
}

bool ClientTestbed::signIn(ChatClient& client, const QString& username)
{
    QSignalSpy authenticated(&client, &ChatClient::authenticated);
    client.login(username, password);
    return waitForSession(client, authenticated, "the sign-in of " + username);
}

// True means that the contacts request has ended, not that it succeeded, so callers check the
// state they need themselves. The two waits together can take up to 30 s.
bool ClientTestbed::pollOnce(ChatClient& client)
{
    // Wait out a chain already under way, then run one of our own.
    if (!QTest::qWaitFor([&] { return !ChatClientProbe::contactsInFlight(client); }, 15000))
        return false;
    client.refresh();
    return QTest::qWaitFor([&] { return !ChatClientProbe::contactsInFlight(client); }, 15000);
}

bool ClientTestbed::quiesce(ChatClient& client, int timeoutMs)
{
    // The timers stay stopped afterwards. They go first, since a tick during the wait could start
    // another call.
    ChatClientProbe::stopTimers(client);
    // A reply may start the next call from a zero-delay timer, after its own socket went:
    // idle only counts when it holds across one more turn of the event loop.
    bool idleBefore = false;
    return QTest::qWaitFor([&] {
        // For checks that see idle, busy, idle, idle, the wait ends at the fourth: the busy one
        // clears idleBefore, and two idle checks in a row are needed.
        const bool idle = ChatClientProbe::callsUnderWay(client) == 0;
        const bool settled = idle && idleBefore;
        idleBefore = idle;
        return settled;
    }, timeoutMs);
}

bool ClientTestbed::allowStrangers(ChatClient& client, bool allow)
{
    const CallOutcome outcome =
        run(client, QJsonObject{{"op", "profile_set"}, {"fields", QJsonObject{{"allowStrangers", allow}}}});
    // A reply alone is not enough: the value it carries must match the one requested.
    return outcome.replied && outcome.reply.value("allowStrangers").toBool() == allow;
}

bool ClientTestbed::makeFriends(ChatClient& first, ChatClient& second)
{
    const QString firstUid = ChatClientProbe::uid(first);
    const QString secondUid = ChatClientProbe::uid(second);
    // The request runs from second to first, so first is the one who accepts. First polls before
    // answering, to learn of the request.
    chatServer->makeFriendRequest(secondUid, firstUid);
    const QString pair = firstUid + " and " + secondUid;
    const auto lists = [](ChatClient& client, const QString& uid) { return listsUid(client.friends(), uid); };
    if (!prepared("a poll before the friend request is answered", pair, [&] { return pollOnce(first); }))
        return false;
    first.acceptFriend(secondUid);
    if (!prepared("the server's record of the friendship", pair,
                  [&] { return chatServer->account(firstUid)->friends.contains(secondUid); }))
        return false;
    // The condition polls by itself, and only for the side whose list still lacks the other, so a
    // side that is done causes no more traffic.
    return prepared("both contact lists showing the friendship", pair, [&] {
        if (!lists(first, secondUid))
            pollOnce(first);
        if (!lists(second, firstUid))
            pollOnce(second);
        return lists(first, secondUid) && lists(second, firstUid);
    });
}

ClientTestbed::ClientPair ClientTestbed::registeredFriends(const QString& first, const QString& second,
                                                         QString* firstCode, QString* secondCode)
{
    auto one = registeredClient(first, QString(), firstCode);
    if (!one)
        return {};
    auto two = registeredClient(second, QString(), secondCode);
    // Returning an empty pair destroys whichever clients were already made, so the caller never
    // holds just one.
    if (!two || !makeFriends(*one, *two))
        return {};
    return {std::move(one), std::move(two)};
}

std::unique_ptr<ChatClient> ClientTestbed::addDevice(ChatClient& approver, const QString& username)
{
    // Pairing version 1 applies only while the new device asks. The earlier value is restored
    // before the result is checked, so a failed request does not leave the server changed.
    const int version = chatServer->pairingVersionOffered();
    chatServer->setPairingVersion(1);
    auto device = newClient();
    QSignalSpy requested(device.get(), &ChatClient::deviceRequested);
    device->requestDeviceApproval(username, password, "second");
    const bool asked = prepared("the new device's approval request", username, [&] { return requested.size() == 1; });
    chatServer->setPairingVersion(version);
    if (!asked)
        return nullptr;
    const QString key = requested.first().first().toString();
    approver.refreshDevices();
    const auto pendingListed = [&] {
        const QJsonArray devices = approver.devices();
        return std::any_of(devices.begin(), devices.end(), [&](const QJsonValue& entry) {
            return entry.toObject().value("key").toString() == key
                && entry.toObject().value("status").toString() == QLatin1String("pending");
        });
    };
    // The listing is refreshed again on each check that lacks the key, since the device may reach
    // the server's list only after the first refresh.
    if (!prepared("the approver's listing of the waiting device", username, [&] {
            if (!pendingListed())
                approver.refreshDevices();
            return pendingListed();
        }))
        return nullptr;
    approver.approveDevice(key);
    const QString uid = ChatClientProbe::uid(approver);
    // The server's record is awaited before the approver's roster, which can only show the device
    // as active once the approval has gone through.
    if (!prepared("the server's approval of the new device", username,
                  [&] { return chatServer->activeKeys(uid).contains(key); }))
        return nullptr;
    // The approver learns the new device as active before anyone seals to it.
    if (!prepared("the approver's roster with the new device", username, [&] {
            approver.refreshDevices();
            return approver.ownDeviceRoster().value("devices").toArray().contains(key);
        }))
        return nullptr;
    // Sign-in comes last because the new device needs the approval first. On any failure the new
    // client is destroyed with its pointer.
    if (!signIn(*device, username))
        return nullptr;
    return device;
}
