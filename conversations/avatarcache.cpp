/*
 * Checks avatar images and caches them in the account data under "localAvatars". An entry holds
 * the PNG as Base64 with its SHA-256 hash, and localAvatar returns the image only if that hash is
 * the one asked for, so an outdated picture counts as missing. takeAvatarField replaces the image
 * in a set of fields by its hash and hands the bytes back separately.
 */
#include "conversations/avatarcache.h"

#include "core/chatclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QtEndian>

namespace {

// The PNG signature, then the length (13) and type of the IHDR chunk that must come first.
const QByteArray& pngHeader()
{
    static const QByteArray header = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    return header;
}

QByteArray decodeStrict(const QString& text)
{
    // One invalid character makes the whole result empty instead of a partly decoded image.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

QString avatarHashOf(const QByteArray& png)
{
    return QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex());
}

bool isValidAvatarPng(const QByteArray& png)
{
    // 33 bytes: the signature and one whole IHDR chunk.
    if (png.size() < 33 || png.size() > maxAvatarBytes || !png.startsWith(pngHeader()))
        return false;
    // The width follows 8 bytes of signature, 4 of length and 4 of chunk type, hence offset 16;
    // the height is the next 4 bytes.
    const quint32 width = qFromBigEndian<quint32>(png.constData() + 16);
    const quint32 height = qFromBigEndian<quint32>(png.constData() + 20);
    return width >= 1 && width <= maxAvatarSide && height >= 1 && height <= maxAvatarSide;
}

QString avatarKey(bool group, const QString& id)
{
    // The prefix keeps a group and a user with the same id apart: "g:7" and "u:7".
    return (group ? QStringLiteral("g:") : QStringLiteral("u:")) + id;
}

bool takeAvatarField(ChatClient& client, QJsonObject& fields, QByteArray& image)
{
    if (!fields.contains("avatar"))
        return true;
    const QString text = fields.take("avatar").toString();
    image = decodeStrict(text);
    // An empty text is valid and yields an empty image and an empty hash.
    if (!text.isEmpty() && !isValidAvatarPng(image)) {
        image.clear();
        client.fail(QCoreApplication::translate("ChatClient", "头像文件无效。"));
        return false;
    }
    fields.insert("avatarHash", image.isEmpty() ? QString() : avatarHashOf(image));
    return true;
}

QByteArray ChatClient::localAvatar(bool group, const QString& id, const QString& hash) const
{
    // A SHA-256 hash has 64 hex digits, so an empty hash ends here.
    if (hash.size() != 64)
        return {};
    const QJsonObject entry = accountData.value("localAvatars").toObject().value(avatarKey(group, id)).toObject();
    if (entry.value("hash").toString() != hash)
        return {};
    return decodeStrict(entry.value("png").toString());
}

bool ChatClient::storeLocalAvatar(bool group, const QString& id, const QByteArray& image)
{
    const QJsonObject before = accountData.value("localAvatars").toObject();
    QJsonObject cache = before;
    if (image.isEmpty())
        cache.remove(avatarKey(group, id));
    else
        cache.insert(avatarKey(group, id), QJsonObject{{"hash", avatarHashOf(image)},
                                                      {"png", QString::fromLatin1(image.toBase64())}});
    // An unchanged cache counts as success without saving the account data again.
    if (cache == before)
        return true;
    QJsonObject next = accountData;
    next.insert("localAvatars", cache);
    return saveStore(next);
}
