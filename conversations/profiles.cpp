/*
 * Loads and updates profiles, filling in avatar images from this device before handing the result
 * on through profileLoaded. A fetched profile whose image is missing locally goes out with an
 * empty avatar while the image is requested. An update stores a new image only after the server
 * accepted the change, then refreshes.
 */
#include "conversations/avatarcache.h"
#include "conversations/avatars.h"
#include "core/chatclient.h"

void ChatClient::fetchProfile(QString identity)
{
    if (uid.isEmpty())
        return;
    // An empty identity asks for the account's own profile, in the form "uid:" plus the uid.
    call({{"op", "profile_get"}, {"identity", identity.isEmpty() ? "uid:" + uid : identity}},
         [this](QJsonObject profile) {
             const QString owner = profile.value("uid").toString();
             const QString hash = profile.value("avatarHash").toString();
             // Only the hash the contacts vouch for is shown or asked for.
             const bool expected = hash == expectedAvatarHash(*this, false, owner);
             const QString image = expected ? QString::fromLatin1(localAvatar(false, owner, hash).toBase64()) : QString();
             profile.insert("avatar", image);
             // A hash that differs from the expected one leaves the avatar empty and requests
             // nothing.
             if (image.isEmpty() && expected)
                 requestAvatar(false, owner, hash);
             emit profileLoaded(profile);
         });
}

// The image stays on this device; the server gets its hash only.
void ChatClient::updateProfile(QJsonObject fields)
{
    if (uid.isEmpty())
        return;
    // Noted before takeAvatarField works on the fields, because the reply handler must know
    // whether this update included an image.
    const bool hasAvatar = fields.contains("avatar");
    QByteArray image;
    if (!takeAvatarField(*this, fields, image))
        return;
    call({{"op", "profile_set"}, {"fields", fields}}, [this, hasAvatar, image](QJsonObject profile) {
        if (hasAvatar && !storeLocalAvatar(false, uid, image))
            return;
        profile.insert("avatar",
                       QString::fromLatin1(localAvatar(false, uid, profile.value("avatarHash").toString()).toBase64()));
        emit profileLoaded(profile);
        refresh();
    });
}
