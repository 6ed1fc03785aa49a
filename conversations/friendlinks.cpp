/*
 * Builds and reads the links by which an account shares itself. friendLink and parseFriendLink
 * mirror each other, so a link made for one server parses only in a client configured for that
 * host and port. The ChatClient methods build a link from a freshly rotated ticket, or parse one
 * before the server resolves it, and pass the outcome on by signal.
 */
#include "conversations/friendlinks.h"

#include "core/chatclient.h"

#include <QUrl>

QString friendLink(const QString& host, quint16 port, const QString& ticket)
{
    QUrl link;
    link.setScheme("velmor");
    link.setHost(host, QUrl::DecodedMode);
    link.setPort(port);
    link.setPath("/add/" + ticket, QUrl::DecodedMode);
    return link.toString(QUrl::FullyEncoded);
}

QString parseFriendLink(ChatClient& client, const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString path = url.path(QUrl::FullyDecoded);
    // "/add/" takes 5 characters, so a full path has 5 + 45 = 50. A link without a port reads as
    // -1, which no quint16 equals.
    const bool valid = url.isValid() && url.scheme() == QLatin1String("velmor")
        && url.host(QUrl::FullyDecoded).compare(client.host, Qt::CaseInsensitive) == 0
        && url.port(-1) == int(client.port) && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()
        && path.startsWith(QLatin1String("/add/")) && path.size() == 5 + friendTicketLength;
    if (!valid) {
        client.fail(ChatClient::tr("分享链接无效或属于另一台服务器。"));
        return {};
    }
    return path.mid(5);
}

void ChatClient::rotateShare()
{
    if (uid.isEmpty())
        return;
    call({{"op", "share_rotate"}}, [this](const QJsonObject& reply) {
        emit shareReady(friendLink(host, port, reply.value("ticket").toString()));
    });
}

void ChatClient::previewFriendLink(QString text)
{
    const QString ticket = parseFriendLink(*this, text);
    // parseFriendLink has already reported a bad link, so nothing more is said here.
    if (ticket.isEmpty() || uid.isEmpty())
        return;
    call({{"op", "share_resolve"}, {"ticket", ticket}}, [this, text](const QJsonObject& reply) {
        emit friendLinkPreview(text, reply.value("uid").toString(), reply.value("username").toString());
    });
}
