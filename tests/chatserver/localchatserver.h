#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <functional>

class QSslServer;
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
        int times = 1;          // how many requests it applies to; -1 for all
    };

    using Handler = std::function<QJsonObject(const QJsonObject& request, const QString& uid)>;

    explicit LocalChatServer(QObject* parent = nullptr);
    ~LocalChatServer() override;

    bool listen(const QString& certificatePath, const QString& keyPath, quint16 port = 0);
    quint16 port() const;

    void injectFault(const QString& op, const Fault& fault);
    // Answers every envelope header with this error code instead of {"ready": true}.
    void refuseEnvelopes(const QString& code);
    void setPolicy(const QJsonObject& policy);
    // Replaces or adds the handler of one operation.
    void setHandler(const QString& op, Handler handler, bool needsSession = true);

    QString openSession(const QString& uid);
    bool hasSession(const QString& token) const;

    QList<Received> received() const { return receivedRequests; }
    QList<Received> receivedFor(const QString& op) const;
    void clearReceived() { receivedRequests.clear(); }
    int connectionCount() const { return connections; }

private:
    struct Operation {
        Handler handler;
        bool needsSession = true;
    };
    struct Connection;

    void accept();
    void readFrom(QSslSocket* socket);
    void handleEnvelopeHeader(QSslSocket* socket, const QByteArray& line);
    void handleRequest(QSslSocket* socket, const QByteArray& line, bool envelope, const QString& envelopeToken);
    void answer(QSslSocket* socket, const QJsonObject& reply);
    static QJsonObject failure(const QString& code);

    QSslServer* server = nullptr;
    QHash<QString, Operation> operations;
    QHash<QString, Fault> faults;
    QHash<QString, QString> sessions;  // token -> uid
    QHash<QSslSocket*, Connection*> open;
    QList<Received> receivedRequests;
    QString envelopeRefusal;
    QJsonObject policy;
    int connections = 0;
};
