/*
 * Writes and reads group invitation links and runs the calls behind them. groupLinkText and
 * readGroupLink are plain functions that get host and port passed in. rotateGroupLink builds a
 * link from the secret the server returns, while inspectGroupLink and applyToGroup both go through
 * useGroupLink, which reads the link before any call is made.
 */
#include "conversations/grouplinks.h"

#include "core/chatclient.h"

#include <QStringList>
#include <QUrl>

QString groupLinkText(const QString& host, int port, const QString& gid, const QString& secret)
{
    QUrl url;
    url.setScheme("velmor");
    url.setHost(host, QUrl::DecodedMode);
    url.setPort(port);
    url.setPath("/group/" + gid + "/" + secret, QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded);
}

// A link without a port reads as port -1 and never matches.
bool readGroupLink(const QString& link, const QString& host, int port, QString& gid, QString& secret)
{
    // Strict mode refuses malformed text where Qt's default mode would try to repair it.
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("velmor"))
        return false;
    if (url.host(QUrl::FullyDecoded).compare(host, Qt::CaseInsensitive) != 0 || url.port() != port)
        return false;
    // An empty "?", "#" or "@" still counts as present.
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()
        || url.authority(QUrl::FullyEncoded).contains('@'))
        return false;
    // Decoded first, so an encoded "/" splits the path like a plain one.
    const QStringList pieces = url.path(QUrl::FullyDecoded).split('/', Qt::KeepEmptyParts);
    // "/group/G/S" splits into "", "group", G and S, hence 4 pieces with an empty first one. Empty
    // parts are kept so that a trailing or doubled "/" adds a piece and fails the count.
    if (pieces.size() != 4 || !pieces.at(0).isEmpty() || pieces.at(1) != QLatin1String("group")
        || pieces.at(2).size() != groupIdLength || pieces.at(3).size() != groupSecretLength)
        return false;
    // Both outputs are written only after every test has passed, so a refused link leaves the
    // caller's strings as they were.
    gid = pieces.at(2);
    secret = pieces.at(3);
    return true;
}

void ChatClient::rotateGroupLink(const QString& gid, qint64 seconds)
{
    if (uid.isEmpty())
        return;
    call({{"op", "group_link"}, {"gid", gid}, {"seconds", seconds}}, [this, gid](const QJsonObject& reply) {
        // No secret: the earlier links were revoked.
        const QString secret = reply.value("secret").toString();
        emit groupLinkReady(secret.isEmpty() ? QString() : groupLinkText(host, port, gid, secret));
        refreshGroups();
    });
}

void ChatClient::useGroupLink(const QString& link, const QString& answer, bool apply)
{
    if (uid.isEmpty())
        return;
    QString gid;
    QString secret;
    if (!readGroupLink(link, host, port, gid, secret)) {
        fail(tr("群邀请链接无效或属于另一台服务器。"));
        return;
    }
    // Inspecting only emits what the server tells about the group: the answer is not sent and the
    // group list is not refreshed.
    if (!apply) {
        call({{"op", "group_inspect"}, {"gid", gid}, {"secret", secret}},
             [this](const QJsonObject& reply) { emit groupLinkInfo(reply); });
        return;
    }
    call({{"op", "group_apply"}, {"gid", gid}, {"secret", secret}, {"answer", answer}}, [this](const QJsonObject&) {
        emit groupApplicationSent();
        refreshGroups();
    });
}

void ChatClient::inspectGroupLink(const QString& link)
{
    useGroupLink(link, QString(), false);
}

void ChatClient::applyToGroup(const QString& link, const QString& answer)
{
    useGroupLink(link, answer, true);
}
