/*
 * Accepts TLS connections on loopback, reads one request from each and answers it from a table of
 * operations keyed by name. For every socket, accept makes a Connection record; readFrom gathers
 * bytes until a whole line is there, and handleRequest picks the reply by version, operation and
 * session. A long line comes as an envelope: handleEnvelopeHeader checks the announced token and
 * length, then the body follows on the same connection. Tests change the outcome through faults,
 * held replies and replaced handlers. The constructor fills the table; listen must succeed before
 * clients can connect.
 */
#include "localchatserver.h"

#include "core/requesttransport.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

namespace {

// Both limits count the line with its newline. A plain line may have up to 98304 bytes; an
// envelope must be longer, so its valid lengths run from 98305 to 17825792.
constexpr qsizetype PlainLineLimit = 98304;
constexpr qsizetype EnvelopeLineLimit = 17825792;
const QByteArray EnvelopePrefix = "VL1-ENVELOPE ";

// Tests the alphabet only, not the length or the place of '='. That is enough for replyLine, which
// needs text without characters that JSON would escape.
bool isBase64Text(const QByteArray& text)
{
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
              || c == '='))
            return false;
    }
    return true;
}


} // namespace

// Reading state of one socket, created in accept and deleted when the socket disconnects or the
// server is destroyed.
struct LocalChatServer::Connection {
    QByteArray buffer;
    qsizetype expectedBytes = -1;  // set while an announced envelope body is awaited
    QString envelopeToken;
    // Once set, readFrom ignores whatever else arrives, which keeps a connection to one request.
    bool answered = false;
};

LocalChatServer::LocalChatServer(QObject* parent)
    : QObject(parent)
{
    policy = {{"operator", "Velmor local test server"},
              {"region", "loopback"},
              {"complaints", "none"},
              {"process", "none"},
              {"historyDays", 30},
              {"backupDays", 7},
              {"evidenceDays", 180}};
    setHandler("ping", [](const QJsonObject&, const QString&) {
        return QJsonObject{{"ok", true}, {"v", 1}, {"auth", "device-proof-v1"}, {"changePassword", true}};
    }, false);
    // Reads the member at each call, so a later setPolicy shows in the next reply.
    setHandler("service_policy", [this](const QJsonObject&, const QString&) {
        return QJsonObject{{"ok", true}, {"policy", policy}};
    }, false);
    instanceId = QUuid::createUuid().toString(QUuid::Id128);
    addAccountOperations();
    addContactOperations();
    addDeviceOperations();
    addMessageOperations();
    addTypingOperations();
    addPairingOperations();
    addHistoryOperations();
    addGroupOperations();
    addGroupMessageOperations();
    addRecallOperations();
    addSignalOperations();
    addBlobOperations();
    addPushOperations();
    addModerationOperations();
    addRelayOperations();
    setHandler("logout", [this](const QJsonObject& request, const QString& uid) {
        sessions.remove(request.value("token").toString());
        profiles[uid].insert("lastSeen", now());  // what profiles show as last online
        return QJsonObject{{"ok", true}};
    });
}

LocalChatServer::~LocalChatServer()
{
    // Deletes the hash's values, the Connection records; the sockets are its keys and belong to
    // the QSslServer.
    qDeleteAll(open);
}

bool LocalChatServer::listen(const QString& certificatePath, const QString& keyPath, quint16 port)
{
    QFile certificateFile(certificatePath);
    QFile keyFile(keyPath);
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateFile.readAll(), QSsl::Pem);
    const QByteArray keyBytes = keyFile.readAll();
    // QSslKey must be told the algorithm, so EC is tried first and RSA only when that gives a null
    // key.
    QSslKey key(keyBytes, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull())
        return false;

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate; requests are tied to an account by their session
    // token.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);

    server = new QSslServer(this);
    server->setSslConfiguration(configuration);
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &LocalChatServer::accept);
    return server->listen(QHostAddress::LocalHost, port);
}

quint16 LocalChatServer::port() const
{
    return server ? server->serverPort() : 0;
}

// One fault per operation: a new one replaces the old, along with its remaining count.
void LocalChatServer::injectFault(const QString& op, const Fault& fault)
{
    faults.insert(op, fault);
}

int LocalChatServer::releaseHeld(const QString& op)
{
    // Taking the list empties it before the first answer runs. An entry whose client has gone
    // still counts and leaves an empty object in released.
    const QList<std::function<QJsonObject()>> answers = held.take(op);
    for (const auto& respond : answers)
        released[op].append(respond());
    return static_cast<int>(answers.size());
}

void LocalChatServer::holdReplies(const QString& op)
{
    holding.insert(op);
}

void LocalChatServer::releaseReplies(const QString& op)
{
    // Answers held by a fault with hold set wait in the same list, so they go out here too.
    holding.remove(op);
    releaseHeld(op);
}

// An empty code lifts the refusal.
void LocalChatServer::refuseEnvelopes(const QString& code)
{
    envelopeRefusal = code;
}

void LocalChatServer::setPolicy(const QJsonObject& newPolicy)
{
    policy = newPolicy;
}

// Requests already waiting keep the handler they were given on arrival; only later ones get the
// new one.
void LocalChatServer::setHandler(const QString& op, Handler handler, bool needsSession)
{
    operations.insert(op, Operation{std::move(handler), needsSession});
}

QString LocalChatServer::openSession(const QString& uid, const QString& deviceKey)
{
    const QString token = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
    sessions.insert(token, Session{uid, deviceKey});
    return token;
}

qint64 LocalChatServer::now() const
{
    return QDateTime::currentSecsSinceEpoch() + clockOffset;
}

bool LocalChatServer::hasSession(const QString& token) const
{
    return sessions.contains(token);
}

// Includes requests that were refused or met a fault, since handleRequest records them before it
// decides. Those turned away for size or at the envelope header are not in the list.
QList<LocalChatServer::Received> LocalChatServer::receivedFor(const QString& op) const
{
    QList<Received> matching;
    for (const Received& item : receivedRequests) {
        if (item.request.value("op").toString() == op)
            matching.append(item);
    }
    return matching;
}

void LocalChatServer::accept()
{
    while (server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server->nextPendingConnection());
        if (!socket)
            continue;
        ++connections;
        open.insert(socket, new Connection);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            delete open.take(socket);
            socket->deleteLater();
        });
        // Bytes may have arrived before readyRead was connected, and no new signal would announce
        // them.
        readFrom(socket);
    }
}

void LocalChatServer::readFrom(QSslSocket* socket)
{
    Connection* connection = open.value(socket);
    if (!connection || connection->answered)
        return;
    connection->buffer += socket->readAll();

    if (connection->expectedBytes >= 0) {
        if (connection->buffer.size() < connection->expectedBytes)
            return;
        // The announced length includes the newline, hence the check below. Bytes beyond it are
        // dropped.
        const QByteArray line = connection->buffer.left(connection->expectedBytes);
        connection->buffer.clear();
        connection->answered = true;
        if (!line.endsWith('\n')) {
            answer(socket, failure("invalid_input"));
            return;
        }
        handleRequest(socket, line, true, connection->envelopeToken);
        return;
    }

    const qsizetype end = connection->buffer.indexOf('\n');
    if (end < 0) {
        // Without this a client that never sends a newline would make the buffer grow without end.
        if (connection->buffer.size() > PlainLineLimit) {
            connection->answered = true;
            answer(socket, failure("request_too_large"));
        }
        return;
    }
    const QByteArray line = connection->buffer.left(end + 1);
    connection->buffer.remove(0, end + 1);
    if (line.startsWith(EnvelopePrefix)) {
        handleEnvelopeHeader(socket, line.trimmed());
        return;
    }
    // Set before answering, because a planned close aborts the socket at once and thereby deletes
    // this Connection; it must not be touched afterwards.
    connection->answered = true;
    if (line.size() > PlainLineLimit) {
        answer(socket, failure("request_too_large"));
        return;
    }
    handleRequest(socket, line, false, QString());
}

void LocalChatServer::handleEnvelopeHeader(QSslSocket* socket, const QByteArray& line)
{
    Connection* connection = open.value(socket);
    const QList<QByteArray> parts = line.mid(EnvelopePrefix.size()).split(' ');
    bool numeric = false;
    // A header without exactly two parts after the prefix leaves the token empty, so it is refused
    // as "unauthorized" unless a test set another code. A negative length falls under the lower
    // limit.
    const qsizetype length = parts.size() == 2 ? parts.at(1).toLongLong(&numeric) : 0;
    const QString headerToken = parts.size() == 2 ? QString::fromLatin1(parts.at(0)) : QString();
    QString refusal;
    if (!envelopeRefusal.isEmpty())
        refusal = envelopeRefusal;
    else if (!sessions.contains(headerToken))
        refusal = "unauthorized";
    else if (!numeric || length <= PlainLineLimit || length > EnvelopeLineLimit)
        refusal = "request_too_large";
    if (!refusal.isEmpty()) {
        connection->answered = true;
        answer(socket, failure(refusal));
        return;
    }
    connection->expectedBytes = length;
    connection->envelopeToken = headerToken;
    socket->write(envelopeAnswer.isEmpty() ? QByteArray("{\"ready\":true}\n") : envelopeAnswer);
    // A client may send the body right behind the header. Those bytes are already in the buffer,
    // so readFrom must run again without waiting for readyRead.
    if (!connection->buffer.isEmpty())
        readFrom(socket);
}

void LocalChatServer::handleRequest(QSslSocket* socket, const QByteArray& line, bool envelope,
                                    const QString& envelopeToken)
{
    // A line that is not a JSON object gives an empty request, whose missing version reads as 0
    // and ends in "invalid_input".
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    receivedRequests.append(Received{request, envelope, line.size()});
    const QString op = request.value("op").toString();

    // What the server answers, worked out when it answers.
    std::function<QJsonObject()> reply;
    if (request.value("v").toInteger() != 1) {
        reply = [] { return failure("invalid_input"); };
    } else {
        // The order decides which error wins: sessionless operations skip all token checks, and an
        // unknown operation is named as such only to a caller with a valid session.
        const auto found = operations.constFind(op);
        const QString token = request.value("token").toString();
        if (found != operations.constEnd() && !found->needsSession) {
            const Handler handler = found->handler;
            reply = [handler, request] { return handler(request, QString()); };
        } else if (passwordChangedTokens.contains(token)) {
            reply = [] { return failure("password_changed"); };
        } else if (!sessions.contains(token) || (envelope && token != envelopeToken)) {
            reply = [] { return failure("unauthorized"); };
        } else if (sessionRevoked(token) && op != QLatin1String("device_list")) {
            // A revoked device may still read the list that tells it so.
            reply = [] { return failure("device_revoked"); };
        } else if (found == operations.constEnd()) {
            reply = [] { return failure("unknown_operation"); };
        } else {
            // Copied because the reply may run after a delay, when the iterator into operations
            // may no longer be valid.
            const Handler handler = found->handler;
            reply = [this, handler, request, token] {
                // The session may have ended while the reply was delayed.
                if (!sessions.contains(token))
                    return failure("unauthorized");
                return handler(request, sessions.value(token).uid);
            };
        }
    }

    // A held reply is sent on release, worked out then or (for holdReplies) on arrival;
    // the client may have given up meanwhile. What was sent is kept for the test to see.
    const QPointer<QSslSocket> guarded(socket);
    // Comes before the fault lookup, so a planned fault is neither applied nor counted down while
    // the operation is held. The handler runs now, so its changes to the state take effect on
    // arrival.
    if (holding.contains(op)) {
        held[op].append([this, guarded, worked = reply()] {
            if (!guarded)
                return QJsonObject();
            answer(guarded, worked);
            return worked;
        });
        return;
    }
    // Holds a plain socket pointer, so it may run only now, from a timer bound to the socket, or
    // behind the guarded check.
    std::function<QJsonObject()> respond = [this, socket, reply] {
        const QJsonObject sent = reply();
        answer(socket, sent);
        return sent;
    };

    int delay = 0;
    auto fault = faults.find(op);
    if (fault != faults.end() && !fault->uid.isEmpty()
        && sessions.value(request.value("token").toString()).uid != fault->uid)
        fault = faults.end();
    if (fault != faults.end()) {
        // Copied first, since erase invalidates the iterator. With times 2, the first request
        // leaves 1 and the second removes the fault; -1 is never counted down.
        const Fault planned = *fault;
        if (fault->times > 0 && --fault->times == 0)
            faults.erase(fault);
        delay = planned.delayMs;
        // The first that is set wins: close, then rawReply, then error. With none of them the
        // normal reply stays, merely delayed or held.
        if (planned.close) {
            respond = [socket] {
                socket->abort();
                return QJsonObject();
            };
        } else if (!planned.rawReply.isNull()) {
            respond = [socket, raw = planned.rawReply] {
                socket->write(raw);
                socket->disconnectFromHost();
                return QJsonObject();
            };
        } else if (!planned.error.isNull()) {
            QJsonObject refusal = failure(planned.error);
            if (!planned.retryAfter.isUndefined())
                refusal.insert("retryAfter", planned.retryAfter);
            respond = [this, socket, refusal] {
                answer(socket, refusal);
                return refusal;
            };
        }
        // A held fault is released as planned: the failure, the raw line or the closed connection.
        if (planned.hold) {
            // Returns before the timer, so delayMs has no effect on a held fault.
            held[op].append([guarded, respond] { return guarded ? respond() : QJsonObject(); });
            return;
        }
    }
    if (delay > 0) {
        // With the socket as context, the timer is dropped if the socket is deleted first.
        QTimer::singleShot(delay, socket, [respond] { respond(); });
    } else {
        respond();
    }
}

// A long Base64 "data" field (a relayed chunk) needs no escaping and is written as it
// is: the JSON writer would widen it to UTF-16 and grow its line bit by bit.
QByteArray LocalChatServer::replyLine(const QJsonObject& reply)
{
    const QByteArray data = jsonStringBytes(reply, QLatin1StringView("data"));
    if (data.size() < 4096 || !isBase64Text(data))
        return QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    QJsonObject rest;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (it.key() != QLatin1String("data"))
            rest.insert(it.key(), it.value());
    }
    QByteArray line = QJsonDocument(rest).toJson(QJsonDocument::Compact);
    line.reserve(line.size() + data.size() + 12);
    // Removes the closing brace so that data can be added as the last field. {"ok":true} becomes
    // {"ok":true and gets a comma; an empty rest leaves only { and gets none.
    line.chop(1);
    line.append(line.size() > 1 ? ",\"data\":\"" : "\"data\":\"").append(data).append("\"}\n");
    return line;
}

void LocalChatServer::answer(QSslSocket* socket, const QJsonObject& reply)
{
    socket->write(replyLine(reply));
    // Closes only after the pending bytes are written, so the reply is not cut off.
    socket->disconnectFromHost();
}

QJsonObject LocalChatServer::failure(const QString& code)
{
    return QJsonObject{{"ok", false}, {"error", code}};
}
