#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QSslServer;
class QTemporaryDir;
class QSslSocket;

// A chat server for tests and local runs: the real line protocol over TLS on
// loopback, one request per connection, all state in memory.
class LocalChatServer : public QObject {
    Q_OBJECT

public:
    // One request as the server saw it.
    struct Received {
        QJsonObject request;
        bool envelope = false;
        qsizetype lineBytes = 0;
    };

    // A planned misbehaviour for the next request(s) of one operation.
    struct Fault {
        QString error;          // answer {"ok": false, "error": error}
        QJsonValue retryAfter = QJsonValue(QJsonValue::Undefined);  // added to the failure when set
        int delayMs = 0;        // wait before answering (normally or with the fault)
        QByteArray rawReply;    // sent instead of any JSON reply
        bool close = false;     // close the connection without a reply
        bool hold = false;      // keep the answer until releaseHeld() sends it
        int times = 1;          // how many requests it applies to; -1 for all
        QString uid;            // when set, only requests of this account's sessions
    };

    using Handler = std::function<QJsonObject(const QJsonObject& request, const QString& uid)>;

    explicit LocalChatServer(QObject* parent = nullptr);
    ~LocalChatServer() override;

    bool listen(const QString& certificatePath, const QString& keyPath, quint16 port = 0);
    quint16 port() const;

    void injectFault(const QString& op, const Fault& fault);
    // Drops the planned misbehaviour of one operation; held answers stay held.
    void clearFault(const QString& op) { faults.remove(op); }
    // Answers the held requests of one operation now; the count of answers sent.
    int releaseHeld(const QString& op);
    int heldCount(const QString& op) const { return static_cast<int>(held.value(op).size()); }
    // The answers released so far for one operation, in order; an empty object where the
    // connection was closed or a raw line went instead, or the client had gone.
    QList<QJsonObject> releasedAnswers(const QString& op) const { return released.value(op); }
    // Holds every reply of an operation, each worked out when its request arrives, until
    // released: a slow network, without a fixed delay.
    void holdReplies(const QString& op);
    // Sends the held replies of the operation and stops holding it.
    void releaseReplies(const QString& op);
    // Answers every envelope header with this error code instead of {"ready": true}.
    void refuseEnvelopes(const QString& code);
    // Answers every envelope header with this line instead of {"ready": true}, yet takes a body
    // that follows: a client must not mistake the line for "ready". An empty line restores the normal answer.
    void answerEnvelopeHeaders(const QByteArray& line) { envelopeAnswer = line; }
    void setPolicy(const QJsonObject& policy);
    // Replaces or adds the handler of one operation.
    void setHandler(const QString& op, Handler handler, bool needsSession = true);
    Handler handler(const QString& op) const { return operations.value(op).handler; }

    QString openSession(const QString& uid, const QString& deviceKey = QString());
    bool hasSession(const QString& token) const;

    // Accounts and devices, as tests need to see or stage them.
    struct Device {
        QString key;
        QString status;  // "active", "pending" or "revoked"
        QString deviceName;
        QString platform;
        int pairingVersion = 0;
        QString requestId;
        QString pairingNonce;
        qint64 expires = 0;
        qint64 created = 0;
        QString outcome;  // "rejected" or "cancelled" once a waiting request has ended that way
        QString offer;    // the login offer handed to the approving device
        bool confirmed = false;
        qint64 historyBefore = 0;  // private texts up to this seq are granted to the device
        qint64 groupHistoryBefore = 0;  // group texts likewise
    };
    struct Account {
        QString uid;
        QString username;
        QString password;
        QString identityKey;
        QString recoveryKey;
        QString publicUid;
        QList<Device> devices;
        QSet<QString> friends;
        QStringList incoming;  // uids whose friend request waits for this account
        QStringList blocked;
        qint64 friendRevision = 0;
        QList<QJsonObject> mailbox;   // private messages under rising "seq"
        qint64 lastSeq = 0;
        QList<QJsonObject> archive;   // the archive stream: copies sealed to the recovery key, redactions
        QList<QJsonObject> grants;    // history grants, each for one target device
        QList<QJsonObject> groupLog;  // group messages under rising "seq", one copy per account
        qint64 groupLastSeq = 0;
        QList<QJsonObject> recallStream;  // withdrawn messages this account held, under rising "seq"
    };
    QString serverId() const { return instanceId; }
    // Pairing version offered to devices that wait for approval (2: login requests, 1: pairing links).
    void setPairingVersion(int version) { pairingVersion = version; }
    int pairingVersionOffered() const { return pairingVersion; }
    // Moves the server's clock by this many seconds.
    void advanceClock(qint64 seconds) { clockOffset += seconds; }
    qint64 now() const;
    const Account* account(const QString& uid) const;
    const Account* accountByName(const QString& username) const;
    QStringList activeKeys(const QString& uid) const;
    // A friend request from one account to another, as if the sender had asked.
    void makeFriendRequest(const QString& fromUid, const QString& toUid);
    QList<QJsonObject> reports() const { return receivedReports; }
    // Withdraws a message from an account's archive stream.
    void redactArchived(const QString& owner, const QString& from, const QString& id);
    // Days the archive keeps its copies.
    void setHistoryDays(qint64 days) { historyDays = days; }
    // Damages every sealed box of one account's stored copy of a message, private or
    // group, as a broken disk or a hostile sender would; false when there is no such copy.
    bool damageStoredCopy(const QString& owner, bool group, const QString& from, const QString& id);
    // Messages per page of "sync".
    void setSyncPageSize(int size) { syncPageSize = size; }
    // Seconds a typing report holds.
    void setTypingSeconds(qint64 seconds) { typingSeconds = seconds; }
    // The server starts to give another identity key for the account.
    void replaceIdentityKey(const QString& uid, const QString& key);

    // Groups, as tests need to see them.
    struct GroupMember {
        QString uid;
        QString role;  // "owner", "admin" or "member"
    };
    struct GroupApplication {
        QString uid;
        QString answer;
    };
    struct Group {
        QString gid;
        QString name;
        qint64 epoch = 1;  // raised on every change of the member list
        QList<GroupMember> members;
        QJsonObject policy;
        QHash<QString, qint64> mutes;  // uid -> Unix seconds until which the member may not post
        QList<GroupApplication> applications;
        QHash<QString, QString> invited;  // invited uid -> inviting uid
        QString linkSecret;
        qint64 linkExpires = 0;
        QHash<QString, qint64> lastPosted;  // uid -> Unix seconds of the last accepted message
    };
    const Group* group(const QString& gid) const;
    // Adds accounts with this many active devices each to a group, as members who joined
    // elsewhere; their uids. The first device key is the account key.
    QStringList stageGroupMembers(const QString& gid, int count, int devicesPerMember);
    // Items per page of "group_sync" and of "recalls".
    void setGroupSyncPageSize(int size) { groupSyncPageSize = size; }
    void setRecallPageSize(int size) { recallPageSize = size; }

    // The blob store: sealed chunks on disk, in a directory the server owns.
    struct Blob {
        QString owner;
        bool group = false;
        QString scope;
        QString id;  // the message that will carry it
        qint64 plainBytes = 0;
        qint64 chunkBytes = 0;
        qint64 chunks = 0;
        qint64 size = 0;          // sealed bytes
        QStringList chunkHashes;  // hex SHA-256 per chunk, empty while missing
        bool finished = false;
        qint64 serial = 0;        // order of creation: the cursor of "blob_list"
    };
    const Blob* blob(const QString& id) const;
    // Files per page of "blob_list".
    void setBlobListPageSize(int size) { blobListPageSize = size; }
    // Sealed bytes the store takes in all; above it "blob_begin" answers "storage_error".
    void setBlobQuota(qint64 bytes) { blobQuota = bytes; }
    // Flips one byte of a stored chunk, as a broken disk would.
    bool tamperBlobChunk(const QString& id, qint64 index);
    // Friends, profiles, message requests and avatars, as tests need to stage or see them.
    // An older server: no "friendRevision" in contacts, no "friend_find" or "friend_activity".
    void setLegacyFriends(bool legacy) { legacyFriends = legacy; }
    // Rows per page of "friend_activity".
    void setActivityPageSize(int size) { activityPageSize = size; }
    // Seconds a message request waits before it is void.
    void setStrangerLifetime(qint64 seconds) { strangerLifetime = seconds; }
    // A server that also puts an accepted request into the recipient's private messages.
    void setAcceptedRequestsSynced(bool synced) { acceptedRequestsSynced = synced; }
    QJsonObject profileOf(const QString& uid) const;
    QString shareTicket(const QString& uid) const { return shareTickets.value(uid); }
    // One friend request between two accounts, with its note boxes as sent.
    struct FriendRecord {
        QString id;
        QString from;
        QString to;
        QString status;  // "pending", "accepted" or "rejected"
        QString source;
        QString sourceGroup;
        QJsonObject note;  // "id", "box" or "boxes", "senderKey"
        qint64 created = 0;
        qint64 updated = 0;
    };
    QList<FriendRecord> friendRecords() const { return friendLog; }
    // Message requests waiting in their recipients' boxes.
    QList<QJsonObject> strangerRequests() const { return strangerLog; }
    // Sealed avatars waiting for one device's next "avatar_poll".
    qsizetype avatarBoxesFor(const QString& deviceKey) const { return avatarBoxes.value(deviceKey).size(); }
    // Push delivery: what each device registered ("push_register", then "push_settings");
    // empty when the device has none.
    QJsonObject pushRegistration(const QString& uid, const QString& deviceKey) const
    {
        return pushDevices.value(uid + '/' + deviceKey);
    }

    // Moderation: every report becomes a case under its receipt.
    // Gives an account a moderation role: "operator" (reports) or "reviewer" (appeals).
    void grantModerator(const QString& uid, const QString& role = QStringLiteral("operator"))
    {
        moderatorRoles.insert(uid, role);
    }
    // The case's report evidence passes its retention: "mod_case" answers without it.
    void expireCaseEvidence(const QString& receipt)
    {
        for (ModerationCase& entry : cases) {
            if (entry.receipt == receipt)
                entry.evidenceExpired = true;
        }
    }
    // Files a case as if this submission had been reported; its receipt.
    QString fileCase(const QString& reporter, const QString& reportId, const QJsonObject& submission);
    // Puts the sealed chunks of an attachment in the blob store, finished, as its uploader left them.
    bool putSealedBlob(const QString& blob, const QList<QByteArray>& sealedChunks, const QString& owner = QString());
    // The sealed chunks of a finished blob in the store; empty when there is none.
    QList<QByteArray> blobChunks(const QString& id) const;
    // Evidence files up to this many plain bytes go inline in "mod_case"; -1: none.
    void setInlineEvidenceLimit(qint64 bytes) { inlineEvidenceLimit = bytes; }

    // The media relay: offered copies of relay-only media, a few chunks buffered per copy.
    int relayCopyCount() const { return int(relayCopies.size()); }
    // Chunks one copy may hold that its receiver has not taken yet.
    void setRelayBufferChunks(int chunks) { relayBufferChunks = chunks; }
    // The device counts as offline until it polls the relay again.
    void forgetRelayPolls(const QString& deviceKey) { relayPolled.remove(deviceKey); }

    QList<Received> received() const { return receivedRequests; }
    QList<Received> receivedFor(const QString& op) const;
    void clearReceived() { receivedRequests.clear(); }
    // The line that answers a request with this reply.
    static QByteArray replyLine(const QJsonObject& reply);
    int connectionCount() const { return connections; }

private:
    struct Operation {
        Handler handler;
        bool needsSession = true;
    };
    struct Connection;
    struct Ticket {
        QString uid;
        QByteArray ephemeralSecret;
        QString challenge;
        QString deviceKey;
    };
    struct Session {
        QString uid;
        QString deviceKey;
    };

    void addAccountOperations();
    QJsonObject registerAccount(const QJsonObject& request);
    QJsonObject login(const QJsonObject& request);
    QJsonObject deviceChallenge(const QJsonObject& request);
    QJsonObject deviceProve(const QJsonObject& request);
    QJsonObject recoverySet(const QJsonObject& request, const QString& uid);
    QJsonObject recoveryProve(const QJsonObject& request);
    bool validProof(const Ticket& ticket, const QString& proof) const;
    QJsonObject accountPassword(const QJsonObject& request, const QString& uid);
    QJsonObject accountDelete(const QJsonObject& request, const QString& uid);
    Device* deviceOf(Account& account, const QString& key);
    bool sessionRevoked(const QString& token) const;
    bool callerDeviceActive(Account& owner, const QJsonObject& request);

    void addContactOperations();
    QJsonObject contacts(const QString& uid) const;
    QJsonObject entryFor(const QString& uid) const;
    QJsonObject answerRequest(const QJsonObject& request, const QString& uid, bool accept);
    QJsonObject lookup(const QJsonObject& request) const;
    QJsonObject block(const QJsonObject& request, const QString& uid, bool blocking);

    void addPairingOperations();
    Device* pendingRequest(Account& owner, const QJsonObject& request);
    QJsonObject pairStatus(const QJsonObject& request);
    QJsonObject pairCancel(const QJsonObject& request);
    QJsonObject pairReceive(const QJsonObject& request);
    QJsonObject pairOffer(const QJsonObject& request, const QString& uid);
    QJsonObject deviceReject(const QJsonObject& request, const QString& uid);

    void addMessageOperations();
    void addTypingOperations();
    // typing target uid (or "g:" + gid) -> typing uid -> Unix second until which the report holds
    QHash<QString, QHash<QString, qint64>> typingTo;
    qint64 typingSeconds = 6;
    bool belongsTo(const QString& uid, bool group, const QString& scope);
    // Receipts and delivery status; "sync" and "group_sync" note what recipients fetched.
    void addSignalOperations();
    // kind + ":" + author + ":" + id -> {"delivered", "read"}
    QHash<QString, QJsonObject> messageSignals;
    QJsonObject sendPrivate(const QJsonObject& request, const QString& uid, const QString& deviceKey);
    QJsonObject syncPrivate(const QJsonObject& request, const QString& uid, const QString& deviceKey) const;
    qint64 deliver(const QString& owner, QJsonObject message);

    void addHistoryOperations();
    void addArchiveItem(const QString& owner, QJsonObject item);
    QJsonObject historySync(const QJsonObject& request, const QString& uid, const QString& deviceKey) const;
    QJsonObject historyNeeded(const QJsonObject& request, const QString& uid) const;
    QJsonObject historyGrant(const QJsonObject& request, const QString& uid, const QString& deviceKey);

    void addGroupOperations();
    Group* groupOf(const QString& gid);
    QJsonObject groupList(const QString& uid) const;
    QJsonObject memberEntry(const GroupMember& member) const;
    QJsonObject groupCreate(const QJsonObject& request, const QString& uid);
    QJsonObject groupInvite(const QJsonObject& request, const QString& uid);
    QJsonObject groupAnswer(const QJsonObject& request, const QString& uid, bool accept);
    QJsonObject groupLeave(const QJsonObject& request, const QString& uid);
    QJsonObject groupDissolve(const QJsonObject& request, const QString& uid);
    QJsonObject groupRemove(const QJsonObject& request, const QString& uid);
    QJsonObject groupTransfer(const QJsonObject& request, const QString& uid);
    QJsonObject groupRole(const QJsonObject& request, const QString& uid);
    QJsonObject groupMute(const QJsonObject& request, const QString& uid);
    QJsonObject groupDecide(const QJsonObject& request, const QString& uid);
    QJsonObject groupEdit(const QJsonObject& request, const QString& uid);
    QJsonObject groupLink(const QJsonObject& request, const QString& uid);
    QJsonObject groupInspect(const QJsonObject& request) const;
    QJsonObject groupApply(const QJsonObject& request, const QString& uid);
    // True when the account owns a group that has other members.
    bool ownsSharedGroup(const QString& uid) const;
    // Takes a deleted account out of every group, invitation and application.
    void dropFromGroups(const QString& uid);

    void addGroupMessageOperations();
    QJsonObject groupSend(const QJsonObject& request, const QString& uid, const QString& deviceKey);
    QJsonObject groupSync(const QJsonObject& request, const QString& uid, const QString& deviceKey) const;
    void addRecallOperations();
    QJsonObject withdraw(const QJsonObject& request, const QString& uid);
    QJsonObject recalls(const QJsonObject& request, const QString& uid) const;

    void addBlobOperations();
    QString blobPath(const QString& id);
    bool maySendIn(const QString& uid, bool group, const QString& scope) const;
    bool isBlobParticipant(const Blob& stored, const QString& uid) const;
    QJsonObject blobBegin(const QJsonObject& request, const QString& uid);
    QJsonObject blobPut(const QJsonObject& request, const QString& uid);
    QJsonObject blobFinish(const QJsonObject& request, const QString& uid);
    QJsonObject blobGet(const QJsonObject& request, const QString& uid);
    QJsonObject blobList(const QJsonObject& request, const QString& uid);
    QJsonObject blobDelete(const QJsonObject& request, const QString& uid);
    QJsonObject blobCancel(const QJsonObject& request, const QString& uid);
    // A finished blob of this sender, as "send" and "group_send" need for an attachment.
    bool hasFinishedBlob(const QString& uid, const QJsonObject& request) const;
    void addFriendOperations();
    void addStrangerOperations();
    void addAvatarOperations();
    const Account* resolveIdentity(const QString& identity) const;
    QJsonObject rosterReply(const QString& uid) const;
    QJsonObject noteWireFor(const FriendRecord& record, const QString& deviceKey) const;
    QJsonObject friendRequest(const QJsonObject& request, const QString& uid, const QString& deviceKey);
    QJsonObject friendFind(const QJsonObject& request, const QString& uid) const;
    QJsonObject friendActivity(const QJsonObject& request, const QString& uid, const QString& deviceKey) const;
    QJsonObject profileSet(const QJsonObject& request, const QString& uid);
    QJsonObject profileFor(const QString& uid, const QString& viewer) const;
    QJsonObject strangerSend(const QJsonObject& request, const QString& uid, const QString& deviceKey);
    QJsonObject strangerInbox(const QString& uid, const QString& deviceKey) const;
    QJsonObject strangerAnswer(const QJsonObject& request, const QString& uid, bool accept);
    QJsonObject avatarWant(const QJsonObject& request, const QString& uid, const QString& deviceKey);
    QJsonObject avatarPush(const QJsonObject& request, const QString& uid, const QString& deviceKey);
    void befriend(const QString& first, const QString& second);
    void addPushOperations();
    QHash<QString, QJsonObject> pushDevices;  // uid + "/" + device key -> registration with settings

    struct ModerationCase {
        QString receipt;
        QString reporter;
        QJsonObject submission;
        qint64 created = 0;
        QJsonObject decision;  // empty until decided
        QString statement;     // the subject's appeal
        QString decidedBy;     // the operator who decided
        bool evidenceExpired = false;
    };
    void addModerationOperations();
    ModerationCase* caseOf(const QJsonObject& request);
    QJsonObject moderationCase(const QJsonObject& request);
    QJsonObject moderationChunk(const QJsonObject& request);
    QJsonObject moderationDecide(const QJsonObject& request, const QString& uid);
    QJsonObject moderationReview(const QJsonObject& request, const QString& uid);
    QJsonObject moderationAppeal(const QJsonObject& request, const QString& uid);
    QJsonObject caseEvidenceAttachment(const QJsonObject& attachment) const;
    QList<ModerationCase> cases;
    QHash<QString, QString> moderatorRoles;
    qint64 inlineEvidenceLimit = 49152;

    void addRelayOperations();
    struct RelayCopy;
    QHash<QString, std::shared_ptr<RelayCopy>> relayCopies;  // rid -> copy
    QHash<QString, qint64> relayPolled;  // device key -> server time of its last "relay_poll"
    int relayBufferChunks = 4;

    void addDeviceOperations();
    QJsonObject deviceList(const QString& uid) const;
    QJsonObject deviceApprove(const QJsonObject& request, const QString& uid);
    QJsonObject deviceRevoke(const QJsonObject& request, const QString& uid);

    void accept();
    void readFrom(QSslSocket* socket);
    void handleEnvelopeHeader(QSslSocket* socket, const QByteArray& line);
    void handleRequest(QSslSocket* socket, const QByteArray& line, bool envelope, const QString& envelopeToken);
    void answer(QSslSocket* socket, const QJsonObject& reply);
    static QJsonObject failure(const QString& code);

    QSslServer* server = nullptr;
    QHash<QString, Operation> operations;
    QHash<QString, Fault> faults;
    QHash<QString, QList<std::function<QJsonObject()>>> held;  // op -> answers waiting for release
    QHash<QString, QList<QJsonObject>> released;  // op -> answers sent on release
    QSet<QString> holding;  // operations whose every reply is held
    QList<Group> groups;  // in order of creation
    QHash<QString, Session> sessions;  // token -> session
    QHash<QString, Account> accounts;  // uid -> account
    QHash<QString, Ticket> tickets;
    QSet<QString> passwordChangedTokens;
    QList<QJsonObject> receivedReports;
    QString instanceId;
    int pairingVersion = 2;
    qint64 clockOffset = 0;
    // User ids are 12 digits, as a real server hands them out.
    qint64 nextUid = 100000001001;
    int syncPageSize = 50;
    int groupSyncPageSize = 50;
    int recallPageSize = 50;
    qint64 historyDays = 30;
    bool legacyFriends = false;
    int activityPageSize = 50;
    qint64 strangerLifetime = 7 * 86400;
    bool acceptedRequestsSynced = false;
    qint64 nextFriendRecord = 1;
    QList<FriendRecord> friendLog;
    QHash<QString, QJsonObject> profiles;  // uid -> "nickname", "bio", "avatarHash", privacy, "lastSeen"
    QHash<QString, QHash<QString, QString>> remarks;  // uid -> friend uid -> remark
    QHash<QString, QString> shareTickets;  // uid -> its one valid ticket
    QList<QJsonObject> strangerLog;
    QHash<QString, QList<QJsonObject>> avatarWants;  // device key -> requests it should answer
    QHash<QString, QList<QJsonObject>> avatarBoxes;  // device key -> boxes pushed to it
    QHash<QSslSocket*, Connection*> open;
    QList<Received> receivedRequests;
    QString envelopeRefusal;
    QByteArray envelopeAnswer;
    QJsonObject policy;
    int connections = 0;
    QHash<QString, Blob> blobs;
    std::unique_ptr<QTemporaryDir> blobDirectory;
    qint64 blobQuota = 64 * 1024 * 1024;
    qint64 blobSerial = 0;
    int blobListPageSize = 50;
};
