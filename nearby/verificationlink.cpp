/*
 * Builds one fixed text for an account's identity, derives a safety code from its hash and
 * compares a person's input with both. The other two functions start from verificationLink, so a
 * change to its item order or encoding changes every safety code.
 */
#include "nearby/verificationlink.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

QString verificationLink(const QString& origin, const QString& uid, const QString& keyText)
{
    const auto key = QByteArray::fromBase64Encoding(keyText.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The strict option makes stray characters fail, where the default decoding would skip them.
    if (!key || key.decoded.size() != 32 || origin.isEmpty() || uid.isEmpty())
        return {};
    QUrl url("velmor://verify");
    QUrlQuery query;
    query.addQueryItem("v", "1");
    query.addQueryItem("origin", origin);
    query.addQueryItem("uid", uid);
    // The URL alphabet avoids plus and slash, which are awkward in a query. 32 bytes give 43
    // characters once the padding is dropped.
    query.addQueryItem("key", QString::fromLatin1(key.decoded.toBase64(QByteArray::Base64UrlEncoding
                                                                        | QByteArray::OmitTrailingEquals)));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

QString safetyCode(const QString& origin, const QString& uid, const QString& keyText)
{
    const QString link = verificationLink(origin, uid, keyText);
    if (link.isEmpty())
        return {};
    const QString digits =
        QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex()).toUpper();
    QStringList groups;
    // 32 hash bytes are 64 digits, which makes 16 groups of 4.
    for (qsizetype at = 0; at < digits.size(); at += 4)
        groups.append(digits.mid(at, 4));
    return groups.join(' ');
}

bool matchesVerification(const QString& input, const QString& origin, const QString& uid, const QString& keyText)
{
    const QString link = verificationLink(origin, uid, keyText);
    // Without this check, blank input would equal the empty link and count as a match.
    if (link.isEmpty())
        return false;
    const QString typed = input.trimmed();
    if (typed == link || typed == keyText)
        return true;
    // Brings the typed code to the bare form of the real one: "ab12-cd34 ..." becomes
    // "AB12CD34...". The whole code has to match, not just its start.
    QString code = typed.toUpper();
    code.remove(' ').remove('-');
    return code == safetyCode(origin, uid, keyText).remove(' ');
}
