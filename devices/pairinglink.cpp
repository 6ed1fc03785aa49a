#include "devices/pairinglink.h"

#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/textarchive.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

// Checks form only; whether the values belong to this server, account or device is for the caller
// to compare.
bool validPairingFields(const QString& serverId, const QString& nonce, const QString& key, const QString& uid)
{
    // Anchored at both ends, so a trailing line feed is refused too.
    static const QRegularExpression serverIdForm(QRegularExpression::anchoredPattern("[a-f0-9]{32}"));
    static const QRegularExpression nonceForm(QRegularExpression::anchoredPattern("[a-f0-9]{64}"));
    static const QRegularExpression uidForm(QRegularExpression::anchoredPattern("[0-9]{1,12}"));
    return serverIdForm.match(serverId).hasMatch() && nonceForm.match(nonce).hasMatch()
        && base64Field(key).size() == 32 && uidForm.match(uid).hasMatch();
}

bool readDevicePairLink(const QString& link, const QString& path, int items, QUrlQuery& query)
{
    static const QRegularExpression itemName(QRegularExpression::anchoredPattern("[A-Za-z]+"));
    const QString prefix = QStringLiteral("velmor://device-pair") + path + QLatin1Char('?');
    if (link.size() > maxPairingLinkLength || !link.startsWith(prefix))
        return false;
    // Works on the raw text, before any decoding. A doubled or trailing "&" leaves an item with an
    // empty name and is refused, as are a bare "v" without "=" and a name with percent escapes.
    for (const QString& item : link.mid(prefix.size()).split(QLatin1Char('&'))) {
        if (!itemName.match(item.section(QLatin1Char('='), 0, 0)).hasMatch() || !item.contains(QLatin1Char('=')))
            return false;
    }
    // The prefix test sees only the start of the text; parsing also catches a fragment at the end
    // and malformed escapes.
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.hasFragment() || url.scheme() != QLatin1String("velmor")
        || url.authority(QUrl::FullyEncoded) != QLatin1String("device-pair")
        || url.path(QUrl::FullyDecoded) != path)
        return false;
    // Overwritten even when the count turns out wrong, so query is meaningful only after a true
    // result. Repeated names count as separate items.
    query = QUrlQuery(url);
    return query.queryItems(QUrl::FullyEncoded).size() == items;
}

qint64 linkExpiry(const QString& text)
{
    static const QRegularExpression digits(QRegularExpression::anchoredPattern("[0-9]{1,19}"));
    bool numeric = false;
    // Nineteen digits can still overflow: 9223372036854775807 is accepted, while
    // 9999999999999999999 fails to convert and gives 0, which callers treat as expired.
    const qint64 expires = digits.match(text).hasMatch() ? text.toLongLong(&numeric) : 0;
    return numeric ? expires : 0;
}

QString devicePairLinkText(const QString& path, const QList<QPair<QString, QString>>& items)
{
    QUrlQuery query;
    for (const auto& item : items)
        query.addQueryItem(item.first, QString::fromLatin1(QUrl::toPercentEncoding(item.second)));
    QUrl url;
    url.setScheme("velmor");
    url.setHost("device-pair");
    url.setPath(path);
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

// Returns without a signal when the reply is malformed, expired or names another key;
// lastPairingLink then keeps its earlier value.
void ChatClient::publishPairingLink(const QJsonObject& pendingReply, const QString& ownKey)
{
    const QString nonce = pendingReply.value("pairingNonce").toString();
    const QString userId = pendingReply.value("uid").toString();
    const QString serverId = pendingReply.value("serverId").toString();
    const qint64 expires = pendingReply.value("expires").toInteger();
    if (!validPairingFields(serverId, nonce, ownKey, userId) || pendingReply.value("key") != QJsonValue(ownKey)
        || QDateTime::currentSecsSinceEpoch() >= expires)
        return;
    // Seven items, the number parsePairingLink asks for.
    lastPairingLink = devicePairLinkText(QString(), {{"v", "1"},
                                                     {"serverId", serverId},
                                                     {"origin", endpoint()},
                                                     {"uid", userId},
                                                     {"key", ownKey},
                                                     {"nonce", nonce},
                                                     {"expires", QString::number(expires)}});
    emit pairingReady(QString(lastPairingLink).replace("+", "%2B"));
}

// An empty object means refusal, whatever the cause. It needs a signed-in account, since the link
// must name this uid and a device in ownDevices.
QJsonObject ChatClient::parsePairingLink(const QString& link) const
{
    QUrlQuery query;
    if (uid.isEmpty() || !readDevicePairLink(link, QString(), 7, query))
        return {};
    const auto value = [&query](const char* name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    const qint64 expires = linkExpiry(value("expires"));
    const QString key = value("key");
    const QString nonce = value("nonce");
    if (value("v") != QLatin1String("1") || value("origin") != endpoint() || value("serverId") != serverInstanceId
        || value("uid") != uid || !validPairingFields(value("serverId"), nonce, key, value("uid"))
        || QDateTime::currentSecsSinceEpoch() >= expires)
        return {};
    const QString digest = sha256Hex(nonce);
    for (const QJsonValue& entryValue : ownDevices) {
        const QJsonObject entry = entryValue.toObject();
        // An entry may carry the nonce itself or its SHA-256 digest, and either will do. The nonce
        // has passed the 64-digit check, so an entry lacking both fields cannot match.
        const bool proofMatches = entry.value("pairingNonce").toString() == nonce
            || entry.value("pairingDigest").toString() == digest;
        // The expiry must equal the listed one, so a link with an altered time finds no entry.
        if (entry.value("status").toString() == QLatin1String("pending") && entry.value("key").toString() == key
            && proofMatches && entry.value("expires").toInteger() == expires)
            return QJsonObject{{"uid", uid}, {"key", key}, {"expires", expires}, {"nonce", nonce}};
    }
    return {};
}

void ChatClient::approvePairing(const QString& link)
{
    const QJsonObject pairing = parsePairingLink(link);
    if (pairing.isEmpty()) {
        fail(tr("配对凭证已过期，或账号、设备及服务器不匹配。"));
        return;
    }
    const QString key = pairing.value("key").toString();
    call({{"op", "device_approve"}, {"key", key}, {"pairingNonce", pairing.value("nonce")}},
         [this, key](const QJsonObject&) {
             // Runs only after the server accepted the approval, with the key from the link that
             // was matched.
             markDeviceVerified(uid, key);
             refreshDevices();
         });
}
