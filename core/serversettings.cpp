/*
 * Points the client at one server and asks it about its protocol and its published policy.
 * setServer() ends the old session before it stores a new address, derives serverKey from host and
 * port, and reloads the transport trust even when nothing changed. The two queries answer through
 * signals, or through fail() when the reply does not fit.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"

#include <QCoreApplication>

void ChatClient::setServer(QString newHost, quint16 newPort, QString newCaFile)
{
    newHost = newHost.trimmed().toLower();
    // A bracketed IPv6 host is stored bare, so both spellings compare equal below; endpoint() puts
    // the brackets back.
    if (newHost.startsWith('[') && newHost.endsWith(']'))
        newHost = newHost.mid(1, newHost.size() - 2);
    if (newHost == host && newPort == port && newCaFile == caFile) {
        // The same file may hold other certificates by now.
        loadTransportTrust();
        return;
    }
    // Must come before the assignments: the logout request belongs to the old host and port.
    logout();
    host = newHost;
    port = newPort;
    caFile = newCaFile;
    // The line feed keeps host and port apart: without it, "h1" with port 2 and "h" with port 12
    // would both hash "h12".
    serverKey = sha256Hex((host + "\n" + QString::number(port)).toUtf8());
    loadTransportTrust();
}

QString ChatClient::endpoint() const
{
    const QString shownHost = host.contains(':') ? "[" + host + "]" : host;
    return shownHost + ":" + QString::number(port);
}

void ChatClient::testConnection()
{
    call({{"op", "ping"}}, [this](const QJsonObject& reply) {
        if (reply.value("v").toInteger(0) == 1 && reply.value("auth").toString() == QLatin1String("device-proof-v1"))
            emit connectionTested();
        else
            fail(tr("协议版本不兼容。"));
    });
}

void ChatClient::requestServicePolicy()
{
    call({{"op", "service_policy"}}, [this](const QJsonObject& reply) {
        const QJsonObject policy = reply.value("policy").toObject();
        if (policy.isEmpty()) {
            fail(tr("该服务器没有提供运营说明。"));
            return;
        }
        const QString unpublished = tr("运营者尚未公布");
        const auto text = [&](const char* key) {
            const QJsonValue value = policy.value(QLatin1String(key));
            return value.isString() ? value.toString() : unpublished;
        };
        const auto days = [&](const char* key) {
            const QJsonValue value = policy.value(QLatin1String(key));
            return value.isDouble() ? value.toInteger(0) : 0;
        };
        // One arg() call fills all six places in a single pass, so a %2 inside a server's text is
        // not replaced.
        QString shown = tr("服务器 %1（端口 %2）\n运营者：%3\n运营地区：%4\n投诉渠道：%5\n处理与复核：%6")
                            .arg(host, QString::number(port), text("operator"), text("region"),
                                 text("complaints"), text("process"));
        shown += tr("\n\n在线聊天密文保留 %1 天，本服灾难恢复备份保留 %2 天，举报材料保留 %3 天。\n\n登录后可从「帮助」举报用户或群，并在账号处置页面申诉。")
                     .arg(days("historyDays"))
                     .arg(days("backupDays"))
                     .arg(days("evidenceDays"));
        emit servicePolicyReceived(shown);
    });
}

void ChatClient::logout()
{
    // Sent while the token is still set. The local reset does not wait for the reply.
    if (!token.isEmpty())
        call({{"op", "logout"}}, [](const QJsonObject&) {});
    resetSession();
    emit changed();
}
