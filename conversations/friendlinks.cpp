#include "conversations/friendlinks.h"

#include "core/chatclient.h"

#include <QUrl>

QString parseFriendLink(ChatClient& client, const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString path = url.path(QUrl::FullyDecoded);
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
        QUrl link;
        link.setScheme("velmor");
        link.setHost(host, QUrl::DecodedMode);
        link.setPort(port);
        link.setPath("/add/" + reply.value("ticket").toString(), QUrl::DecodedMode);
        emit shareReady(link.toString(QUrl::FullyEncoded));
    });
}

void ChatClient::previewFriendLink(QString text)
{
    const QString ticket = parseFriendLink(*this, text);
    if (ticket.isEmpty() || uid.isEmpty())
        return;
    call({{"op", "share_resolve"}, {"ticket", ticket}}, [this, text](const QJsonObject& reply) {
        emit friendLinkPreview(text, reply.value("uid").toString(), reply.value("username").toString());
    });
}
