// Avatar exchange of the local chat server: it routes wants to devices able to
// answer and holds the sealed answers for the asking device. It never sees an image.
#include "localchatserver.h"

#include <QJsonArray>

void LocalChatServer::addAvatarOperations()
{
    // Handlers are given the account but not the device, so the session is looked up by token. The
    // lambda is captured by value below because this local is gone when the handlers run.
    const auto deviceOfRequest = [this](const QJsonObject& r) {
        return sessions.value(r.value("token").toString()).deviceKey;
    };
    setHandler("avatar_want", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        return avatarWant(r, uid, deviceOfRequest(r));
    });
    setHandler("avatar_push", [this, deviceOfRequest](const QJsonObject& r, const QString& uid) {
        return avatarPush(r, uid, deviceOfRequest(r));
    });
    setHandler("avatar_poll", [this, deviceOfRequest](const QJsonObject& r, const QString&) {
        const QString device = deviceOfRequest(r);
        QJsonArray requests;
        // take() removes the device's queue as it reads it, so each want and each box is handed
        // out once and is not repeated if the reply gets lost.
        for (const QJsonObject& want : avatarWants.take(device))
            requests.append(want);
        QJsonArray avatars;
        for (const QJsonObject& box : avatarBoxes.take(device))
            avatars.append(box);
        return QJsonObject{{"ok", true}, {"avatars", avatars}, {"requests", requests}};
    });
}

QJsonObject LocalChatServer::avatarWant(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    const QString kind = request.value("kind").toString();
    const QString scope = request.value("scope").toString();
    const QString hash = request.value("hash").toString();
    if (hash.size() != 64 || (kind != QLatin1String("user") && kind != QLatin1String("group")))
        return failure("invalid_input");
    // The accounts that may hold the picture are gathered first; the loop at the end turns them
    // into devices.
    QStringList answering;
    if (kind == QLatin1String("user")) {
        const Account* subject = account(scope);
        if (!subject)
            return failure("not_found");
        // Only the account itself, its friends and members of a group it shares may ask.
        bool allowed = scope == uid || subject->friends.contains(uid);
        const Group* shared = group(request.value("gid").toString());
        if (!allowed && shared) {
            int both = 0;
            // Counts the caller and the subject among the members: for caller 5 and subject 7,
            // members 5, 7 and 9 give 2. The two uids differ here, because a request for one's own
            // picture was allowed above.
            for (const GroupMember& member : shared->members)
                both += member.uid == uid || member.uid == scope;
            allowed = both == 2;
        }
        if (!allowed)
            return failure("forbidden");
        answering.append(scope);
    } else {
        const Group* subject = group(scope);
        if (!subject)
            return failure("not_found");
        bool member = false;
        for (const GroupMember& entry : subject->members) {
            // The loop runs to the end even after a match, since administrators who can answer may
            // be listed after the caller.
            member = member || entry.uid == uid;
            if (entry.role == QLatin1String("owner") || entry.role == QLatin1String("admin"))
                answering.append(entry.uid);
        }
        if (!member)
            return failure("forbidden");
    }
    const QJsonObject want{{"scope", scope}, {"kind", kind}, {"hash", hash}, {"to", uid}, {"targetKey", deviceKey}};
    for (const QString& owner : answering) {
        for (const QString& device : activeKeys(owner)) {
            // The asking device is skipped, but other devices of the same account are asked for
            // its own picture. A want equal in all five fields is not queued twice; a different
            // hash makes a new one.
            if (device != deviceKey && !avatarWants.value(device).contains(want))
                avatarWants[device].append(want);
        }
    }
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::avatarPush(const QJsonObject& request, const QString& uid, const QString& deviceKey)
{
    const QString to = request.value("to").toString();
    const QString target = request.value("targetKey").toString();
    // The box is passed on unread. The target has to be an active device of the recipient, so
    // answers are not stored under arbitrary keys.
    if (!activeKeys(to).contains(target) || !request.value("box").isString())
        return failure("invalid_input");
    // Sender and sending device come from the session, not from the request, so an answer cannot
    // carry another account's name.
    avatarBoxes[target].append(QJsonObject{{"scope", request.value("scope")},
                                           {"kind", request.value("kind")},
                                           {"hash", request.value("hash")},
                                           {"from", uid},
                                           {"fromKey", deviceKey},
                                           {"box", request.value("box")}});
    return QJsonObject{{"ok", true}};
}
