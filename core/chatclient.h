#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLockFile>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class EnvelopeKeys;

using ReplyHandler = std::function<void(const QJsonObject&)>;
using ErrorHandler = std::function<void(const QString&)>;

// The one object through which the program talks to the chat server: session,
// account store, request transport and every server operation. Its methods are
// spread over core/, devices/, conversations/ and transfers/.
class ChatClient : public QObject {
    Q_OBJECT

public:
    explicit ChatClient(QObject* parent = nullptr);
    ~ChatClient() override;

    // Session state the windows read.
    const QString& userId() const { return uid; }
    const QJsonObject& store() const { return accountData; }
    const QJsonObject& pendingLogin() const { return pendingLoginData; }
    // The link as published with pairingReady ("+" written as "%2B").
    QString pairingLink() const { return QString(lastPairingLink).replace('+', QLatin1String("%2B")); }

    // Session lifecycle and failure reporting.
    void resetSession();
    void fail(QString reason);
    void failCall(const ErrorHandler& onError, QString reason);
    // A failure of a repeated operation: shown unless it is the same as that
    // operation's previous one (until repeatedPollFailures forgets it on success).
    void failRepeated(const QString& operation, const QString& reason);

    // Request transport.
    void call(QJsonObject request, ReplyHandler onReply, ErrorHandler onError = {});
    void appendLog(const QString& text);

    // Server settings, connection test, service policy and logout.
    void setServer(QString host, quint16 port, QString caFile);
    QString endpoint() const;
    void testConnection();
    void requestServicePolicy();
    void logout();

    // Device key, account directory and the sealed account store.
    QString devicePublicKey() const;
    QString accountDirectory(const QString& accountName) const;
    bool loadDeviceKey(const QString& accountName, bool create, QByteArray& secret, bool freshScope);
    // A device scope with device material beside it. A scope alone means a sign-in
    // ended before its key was written: no key was ever made or shown to the server.
    bool hasDeviceKey(const QString& accountName) const;
    QString accountKey() const;
    bool saveStore(const QJsonObject& next);
    void openSession(const QJsonObject& reply, const QByteArray& secret, const QString& sessionToken);

    // Registration and sign-in.
    void registerUser(QString username, const QString& password);
    void login(const QString& identity, const QString& password);
    // recoveryProven: the server has accepted a recovery proof for this sign-in already.
    void authenticateDevice(const QString& identity, const QString& password, bool addDevice,
                            const QByteArray& recoverySeed, const QString& deviceName, bool recoveryProven = false);
    void requestDeviceApproval(const QString& identity, const QString& password, const QString& deviceName);
    void finishAuth(const QJsonObject& loginReply, const QByteArray& secret, const QJsonObject& proveReply,
                    const QString& ticket, const QString& password, bool addDevice, const QByteArray& recoverySeed,
                    bool recoveryProven = false);

    // Verified devices. ownDeviceKey, where given, is this device's public key,
    // which a caller handling many envelopes derives only once.
    bool isDeviceVerified(const QString& userId, const QString& deviceKey, const QString& identityKey,
                          const QString& ownDeviceKey = QString()) const;
    bool markDeviceVerified(const QString& userId, const QString& deviceKey);

    // Account recovery key and pairing links.
    bool pendingRecoverySeed(const QString& accountName, const QByteArray& localKey, QByteArray& seed, bool create);
    void initializeRecovery(const QString& accountName, const QString& password);
    void recoverWithKey(const QString& identity, const QString& password, const QString& code);
    void clearPendingRecoveryKey();
    void publishPairingLink(const QJsonObject& pendingReply, const QString& ownKey);

    // Contacts poll; its reply chains the device list, recalls, message
    // requests, the group list and the private message sync.
    void refresh();
    void friendAction(const QString& action, const QString& peer);
    void acceptFriend(const QString& peer);
    void rejectFriend(const QString& peer);
    void blockUser(const QString& identity);
    void unblockUser(const QString& peer);
    void invalidateContacts();
    QJsonArray friends() const;
    // The entry of friends() with this uid, or an empty object.
    QJsonObject friendEntry(const QString& uid) const;
    QJsonArray friendRequests() const;
    QJsonArray blocked() const;
    // False from sign-in or an invalidation until the next contacts reply is saved;
    // the contact lists read as empty meanwhile.
    bool contactsReady() const { return contactsLoaded; }

    // Private outbox and sending.
    bool sendText(const QString& peer, const QString& text, const QString& quoteFrom = QString(),
                  const QString& quoteId = QString());
    bool sendMessage(const QString& peer, const QString& text, const QString& quoteFrom, const QString& quoteId,
                     QJsonObject extras);
    void flush();
    // A resend replaces the own failed row it retries (private or group rows alike).
    void dropFailedRetry(QJsonArray& rows, const QString& retryOf) const;
    QJsonObject nextSendable(const QJsonArray& outbox, const QString& op) const;
    void sendResult(const QJsonValue& id, const QJsonValue& seq, const QString& error);

    // Private message sync and deferred messages.
    void syncPage();
    QJsonArray messages() const;
    void releaseDeferred();
    // The received messages of one conversation that wait until the user verifies the new
    // device that sent them: {"uid", "shownUid", "count"} per sender, in the order first held.
    // deferredChanged() tells when any of these changes.
    QJsonArray deferredSenders(bool group, const QString& conversationId) const;
    int deferredCount(bool group, const QString& conversationId) const;

    // Device rosters and envelopes.
    QJsonObject ownDeviceRoster() const;
    bool checkDeviceRoster(const QJsonObject& roster);
    bool sealDeviceEnvelopes(QJsonObject& request, const QJsonObject& payload, const QJsonArray& rosters,
                             bool recipientUidInCopies);
    bool sealForPeer(QJsonObject& request, const QJsonObject& payload, const QJsonObject& peerRoster);
    bool isFromUnverifiedDevice(const QJsonObject& envelope, const QString& senderIdentityKey,
                                const QString& ownDeviceKey = QString()) const;
    // ownKeys, where given, are shared by the envelopes of one page; else they are made for this one.
    QJsonObject openEnvelopeFrom(const QJsonObject& envelope, const QString& senderUid,
                                 EnvelopeKeys* ownKeys = nullptr) const;
    QJsonObject openDeviceEnvelope(const QJsonObject& envelope, const QString& senderIdentityKey,
                                   EnvelopeKeys* ownKeys = nullptr) const;
    void attachTextArchive(QJsonObject& request, const QJsonObject& message, const QJsonArray& participants,
                           bool group);

    // Contact device verification.
    QJsonArray contactDeviceKeys() const;
    QJsonArray deviceReviewList() const;
    void verifyContactDevice(const QString& contactUid, const QString& typedKey);

    // Devices and login requests.
    void refreshDevices();
    QJsonArray devices() const;
    void revokeDevice(const QString& key);
    void approveDevice(const QString& key);
    void approveLoginRequest(const QString& requestId);
    void rejectLoginRequest(const QString& requestId);
    void prepareLoginOffer(const QString& requestId);
    QJsonObject loginRequestBody(const QString& requestId, const QString& op) const;
    void cancelPendingLogin();
    void receiveLoginProof(const QString& uri);
    void endPendingLogin(const QString& status);

    // Password change, account deletion and reports.
    void changePassword(const QString& password, const QString& newPassword);
    void retireAccount(const QString& typedUid, const QString& password);
    void submitReport(QJsonObject submission, const QString& reportId);

    // Pairing links of the first version, read on a trusted device.
    QJsonObject parsePairingLink(const QString& link) const;
    void approvePairing(const QString& link);
    void refreshLoginRequests();
    QJsonArray pendingLoginRequests() const;

    // Cloud text archive and history grants.
    void syncCloudText(bool group);
    void grantCloudText();

    // Groups, recalls, message requests, conversation state, push, avatars.
    void updatePushSettings();
    void expireMessages();
    void pruneStrangerInbox();
    void pollAvatars();
    QJsonArray groups() const;
    // The first entry of groups() with this gid, or an empty object.
    QJsonObject groupEntry(const QString& gid) const;
    QJsonArray groupInvites() const;
    QJsonArray visibleMessages(bool group) const;
    // Folds reaction messages into their targets and marks favourites.
    QJsonArray decorateMessages(const QJsonArray& rows, bool group) const;
    QJsonArray groupMessages() const;
    QJsonObject conversationOptions(bool group, const QString& conversationId) const;
    bool setConversationOption(bool group, const QString& conversationId, const QString& key,
                               const QJsonValue& value);
    void markUnread(bool group, const QString& conversationId);
    QJsonArray conversationList() const;
    void markRead(bool group, const QString& conversationId);
    void setActiveConversation(bool group, const QString& conversationId);
    void setNotificationPreferences(bool enabled, bool quiet);
    void setPushToken(const QString& platform, const QString& provider, const QString& pushToken,
                      const QString& environment);
    void resendPushSettings();
    void unregisterPush();
    bool attachQuote(QJsonObject& payload, bool group, const QString& quoteFrom, const QString& quoteId);
    void refreshRecalls();
    void refreshStrangers();
    void refreshGroups();
    void syncGroups();
    void refreshConversationSignals();
    void refreshTyping();
    void sendTyping(bool group, const QString& conversationId, bool active);
    QStringList typingUsers(bool group, const QString& conversationId) const;
    QByteArray avatarBytes(const QString& userId);
    bool isVoiceHeard(const QString& key) const;
    QJsonArray strangerRequests() const;
    QJsonArray searchMessages(const QString& query, qint64 from, qint64 to, bool favoritesOnly,
                              const QString& kind) const;
    QJsonArray conversationPage(bool group, const QString& conversationId, int limit, qint64 beforeSeq) const;
    void loadFriendActivity(qint64 revision, qint64 after, QJsonArray rows);
    QJsonArray decryptRequestNotes(const QJsonArray& requests) const;

    // Favourites, reactions and retracting own messages.
    void setFavorite(bool group, const QString& from, const QString& id, bool on);
    bool sendReaction(bool group, const QString& conversationId, const QString& targetFrom,
                      const QString& targetId, const QString& reaction, bool add);
    void retract(const QString& kind, const QString& id, const QString& gid);
    void retractMessage(const QString& id);
    void retractGroupMessage(const QString& gid, const QString& id);
    // Message requests from strangers.
    void sendStranger(QString identity, QString text);
    void flushStrangers();
    void resolveStranger(QString peer, bool accept);
    void acceptStranger(QString peer) { resolveStranger(peer, true); }
    void rejectStranger(QString peer) { resolveStranger(peer, false); }

    // Avatar exchange between devices.
    void requestAvatar(bool group, const QString& id, const QString& hash);

    // Friends, friend activity, profiles, share links and voice marks.
    void deleteFriend(QString peer);
    void setRemark(QString peer, QString remark);
    QJsonArray friendActivityRows() const;
    void fetchProfile(QString identity);
    void updateProfile(QJsonObject fields);
    void rotateShare();
    void previewFriendLink(QString text);
    void markVoiceHeard(const QString& key);

    // Friend search and friend requests.
    void findFriend(QString text);
    void submitFriendRequest(QString identity, QString note, QString source, QString context);
    void requestFriendFrom(QString text, QString note);
    void decideFriendRequest(QString requestId, bool accept, QString remark);

    // Group outbox and sending.
    bool sendGroupText(const QString& gid, const QString& text, const QString& quoteFrom = QString(),
                       const QString& quoteId = QString(), const QStringList& mentions = {});
    bool sendGroupMessage(const QString& gid, const QString& text, const QString& quoteFrom, const QString& quoteId,
                          QStringList mentions, QJsonObject extra);
    void flushGroups();

    // Group administration; a success asks for the group list again.
    void groupAction(const QJsonObject& request);
    void createGroup(const QString& name);
    void inviteToGroup(const QString& gid, const QString& peer);
    void acceptGroupInvite(const QString& gid);
    void rejectGroupInvite(const QString& gid);
    void leaveGroup(const QString& gid);
    void dissolveGroup(const QString& gid);
    void removeGroupMember(const QString& gid, const QString& peer);
    void transferGroup(const QString& gid, const QString& peer);
    void setGroupRole(const QString& gid, const QString& peer, bool admin);
    void muteGroupMember(const QString& gid, const QString& peer, qint64 seconds);
    void decideGroupApplication(const QString& gid, const QString& peer, bool approve);
    void editGroup(const QString& gid, QJsonObject fields);

    // Group invitation links and applications.
    void rotateGroupLink(const QString& gid, qint64 seconds);
    void useGroupLink(const QString& link, const QString& answer, bool apply);
    void inspectGroupLink(const QString& link);
    void applyToGroup(const QString& link, const QString& answer);

    // Local avatar cache of accounts and groups.
    QByteArray localAvatar(bool group, const QString& id, const QString& hash) const;
    bool storeLocalAvatar(bool group, const QString& id, const QByteArray& image);

    // Attachments, transfers and the media relay.
    void pollMedia();
    // One relay offer for this device; every rejection is silent.
    void receiveMedia(const QJsonObject& offer);
    // Adds the media message of a received (or own staged) medium to the given store; not saved here.
    bool acceptMediaMessage(QJsonObject& store, const QJsonObject& receipt, const QString& from);
    void pumpTransfers();
    QJsonObject findAttachmentMessage(bool group, const QString& from, const QString& id) const;
    QJsonArray transferRows() const;
    // Empty for anything but a well-formed blob id: nothing to read or remove.
    QString transferStagingPath(const QString& blob, bool upload) const;
    void storeTransfer(const QString& key, const QJsonObject& record);
    // The rosters that receive an attachment of the conversation; *epoch only for a listed group.
    QJsonArray deliveryTargets(bool group, const QString& id, int* epoch) const;
    // Download, cancel, retry and delete; cancel and retry also take a bare blob id.
    // The blob id of the download, or empty when none was started.
    QString downloadAttachment(bool group, const QString& from, const QString& id, const QString& targetPath);
    void cancelTransfer(const QString& key);
    // True only when a transfer was restarted.
    bool retryTransfer(const QString& key);
    void deleteAttachment(bool group, const QString& from, const QString& id);
    // Group files listed by the server, joined with the visible messages that carry them.
    void refreshGroupFiles(const QString& gid);
    void listGroupFiles(const QString& gid, qint64 after, QJsonArray files);
    QJsonArray groupFiles(const QString& gid) const;
    // Sends an own failed message again: a text anew, an attachment by restarting its upload.
    bool retryMessage(bool group, const QString& id);
    // The blob id of the new upload, or empty when nothing was staged.
    QString stageAttachment(bool group, const QString& scope, const QString& path, const QString& kind,
                            const QByteArray& thumbnail, const QString& name);

    // Moderation gate and the export of case attachments.
    struct CaseExport;
    void moderationCall(const QString& op, QJsonObject request, std::function<void(const QJsonObject&)> done);
    void exportCaseAttachment(const QString& receipt, const QString& blob, const QString& targetPath);
    void exportCaseChunk(std::shared_ptr<CaseExport> exportState, int index);

signals:
    void friendFound(QJsonObject card);
    void friendRequestResult(QString status, QString peer);
    void friendLinkPreview(QString uri, QString uid, QString name);
    void changed();
    void deferredChanged();
    void transfersChanged();
    void attachmentStaged(QString blob);
    void failed(QString reason);
    void authenticated();
    void passwordChanged();
    void savedCredentialRevoked();
    void credentialRejected();
    void accountRetired();
    void deviceRequested(QString fingerprint);
    void pendingLoginChanged();
    void loginRequestsChanged();
    void pairingTransferReady(QString requestId, QString uri);
    void pairingReady(QString uri);
    void recoveryKeyGenerated(QString code);
    void connectionTested();
    void servicePolicyReceived(QString text);
    void groupLinkReady(QString link);
    void groupLinkInfo(QJsonObject group);
    void groupApplicationSent();
    void profileLoaded(QJsonObject profile);
    void shareReady(QString link);
    void reportSubmitted(QString receipt);
    void caseAttachmentExported(QString receipt, QString blob, bool ok);

private:
    friend class ChatClientProbe;  // tests reach into the session state
    friend QString expectedAvatarHash(const ChatClient& client, bool group, const QString& id);
    friend QString parseFriendLink(ChatClient& client, const QString& text);
    // True when reason is the operation's previous failure again; else it becomes that one.
    bool repeatsFailure(const QString& operation, const QString& reason);
    void strangerSendResult(const QString& id);
    void strangerInboxReply(const QJsonObject& reply);
    // Adds an accepted request's text as a received row; false when nothing was saved.
    bool keepAcceptedRequest(const QJsonObject& request);
    void avatarPollReply(const QJsonObject& reply);
    void showFriendCard(QJsonObject card, const QJsonObject& contacts, bool legacy);
    void friendRequestResolved(const QJsonObject& found, const QString& note, const QString& source,
                               const QString& context);
    struct CallContext;
    struct TransportTrust;
    // A call with one large Base64 field that goes into the request line as it is.
    void callWithBase64(QJsonObject request, QLatin1StringView key, const QByteArray& base64, ReplyHandler onReply,
                        ErrorHandler onError);
    void loadTransportTrust();
    void pollTick();
    void contactsReply(const QJsonObject& reply, quint64 revision);
    void groupsReply(const QJsonObject& reply, quint64 revision);
    void deviceListReply(const QJsonObject& reply);
    void syncPageReply(const QJsonObject& reply, qint64 after0, quint64 revision);
    void groupSendResult(const QJsonValue& id, const QJsonValue& seq, const QString& error);
    void groupSyncPage(const QJsonObject& reply, qint64 after);
    void applyMessageSignals(const QJsonObject& reply, bool receipts);
    // One "recalls" reply to the request from this cursor.
    void recallsPage(const QJsonObject& reply, qint64 after);
    QSet<QString> blockedUids() const;
    // Recounts the held messages after the store changed; true when the counts differ.
    bool recountDeferred();
    void wipeRetiredAccount();
    void cloudTextPage(const QJsonObject& reply, bool group, qint64 after, qint64 grantAfter, bool archiveWanted);
    void historyNeededReply(const QJsonObject& reply, bool group, const QString& targetKey, qint64 position,
                            qint64 before);
    void advanceGrantPosition(bool group, const QString& targetKey, qint64 position, qint64 before, qint64 reached);
    void completeCall(const std::shared_ptr<CallContext>& context, const QJsonObject& reply,
                      const QString& transportMessage);
    void settleCall(const std::shared_ptr<CallContext>& context, const QJsonObject& reply,
                    const QString& transportMessage, int socketError);

    // Steps of the transfer pump; each ends in transferStepDone or transferFailed.
    bool startTransferStep(const QString& key, const QJsonObject& record);
    void startBlobStep(const QString& key, const QJsonObject& record);
    void blobStepReply(const QString& key, QJsonObject record, const QJsonObject& reply);
    bool publishTransfer(const QString& key, QJsonObject record);
    void startFileJob(const QString& key, const QJsonObject& record);
    void transferStepDone(const QString& key, const QJsonObject& record);
    void transferFailed(const QString& key, QJsonObject record, const QString& code);
    // One relay step of a relay-only upload: one target, one "relay_open", at most one "relay_put".
    void sendRelayChunk(const QString& key, QJsonObject record);
    void verifyRelayedMedia(const QJsonObject& offer, const QJsonObject& receipt, quint64 generation);

    // Friend activity and push registration.
    qint64 serverFriendRevision = -1;
    bool friendActivityLoading = false;
    QJsonObject pushRegistration;
    QJsonObject pushRegistered;
    QJsonObject pushSettingsSent;
    bool pushInFlight = false;
    bool pushWithdraw = false;
    bool pushUnsupported = false;
    qint64 pushDueAt = 0;

    // Pending sign-in, pairing, recovery and cloud archive.
    QJsonObject pendingLoginData;
    QString pendingTicket;
    QString pendingPassword;
    bool pairStatusInFlight = false;
    QTimer pendingLoginTimer;
    QString serverInstanceId;
    QString lastPairingLink;
    QString accountRecoveryPublic;
    QString recoveryPendingPath;
    QByteArray recoverySecret;
    bool directArchiveInFlight = false;
    bool groupArchiveInFlight = false;
    bool directArchiveSynced = false;
    bool groupArchiveSynced = false;
    bool grantInFlight = false;

    // Rate-limit bars: operation key -> Unix seconds until which it is barred.
    QHash<QString, qint64> rateLimits;

    // Transfers and media relay.
    bool relayPollInFlight = false;
    QSet<QString> receivingRelays;                 // rids being fetched or verified, at most 8
    QHash<QString, int> relayWaitBackoff;          // rid -> ms of the last "relay_wait" back-off
    QHash<QString, QDeadlineTimer> relayPauses;    // rid -> when the sender may serve that target again
    QHash<QString, qint64> relayPutRetries;        // rid -> chunk index already put a second time
    std::function<void()> cancelFileJob;
    QString lastPumpedTransfer;
    QHash<QString, QDeadlineTimer> transferBackoff;
    bool pumpInFlight = false;
    QHash<QString, QJsonArray> groupFilesCache;  // gid -> every entry of its last complete listing
    // The attachment messages of each list (private, group) by author and id, rebuilt only
    // when the rows, blocked users or groups they were built from have changed.
    struct AttachmentIndex;
    const AttachmentIndex& attachmentIndex(bool group) const;
    mutable std::shared_ptr<const AttachmentIndex> attachmentIndexes[2];
    QSet<QString> groupFilesInFlight;

    // Session core.
    QString profileDirectory;
    QString host;
    QString caFile;
    // The parsed trusted certificates and the TLS session of the current server.
    std::shared_ptr<TransportTrust> transportTrust;
    QString serverKey;
    QString uid;
    QString token;
    QString storePath;
    QString lastError;
    // Repeated operations whose same failure is shown once until one succeeds: op -> message.
    QHash<QString, QString> repeatedPollFailures;
    quint16 port = 0;
    quint64 sessionGeneration = 0;
    quint64 contactsRevision = 0;
    quint64 groupsRevision = 0;
    quint64 strangersRevision = 0;

    // Loaded and in-flight flags.
    bool recallsLoaded = false;
    bool recallsInFlight = false;
    bool strangersInFlight = false;
    bool strangerOutboxInFlight = false;
    bool strangersLoaded = false;
    bool contactsLoaded = false;
    bool groupsInFlight = false;
    bool groupOutboxInFlight = false;
    bool groupsLoaded = false;
    bool contactsInFlight = false;
    bool outboxInFlight = false;
    bool deviceListInFlight = false;
    bool receiptsInFlight = false;
    bool statusBatchInFlight = false;
    bool typingInFlight = false;

    // Conversation signals.
    QString activeConversation;
    bool activeConversationGroup = false;
    QJsonObject typingState;
    qint64 lastTypingSent = 0;
    qint64 statusBatchPosition = 0;

    // Account, devices and store.
    QString accountPublicKey;
    QJsonArray ownDevices;
    QJsonArray rostersAwaitingReview;
    // "p:" or "g:" and the conversation id -> the rows of deferredSenders.
    QHash<QString, QJsonArray> deferredByConversation;
    bool avatarPollInFlight = false;
    QHash<QString, qint64> avatarWanted;
    QByteArray deviceSecret;
    QJsonObject accountData;
    QTimer pollTimer;
    std::unique_ptr<QLockFile> accountLock;
};
