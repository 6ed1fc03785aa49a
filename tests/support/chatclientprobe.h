#pragma once

#include "core/chatclient.h"

#include <QSslSocket>

// Reaches into a client's session state where a test needs to stage it.
class ChatClientProbe {
public:
    static void signIn(ChatClient& client, const QString& uid, const QString& token)
    {
        client.uid = uid;
        client.token = token;
    }
    static QString token(const ChatClient& client) { return client.token; }
    static QString uid(const ChatClient& client) { return client.uid; }
    static quint64 generation(const ChatClient& client) { return client.sessionGeneration; }
    static QString profileDirectory(const ChatClient& client) { return client.profileDirectory; }
    static QString serverKey(const ChatClient& client) { return client.serverKey; }
    static QString host(const ChatClient& client) { return client.host; }
    static quint16 port(const ChatClient& client) { return client.port; }
    static QString caFile(const ChatClient& client) { return client.caFile; }
    static QJsonObject& store(ChatClient& client) { return client.accountData; }
    static QJsonArray& ownDevices(ChatClient& client) { return client.ownDevices; }
    static QJsonObject& pendingLogin(ChatClient& client) { return client.pendingLoginData; }
    static QString& pendingPassword(ChatClient& client) { return client.pendingPassword; }
    static QByteArray& deviceSecret(ChatClient& client) { return client.deviceSecret; }
    static QByteArray& recoverySecret(ChatClient& client) { return client.recoverySecret; }
    static QString& serverInstanceId(ChatClient& client) { return client.serverInstanceId; }
    static QString& accountRecoveryPublic(ChatClient& client) { return client.accountRecoveryPublic; }
    static QString storePath(const ChatClient& client) { return client.storePath; }
    static QString accountPublicKey(const ChatClient& client) { return client.accountPublicKey; }
    static void setListsLoaded(ChatClient& client)
    {
        client.contactsLoaded = true;
        client.groupsLoaded = true;
    }
    static bool contactsInFlight(const ChatClient& client) { return client.contactsInFlight; }
    static bool outboxInFlight(const ChatClient& client) { return client.outboxInFlight; }
    static QJsonArray rostersAwaitingReview(const ChatClient& client) { return client.rostersAwaitingReview; }
    static bool contactsLoaded(const ChatClient& client) { return client.contactsLoaded; }
    static bool recallsLoaded(const ChatClient& client) { return client.recallsLoaded; }
    static quint64 contactsRevision(const ChatClient& client) { return client.contactsRevision; }
    static bool pollTimerActive(const ChatClient& client) { return client.pollTimer.isActive(); }
    static QHash<QString, qint64>& rateLimits(ChatClient& client) { return client.rateLimits; }
    static void setAccountPublicKey(ChatClient& client, const QString& key) { client.accountPublicKey = key; }
    static void setStorePath(ChatClient& client, const QString& path) { client.storePath = path; }
    static void setContactsLoaded(ChatClient& client, bool loaded) { client.contactsLoaded = loaded; }
    static void setRecallsLoaded(ChatClient& client, bool loaded) { client.recallsLoaded = loaded; }
    static bool groupsInFlight(const ChatClient& client) { return client.groupsInFlight; }
    static bool recallsInFlight(const ChatClient& client) { return client.recallsInFlight; }
    static bool groupOutboxInFlight(const ChatClient& client) { return client.groupOutboxInFlight; }
    static void setGroupsLoaded(ChatClient& client, bool loaded) { client.groupsLoaded = loaded; }
    // Hands a group sync page to the client as if "group_sync" after `after` had answered it.
    static void groupSyncPage(ChatClient& client, const QJsonObject& reply, qint64 after)
    {
        client.groupsInFlight = true;
        client.groupSyncPage(reply, after);
    }
    static bool groupsLoaded(const ChatClient& client) { return client.groupsLoaded; }
    // The conversation the client counts as on screen; empty when none.
    static QString activeConversation(const ChatClient& client) { return client.activeConversation; }
    static quint64 groupsRevision(const ChatClient& client) { return client.groupsRevision; }
    // Stops or restarts the 2-second poll tick, so that only the test's own requests go out.
    static void setPolling(ChatClient& client, bool on)
    {
        if (on)
            client.pollTimer.start();
        else
            client.pollTimer.stop();
    }
    // Stops the 2-second poll tick and the pending sign-in poll, so that only the test starts polls.
    static void stopTimers(ChatClient& client)
    {
        client.pollTimer.stop();
        client.pendingLoginTimer.stop();
    }
    static bool pendingLoginTimerActive(const ChatClient& client) { return client.pendingLoginTimer.isActive(); }
    // Calls whose socket still exists: every call opens one, and it goes once the call has ended.
    static qsizetype callsUnderWay(const ChatClient& client)
    {
        return client.findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly).size();
    }
    // Whether any poll of the contacts chain is still under way.
    static bool pollsUnderWay(const ChatClient& client)
    {
        return client.contactsInFlight || client.deviceListInFlight || client.recallsInFlight
            || client.strangersInFlight || client.groupsInFlight;
    }
    static bool deviceListInFlight(const ChatClient& client) { return client.deviceListInFlight; }
    // Conversation signals: typing, receipts and the status window.
    static bool signalsInFlight(const ChatClient& client)
    {
        return client.receiptsInFlight || client.statusBatchInFlight || client.typingInFlight;
    }
    static qint64& statusBatchPosition(ChatClient& client) { return client.statusBatchPosition; }
    static QJsonObject& typingState(ChatClient& client) { return client.typingState; }
    // The transfer pump's state.
    static QString& lastPumpedTransfer(ChatClient& client) { return client.lastPumpedTransfer; }
    static QHash<QString, QDeadlineTimer>& transferPauses(ChatClient& client) { return client.transferBackoff; }
    static bool pumpBusy(const ChatClient& client) { return client.pumpInFlight; }
    static QSet<QString>& receivingRelays(ChatClient& client) { return client.receivingRelays; }
    static QHash<QString, int>& relayWaitBackoff(ChatClient& client) { return client.relayWaitBackoff; }
    static QHash<QString, QDeadlineTimer>& relayPauses(ChatClient& client) { return client.relayPauses; }
    static bool grantInFlight(const ChatClient& client) { return client.grantInFlight; }
    static bool strangersLoaded(const ChatClient& client) { return client.strangersLoaded; }
    static bool strangersInFlight(const ChatClient& client) { return client.strangersInFlight; }
    static qint64 friendRevision(const ChatClient& client) { return client.serverFriendRevision; }
    static bool avatarPollInFlight(const ChatClient& client) { return client.avatarPollInFlight; }
    // Forgets the failures that repeated operations showed, so that the next one is news.
    static void forgetRepeatedFailures(ChatClient& client) { client.repeatedPollFailures.clear(); }
    // Hands one "avatar_poll" reply to the client as if its poll had been answered.
    static void avatarPollReply(ChatClient& client, const QJsonObject& reply) { client.avatarPollReply(reply); }
    // Hands one "receipts" (receipts) or "status_batch" reply to the handler that applies it.
    static void applyMessageSignals(ChatClient& client, const QJsonObject& reply, bool receipts)
    {
        client.applyMessageSignals(reply, receipts);
    }
    // Group files as their last complete listing left them.
    static QHash<QString, QJsonArray>& groupFilesCache(ChatClient& client) { return client.groupFilesCache; }
    // Hands one "recalls" reply to the client as if it answered a request from this cursor.
    static void recallsPage(ChatClient& client, const QJsonObject& reply, qint64 after)
    {
        client.recallsInFlight = true;
        client.recallsPage(reply, after);
    }
    // Hands one "history_sync" reply to the client as if it answered this request.
    static void cloudTextPage(ChatClient& client, const QJsonObject& reply, bool group, qint64 after,
                              qint64 grantAfter, bool archiveWanted)
    {
        client.cloudTextPage(reply, group, after, grantAfter, archiveWanted);
    }
    // Hands one "sync" reply to the page handler as if it answered a request from this cursor.
    static void takeSyncPage(ChatClient& client, const QJsonObject& reply, qint64 after)
    {
        client.contactsInFlight = true;
        client.syncPageReply(reply, after, client.contactsRevision);
    }
};
