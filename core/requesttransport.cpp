/*
 * Sends each request as one JSON line over its own TLS connection and passes the reply to the
 * caller's handlers. callWithBase64 checks rate limits, settings and size and opens the socket;
 * reply, error and timeout all meet in completeCall, which lets only the first through. settleCall
 * then closes the socket, drops results of an ended session, records rate limits, runs a handler
 * and decides what is logged and shown. transportTrust carries the TLS setup and the last session
 * ticket from call to call, and rateLimits also steers the outbox.
 */
#include "core/requesttransport.h"

#include "core/chatclient.h"

#include <QCborMap>
#include <QCborValue>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <limits>
#include <utility>

namespace {

const QSet<QString>& transientCodes()
{
    static const QSet<QString> codes{
        "storage_error", "server_busy", "transport_timeout", "transport_closed", "upload_busy",
        "backup_busy", "unauthorized", "device_revoked", "rate_limited", "slow_mode", QString()};
    return codes;
}

const QSet<QString>& envelopeOperations()
{
    // Only these operations may exceed PlainRequestLimit; callWithBase64 refuses an oversized line
    // of another operation.
    static const QSet<QString> ops{"group_send", "send", "stranger_send", "request",
                                   "report", "blob_put", "relay_put"};
    return ops;
}

// Successful polls are too frequent to log.
bool isPoll(const QString& op)
{
    static const QSet<QString> polls{
        "contacts", "sync", "recalls", "stranger_inbox", "groups", "group_sync", "ping",
        "device_list", "pair_status", "typing_get", "receipts", "status_batch", "blob_get",
        "blob_put", "mod_chunk", "avatar_poll", "history_sync", "history_needed", "history_grant"};
    return polls.contains(op) || op.startsWith(QLatin1String("relay_"));
}

// Operations that every tick, sync or active report repeats: the same failure again
// and again is shown and logged once, until the operation succeeds.
const QSet<QString>& quietRepeatPolls()
{
    static const QSet<QString> polls{
        "typing_get", "receipts", "status_batch", "avatar_poll", "contacts", "sync", "group_sync", "recalls", "groups",
        "stranger_inbox", "device_list", "friend_activity", "relay_poll", "pair_status", "history_sync",
        "history_needed", "history_grant", "typing"};
    return polls;
}

// The code's own message where it has one for this operation.
QString codeMessage(const QString& op, const QString& code)
{
    // The order matters for weak_password: registration must be tested before the general case. An
    // empty result makes settleCall fall back to a message that names the code.
    if (code == "not_found" && (op == "friend_find" || op == "share_resolve" || op == "lookup"))
        return ChatClient::tr("未找到该账号");
    // A new account has no old password to differ from.
    if (code == "weak_password" && op == "register")
        return ChatClient::tr("密码需包含 12 至 128 个字符，且不能只含空格或包含控制字符。");
    if (code == "weak_password")
        return ChatClient::tr("请使用与旧密码不同的 12 至 128 个字符，且不能只含空格或包含控制字符。");
    if (code == "invalid_credentials" && op == "account_password")
        return ChatClient::tr("当前密码不正确。");
    if (code == "request_limit")
        return ChatClient::tr("待处理的好友申请已满，请稍后再试。");
    if (code == "invalid_source")
        return ChatClient::tr("申请来源已失效，请重新查找该账号。");
    if (code == "no_request")
        return ChatClient::tr("好友申请已变更，请刷新后重试。");
    if (code == "blocked")
        return ChatClient::tr("已屏蔽联系，操作未送达。");
    if (code == "transfer_required" && op == "account_delete")
        return ChatClient::tr("请先转让或解散你拥有的多人群，再注销账号。");
    return {};
}

QString socketErrorMessage(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ChatClient::tr("服务器拒绝连接，请核对地址和端口。");
    case QAbstractSocket::RemoteHostClosedError:
        return ChatClient::tr("服务器在响应前断开了连接，请重试。");
    case QAbstractSocket::HostNotFoundError:
        return ChatClient::tr("无法解析服务器名称。");
    case QAbstractSocket::SocketTimeoutError:
        return ChatClient::tr("连接服务器超时。");
    case QAbstractSocket::NetworkError:
        return ChatClient::tr("网络连接已中断，请检查网络后重试。");
    default:
        return ChatClient::tr("网络错误（%1）。").arg(static_cast<int>(error));
    }
}

} // namespace

bool isPermanentError(const QString& code)
{
    // A code missing from the transient list counts as permanent. The outbox then gives the
    // message up, so a new code that merely means "try later" must be added to that list.
    return !code.isEmpty() && !transientCodes().contains(code);
}

QByteArray requestLine(const QJsonObject& request, QLatin1StringView key, const QByteArray& base64)
{
    QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact);
    // The closing brace is cut off and the field added as text: {"op":"x"} with key "data" and
    // "QUJD" becomes {"op":"x","data":"QUJD"}. The key is not escaped either, so it must be plain.
    if (!key.isEmpty()) {
        // Base64 needs no escaping: the text goes into the line once, not through JSON.
        line.reserve(line.size() + key.size() + base64.size() + 8);
        line.chop(1);
        // An empty object is just "{" after the cut, and a comma there would break the JSON.
        line.append(line.size() > 1 ? ",\"" : "\"").append(key).append("\":\"").append(base64).append("\"}");
    }
    return line.append('\n');
}

QByteArray jsonStringBytes(const QJsonObject& object, QLatin1StringView key)
{
    // The map shares the object's storage; a text string in CBOR is a head of
    // 1, 2, 3, 5 or 9 bytes and then the text itself.
    const QCborValue value = QCborMap::fromJsonObject(object).value(key);
    if (!value.isString())
        return {};
    QByteArray encoded = value.toCbor();
    // The low five bits of the first byte give the length itself below 24, or say how many length
    // bytes follow. Five bytes of text start with 0x65, giving 5 and a head of 1; 300 bytes start
    // with 0x79, giving 25 and a head of 3. An empty encoding is given 31, which is refused below.
    const int info = encoded.isEmpty() ? 31 : quint8(encoded.at(0)) & 0x1f;
    const qsizetype head = info < 24 ? 1 : info == 24 ? 2 : info == 25 ? 3 : info == 26 ? 5 : 9;
    if (info > 27 || encoded.size() < head)
        return {};
    return encoded.remove(0, head);
}

// What the socket handlers of one call share; the done flag makes the call complete once.
// Read once per server setting: the configuration every call starts from, and
// the last session the server gave, so the next connection can resume it.
struct ChatClient::TransportTrust {
    QSslConfiguration configuration;
    // Kept with the configuration, so later calls report the same problem without reading the file
    // again.
    QString error;
    QByteArray sessionTicket;
};

void ChatClient::loadTransportTrust()
{
    auto trust = std::make_shared<TransportTrust>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Qt turns session persistence off by default, and sessionTicket() would then stay empty.
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    // A configured file replaces the default CA list and does not add to it: only its certificates
    // are then accepted as roots. If it cannot be used, the error stops calls before they connect.
    if (!caFile.isEmpty()) {
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly)) {
            trust->error = tr("无法读取 CA 证书文件。");
        } else {
            const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
            if (certificates.isEmpty())
                trust->error = tr("CA 证书文件格式错误。");
            else
                configuration.setCaCertificates(certificates);
        }
    }
    trust->configuration = configuration;
    transportTrust = std::move(trust);
}

// The handlers hold this through shared pointers, so it outlives callWithBase64, which returns
// before the reply arrives.
struct ChatClient::CallContext {
    QSslSocket* socket = nullptr;
    // The session the call began in; settleCall drops the result if the session has changed since.
    quint64 generation = 0;
    bool done = false;
    ReplyHandler onReply;
    ErrorHandler onError;
    QString op;
    // The group or peer the request is about, used to bar one conversation without the others.
    QString scope;
    bool awaitingReady = false;
    bool connecting = false;
    // The full request, held back until the server answers the envelope header with "ready".
    QByteArray keptLine;
};

void ChatClient::call(QJsonObject request, ReplyHandler onReply, ErrorHandler onError)
{
    callWithBase64(std::move(request), {}, {}, std::move(onReply), std::move(onError));
}

void ChatClient::callWithBase64(QJsonObject request, QLatin1StringView key, const QByteArray& base64,
                                ReplyHandler onReply, ErrorHandler onError)
{
    const QString op = request.value("op").toString();
    const QString scope = request.value("gid").isString() ? request.value("gid").toString()
                                                          : request.value("peer").toString();

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The later of the two bars counts: at second 100, a conversation barred until 105 and an
    // operation barred until 103 give a wait of 5. The error handler runs before this function
    // returns, so callers must set their own state before calling.
    const qint64 until = qMax(rateLimits.value(op + ":" + scope, 0), rateLimits.value(op, 0));
    if (until - now >= 1) {
        if (onError)
            onError(QStringLiteral("rate_limited"));
        fail(tr("请在 %1 秒后重试。").arg(until - now));
        return;
    }
    if (host.isEmpty() || port == 0) {
        failCall(onError, tr("请先设置服务器地址与端口。"));
        return;
    }

    if (!transportTrust)
        loadTransportTrust();
    const std::shared_ptr<TransportTrust> trust = transportTrust;
    if (!trust->error.isEmpty()) {
        failCall(onError, trust->error);
        return;
    }
    QSslConfiguration configuration = trust->configuration;
    if (!trust->sessionTicket.isEmpty())
        configuration.setSessionTicket(trust->sessionTicket);

    auto* socket = new QSslSocket(this);
    // Connects directly, whatever proxy the system or application has set.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setSslConfiguration(configuration);
    // The extra byte lets the readyRead handler see more than ReplyLimit bytes. With a buffer of
    // exactly that size its test could not succeed, and an oversized reply would only run into the
    // timeout.
    socket->setReadBufferSize(ReplyLimit + 1);

    request.insert("v", 1);
    // Version and token go in before the line is built, so the size checks below include them.
    if (!token.isEmpty() && op != "ping" && op != "service_policy")
        request.insert("token", token);
    const QByteArray line = requestLine(request, key, base64);

    auto context = std::make_shared<CallContext>();
    QByteArray firstBlock = line;
    // A long request goes in two steps: a short header with token and byte count, then the line
    // itself once the server is ready. The count includes the final newline. Without a token there
    // is no header to send, so the request is refused.
    const bool envelope = line.size() > PlainRequestLimit;
    if (envelope) {
        if (!envelopeOperations().contains(op) || token.isEmpty() || line.size() > EnvelopeRequestLimit) {
            // No handler or timer is attached yet, so the socket has to be released here.
            socket->deleteLater();
            failCall(onError, tr("请求超过协议上限。"));
            return;
        }
        firstBlock = "VL1-ENVELOPE " + token.toLatin1() + ' ' + QByteArray::number(line.size()) + '\n';
        context->awaitingReady = true;
        context->keptLine = line;
    }

    context->socket = socket;
    context->generation = sessionGeneration;
    context->onReply = std::move(onReply);
    context->onError = std::move(onError);
    context->op = op;
    context->scope = scope;

    // Only a session of the trust still in force is kept: a changed server or CA drops it.
    const std::weak_ptr<TransportTrust> weakTrust = trust;
    const auto keepSession = [socket, weakTrust] {
        const std::shared_ptr<TransportTrust> current = weakTrust.lock();
        const QByteArray ticket = socket->sslConfiguration().sessionTicket();
        if (current && !ticket.isEmpty() && socket->sslHandshakeErrors().isEmpty())
            current->sessionTicket = ticket;
    };
    // In TLS 1.3 tickets come after the handshake, when the encrypted handler has already run, so
    // this signal is needed as well.
    connect(socket, &QSslSocket::newSessionTicketReceived, socket, keepSession);
    connect(socket, &QSslSocket::encrypted, socket, [this, context, firstBlock, keepSession] {
        if (context->done)
            return;
        keepSession();
        // If the session changed while connecting, the request is not sent; only logout still goes
        // out. No handler runs for the aborted call, because settleCall drops results of an older
        // session.
        if (sessionGeneration != context->generation && context->op != QLatin1String("logout")) {
            context->socket->abort();
            return;
        }
        context->socket->write(firstBlock);
    });
    connect(socket, &QSslSocket::readyRead, socket, [this, context] {
        QSslSocket* s = context->socket;
        // Loops because "ready" and the reply may already be buffered together, and no further
        // signal is due for data that has arrived. An incomplete line waits for the next signal.
        while (!context->done) {
            if (s->bytesAvailable() > ReplyLimit) {
                completeCall(context, {}, tr("服务器响应过大。"));
                return;
            }
            if (!s->canReadLine())
                return;
            const QJsonObject reply = QJsonDocument::fromJson(s->readLine()).object();
            // Accepted once, and only as an object with this single field. An error sent in its
            // place carries "ok" and ends the call below, so the held line is not sent.
            if (context->awaitingReady && reply.size() == 1 && reply.value("ready") == QJsonValue(true)) {
                context->awaitingReady = false;
                s->write(context->keptLine);
                context->keptLine.clear();
                continue;
            }
            // A line that is not valid JSON gives an empty object, so it ends here as a format
            // error too.
            if (reply.value("ok").isBool())
                completeCall(context, reply, QString());
            else
                completeCall(context, {}, tr("服务器响应格式错误。"));
            return;
        }
    });
    connect(socket, &QSslSocket::errorOccurred, socket, [this, context](QAbstractSocket::SocketError error) {
        completeCall(context, {}, socketErrorMessage(error));
    });
    // Nothing tells Qt to ignore the errors, so the handshake fails. Completing here first shows
    // the certificate's problem rather than the general socket error.
    connect(socket, &QSslSocket::sslErrors, socket, [this, context](const QList<QSslError>& errors) {
        completeCall(context, {}, tr("TLS 证书验证失败：%1").arg(errors.isEmpty() ? QString() : errors.first().errorString()));
    });
    // Covers the whole call from connecting to reply, with more time for envelopes. The timer is
    // bound to the socket and goes with it.
    QTimer::singleShot(envelope ? 35000 : 10000, Qt::CoarseTimer, socket, [this, context] {
        completeCall(context, {}, tr("服务器连接超时。"));
    });

    // Qt may report a failure (no socket could be made) before this returns;
    // completeCall then waits until Qt is out of its own call.
    context->connecting = true;
    socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    context->connecting = false;
}

void ChatClient::completeCall(const std::shared_ptr<CallContext>& context, const QJsonObject& reply,
                              const QString& transportMessage)
{
    if (context->done)
        return;
    // Set before the queued step below, so another signal arriving in between is ignored.
    context->done = true;

    // Read now, because settleCall may run later and aborts the socket.
    const int socketError = static_cast<int>(context->socket->error());
    if (context->connecting) {
        QMetaObject::invokeMethod(
            this, [this, context, reply, transportMessage, socketError] {
                settleCall(context, reply, transportMessage, socketError);
            },
            Qt::QueuedConnection);
        return;
    }
    settleCall(context, reply, transportMessage, socketError);
}

void ChatClient::settleCall(const std::shared_ptr<CallContext>& context, const QJsonObject& reply,
                            const QString& transportMessage, int socketError)
{
    // The socket is done with: closed and handed to the event loop, never touched again.
    QSslSocket* socket = std::exchange(context->socket, nullptr);
    socket->abort();
    socket->deleteLater();

    // Neither handler runs for an older session, so a caller cannot count on one being called
    // after a reset.
    if (sessionGeneration != context->generation)
        return;

    const QString& op = context->op;
    if (transportMessage.isEmpty() && reply.value("ok").toBool()) {
        if (!isPoll(op))
            appendLog(op + " ok");
        repeatedPollFailures.remove(op);
        // Called without a test, so a caller must pass a reply handler; the error handler may be
        // empty.
        context->onReply(reply);
        return;
    }

    // A transport failure reaches the error handler as an empty code, which is how callers tell it
    // from a refusal by the server.
    const QString code = transportMessage.isEmpty() ? reply.value("error").toString() : QString();

    qint64 seconds = 0;
    if (code == "rate_limited" || code == "slow_mode") {
        // toInteger refuses fractions and anything beyond 64 bits.
        seconds = reply.value("retryAfter").toInteger(2);
        // Without a wait from the server, the group's own slowSeconds is used, or 2 if the group
        // or the number is not found.
        if (code == "slow_mode" && !reply.contains("retryAfter")) {
            seconds = 2;
            for (const QJsonValue& group : groups()) {
                if (group.toObject().value("gid").toString() == context->scope) {
                    const QJsonValue slow = group.toObject().value("policy").toObject().value("slowSeconds");
                    seconds = slow.isDouble() ? slow.toInteger(2) : 2;
                    break;
                }
            }
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // A bar far in the future must not overflow into the past.
        seconds = qBound<qint64>(1, seconds, std::numeric_limits<qint64>::max() - now);
        // rate_limited bars the operation in every conversation, slow_mode only in this one.
        // callWithBase64 and nextSendable read both entries.
        if (code == "rate_limited")
            rateLimits[op] = now + seconds;
        else
            rateLimits[op + ":" + context->scope] = now + seconds;
    }

    if (op == "login" && code == "invalid_credentials")
        emit credentialRejected();
    // Runs before the silent returns and the session reset below, so the caller learns of a
    // failure the user is not shown.
    if (context->onError)
        context->onError(code);
    // A server that does not know these operations is tolerated without a message.
    if ((op == "groups" || op == "recalls" || op == "stranger_inbox")
        && (code == "unknown_operation" || code == "invalid_input"))
        return;
    if (code == "password_changed" && !token.isEmpty())
        emit savedCredentialRevoked();
    // Ends the session only while a token is held; a login refused without one just shows its
    // message. The code goes on after the reset, so the user still learns why.
    if ((code == "unauthorized" || code == "device_revoked" || code == "password_changed") && !token.isEmpty()) {
        resetSession();
        emit changed();
    }
    if (op.startsWith(QLatin1String("push_")))
        return;
    if (op.startsWith(QLatin1String("relay_"))
        && (code == "relay_wait" || code == "relay_offline" || code == "unknown_operation" || code == "not_found"))
        return;

    QString message;
    // A wait comes first, then the transport's text, then the code's own message; the bare code is
    // the last resort.
    if (seconds > 0)
        message = tr("发送受限，%1 秒后可重试。").arg(seconds);
    else if (!transportMessage.isEmpty())
        message = transportMessage;
    else
        message = codeMessage(op, code);
    if (message.isEmpty())
        message = tr("服务器返回 %1").arg(code);

    // The same message is not shown twice in a row for these. syncPageReply clears lastError once
    // it has caught up, so a later failure shows again.
    if ((op == "contacts" || op == "sync" || op == "send") && message == lastError)
        return;
    if (quietRepeatPolls().contains(op) && repeatsFailure(op, message))
        return;
    lastError = message;
    // The log gets the operation and, for transport failures, Qt's error number, but not the
    // server's code.
    if (!transportMessage.isEmpty())
        appendLog(op + QStringLiteral(" transport failed (%1)").arg(socketError));
    else
        appendLog(op + " failed");
    fail(message);
}

// Logging is best effort: if folder or file cannot be opened, the line is dropped and the call
// goes on.
void ChatClient::appendLog(const QString& text)
{
    if (!QDir().mkpath(profileDirectory))
        return;
    QFile file(profileDirectory + "/client.log");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // Narrowed to the owner before anything is written, on each append.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    file.write((stamp + ' ' + text + '\n').toUtf8());
}
