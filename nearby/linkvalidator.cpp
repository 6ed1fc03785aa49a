/*
 * Decides whether a text is a link of the velmor scheme in one of four exact shapes: an add
 * ticket, a device pairing, a login offer or a verification. validateLink checks size and general
 * form, then picks the shape by host and path; the three shapes with a query go on to
 * validQueryLink, which compares the keys with keySet and checks each value. Anything unexpected,
 * such as an extra key or a fragment, makes the link invalid.
 */
#include "nearby/linkvalidator.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Compiled once, on first use; a static's initialisation runs once even when
// threads race, and after it matching only reads the compiled pattern.
QRegularExpression compiled(const char* pattern)
{
    QRegularExpression form(QString::fromLatin1(pattern));
    form.optimize();
    return form;
}

const QRegularExpression& ticketForm()
{
    static const QRegularExpression form = compiled("^[0-9]{12}\\.[0-9a-f]{32}$");
    return form;
}

const QRegularExpression& uidForm()
{
    static const QRegularExpression form = compiled("^[0-9]{12}$");
    return form;
}

const QRegularExpression& hex32Form()
{
    static const QRegularExpression form = compiled("^[a-f0-9]{32}$");
    return form;
}

const QRegularExpression& hex64Form()
{
    static const QRegularExpression form = compiled("^[a-f0-9]{64}$");
    return form;
}

// "$" also matches before a final line feed; a value must match to its last character.
bool wholly(const QRegularExpression& form, const QString& value)
{
    const QRegularExpressionMatch match = form.match(value);
    // For twelve digits and a line feed the match ends at 12 while the size is 13, so the value is
    // refused.
    return match.hasMatch() && match.capturedEnd() == value.size();
}

enum class Kind { Pairing, LoginOffer, Verification };

// The exact keys a link of this kind must carry, each once and in any order; a key added here also
// needs a value check in validQueryLink.
QStringList keySet(Kind kind)
{
    switch (kind) {
    case Kind::Pairing:
        return {"v", "serverId", "origin", "uid", "key", "nonce", "expires"};
    case Kind::LoginOffer:
        return {"v", "serverId", "origin", "uid", "key", "requestId", "offer", "expires"};
    case Kind::Verification:
        return {"v", "origin", "uid", "key"};
    }
    return {};
}

// Host and port joined by a colon, nothing else.
bool validOrigin(const QString& origin)
{
    if (origin.size() > 255)
        return false;
    // A scheme is put in front so that QUrl does the parsing. "host.example:443" passes,
    // "host.example" fails for want of a port, and "host.example:443/x" fails for its path.
    const QUrl url("velmor://" + origin, QUrl::StrictMode);
    return url.isValid() && !url.host(QUrl::FullyDecoded).isEmpty() && url.port(-1) >= 1
        && url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// 32 key bytes in exactly their canonical Base64 form of the given alphabet.
bool validKey(const QString& text, QByteArray::Base64Options alphabet)
{
    // Characters outside Latin-1 turn into "?", which neither alphabet contains, so decoding stops
    // with an error.
    const QByteArray encoded = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, alphabet | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again rules out a second spelling of the same key, such as missing padding or stray
    // bits in the last character. 32 bytes give 44 characters with padding and 43 without.
    return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64(alphabet) == encoded;
}

bool validQueryLink(const QUrl& url, Kind kind)
{
    if (url.port(-1) != -1 || !url.hasQuery())
        return false;
    const QUrlQuery query(url);
    const QStringList keys = keySet(kind);
    QSet<QString> seen;
    for (const auto& item : query.queryItems()) {
        if (!keys.contains(item.first) || seen.contains(item.first) || item.second.isEmpty())
            return false;
        seen.insert(item.first);
    }
    // Only known keys without repeats got this far, so a smaller count means that one is missing.
    if (seen.size() != keys.size())
        return false;

    const auto plain = [&query](const char* key) { return query.queryItemValue(QLatin1String(key)); };
    const bool devicePair = kind != Kind::Verification;
    if (plain("v") != QLatin1String(kind == Kind::LoginOffer ? "2" : "1"))
        return false;
    // Fully decoded, since the colon here and the "+", "/" and "=" of a key may arrive
    // percent-encoded.
    if (!validOrigin(query.queryItemValue("origin", QUrl::FullyDecoded)))
        return false;
    const QByteArray::Base64Options alphabet = devicePair
        ? QByteArray::Base64Options(QByteArray::Base64Encoding)
        : QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    if (!validKey(query.queryItemValue("key", QUrl::FullyDecoded), alphabet))
        return false;
    if (!wholly(uidForm(), plain("uid")))
        return false;
    // Verification links carry no server, nonce or expiry, so their checks end here.
    if (!devicePair)
        return true;
    if (!wholly(hex32Form(), plain("serverId")))
        return false;
    if (kind == Kind::LoginOffer) {
        if (!wholly(hex64Form(), plain("requestId")) || !wholly(hex64Form(), plain("offer")))
            return false;
    } else if (!wholly(hex64Form(), plain("nonce"))) {
        return false;
    }
    bool numeric = false;
    qint64 expires = plain("expires").toLongLong(&numeric);
    // Zero lies in the past, so a value that is not a number fails as expired. A link whose second
    // equals the current one has expired too.
    if (!numeric)
        expires = 0;
    return expires > QDateTime::currentSecsSinceEpoch();
}

} // namespace

bool validateLink(const QString& text)
{
    // The limit counts UTF-8 bytes, not characters.
    const qsizetype bytes = text.toUtf8().size();
    if (bytes < 1 || bytes > 2048)
        return false;
    // Callers trim what a person typed; a link that arrives with blanks is not a link.
    if (text != text.trimmed())
        return false;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("velmor"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty() || !url.userInfo().isEmpty() || url.hasFragment())
        return false;

    const QString path = url.path(QUrl::FullyDecoded);
    // "/add/" is 5 characters long, and the rest of the path must be the ticket alone. This shape
    // needs an explicit port, while the query shapes refuse one.
    if (path.startsWith(QLatin1String("/add/")))
        return !url.hasQuery() && url.port(-1) > 0 && wholly(ticketForm(), path.mid(5));

    // Comes before the test for an empty path, which would refuse "/offer".
    if (host == QLatin1String("device-pair") && path == QLatin1String("/offer"))
        return validQueryLink(url, Kind::LoginOffer);
    if (!path.isEmpty())
        return false;
    if (host == QLatin1String("device-pair"))
        return validQueryLink(url, Kind::Pairing);
    if (host == QLatin1String("verify"))
        return validQueryLink(url, Kind::Verification);
    return false;
}

bool isLoginOfferLink(const QString& text)
{
    // Host and path only tell the kind; validateLink still has to accept the link, so an expired
    // offer gives false.
    const QUrl url(text, QUrl::StrictMode);
    return url.host(QUrl::FullyDecoded) == QLatin1String("device-pair")
        && url.path(QUrl::FullyDecoded) == QLatin1String("/offer") && validateLink(text);
}
