/*
 * Sets up the client and tears its session down. The constructor readies libsodium, picks the
 * profile directory and wires two timers: one repeats the login request check, the other runs
 * pollTick, which drives a session's periodic work. resetSession clears the session state and is
 * also what the destructor runs. Errors leave through the failed signal, and a repeated operation
 * can hold back the same error.
 */
#include "core/chatclient.h"

#include "core/secretbytes.h"

#include <QStandardPaths>

#include <sodium.h>

ChatClient::ChatClient(QObject* parent)
    : QObject(parent)
{
    // sodium_init returns 1 when the library is already set up, so only a negative result is
    // fatal.
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    const QString fromEnvironment = qEnvironmentVariable("VL_PROFILE_DIR");
    // A variable that is set but empty still overrides the default location.
    profileDirectory = qEnvironmentVariableIsSet("VL_PROFILE_DIR")
        ? fromEnvironment
        : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);

    pendingLoginTimer.setInterval(1500);
    connect(&pendingLoginTimer, &QTimer::timeout, this, &ChatClient::refreshLoginRequests);
    // Only configured here; openSession starts this timer and resetSession stops it.
    pollTimer.setInterval(2000);
    connect(&pollTimer, &QTimer::timeout, this, &ChatClient::pollTick);
}

ChatClient::~ChatClient()
{
    resetSession();
}

// Every step guards itself, so the tick has no guard of its own.
void ChatClient::pollTick()
{
    updatePushSettings();
    expireMessages();
    pruneStrangerInbox();
    pollMedia();
    syncCloudText(false);
    syncCloudText(true);
    grantCloudText();
    pollAvatars();
    pumpTransfers();
    refresh();
}

void ChatClient::resetSession()
{
    pushRegistration = {};
    pushRegistered = {};
    pushSettingsSent = {};

    pushUnsupported = false;
    // Counts up instead of returning to zero, so a number remembered from an earlier session never
    // matches the current one.
    ++sessionGeneration;
    pushInFlight = false;
    pushWithdraw = false;
    pushDueAt = 0;
    serverFriendRevision = -1;
    friendActivityLoading = false;

    // Asked before the state is cleared; the signal further down goes out only if requests were
    // listed until now.
    const bool hadLoginRequests = !pendingLoginRequests().isEmpty();

    pendingLoginTimer.stop();
    pairStatusInFlight = false;
    pendingTicket.clear();

    wipeText(pendingPassword);

    if (!pendingLoginData.isEmpty()) {
        // Emptied before the signal, so a slot that reads pendingLogin() already sees no sign-in.
        pendingLoginData = {};
        emit pendingLoginChanged();
    }

    lastPairingLink.clear();
    serverInstanceId.clear();
    accountRecoveryPublic.clear();
    recoveryPendingPath.clear();

    wipeBytes(recoverySecret);

    directArchiveInFlight = false;
    groupArchiveInFlight = false;
    directArchiveSynced = false;
    groupArchiveSynced = false;
    grantInFlight = false;

    if (cancelFileJob) {
        // Moved out and nulled before the call, so the callback cannot be run twice if it leads
        // back here.
        const auto cancel = std::move(cancelFileJob);
        cancelFileJob = nullptr;
        cancel();
    }

    rateLimits.clear();

    activeConversation.clear();
    activeConversationGroup = false;
    typingState = {};
    receiptsInFlight = false;
    statusBatchInFlight = false;
    typingInFlight = false;
    lastTypingSent = 0;
    statusBatchPosition = 0;

    ownDevices = {};
    if (hadLoginRequests)
        emit loginRequestsChanged();

    rostersAwaitingReview = {};
    avatarWanted.clear();
    avatarPollInFlight = false;
    accountPublicKey.clear();

    deviceListInFlight = false;
    recallsLoaded = false;
    recallsInFlight = false;
    strangersInFlight = false;
    strangerOutboxInFlight = false;
    strangersLoaded = false;
    contactsLoaded = false;
    groupsInFlight = false;
    groupOutboxInFlight = false;
    groupsLoaded = false;

    pollTimer.stop();

    token.clear();
    uid.clear();

    accountData = {};
    // Must follow the emptying of accountData, which it counts from; the signal waits until the
    // rest is reset.
    const bool heldChanged = recountDeferred();
    storePath.clear();
    lastPumpedTransfer.clear();

    transferBackoff.clear();
    relayPollInFlight = false;
    receivingRelays.clear();
    relayWaitBackoff.clear();
    relayPauses.clear();
    relayPutRetries.clear();
    pumpInFlight = false;
    groupFilesCache.clear();
    groupFilesInFlight.clear();
    for (auto& index : attachmentIndexes)
        index.reset();

    accountLock.reset();

    wipeBytes(deviceSecret);

    lastError.clear();
    // Forgotten so that the next session shows a failure even if this one already did.
    repeatedPollFailures.clear();
    contactsInFlight = false;
    outboxInFlight = false;
    if (heldChanged)
        emit deferredChanged();
}

void ChatClient::fail(QString reason)
{
    emit failed(reason);
}

// Remembers one reason per operation. Failing with A, A, B, A gives false, true, false, false: B
// replaces A, so the last A counts as new.
bool ChatClient::repeatsFailure(const QString& operation, const QString& reason)
{
    const auto previous = repeatedPollFailures.constFind(operation);
    if (previous != repeatedPollFailures.constEnd() && *previous == reason)
        return true;
    repeatedPollFailures.insert(operation, reason);
    return false;
}

void ChatClient::failRepeated(const QString& operation, const QString& reason)
{
    if (!repeatsFailure(operation, reason))
        fail(reason);
}

void ChatClient::failCall(const ErrorHandler& onError, QString reason)
{
    // The handler gets an empty text because the reason is shown once, by fail(). It is optional,
    // and calling an empty std::function would throw.
    if (onError)
        onError(QString());
    fail(reason);
}
