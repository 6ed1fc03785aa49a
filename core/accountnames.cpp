/*
 * Chooses the uid to display for an account by searching the store's own record, contact lists and
 * groups in turn. If nothing is found, the uid passed in is returned.
 */
#include "core/accountnames.h"

#include <QJsonArray>

namespace {

// The first non-empty "publicUid" of an entry of the list with this uid.
QString publicUidIn(const QJsonArray& entries, const QString& uid)
{
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString shown = entry.value("publicUid").toString();
        // An entry for this uid without a "publicUid" does not end the search, as a later one may
        // have it.
        if (!shown.isEmpty() && entry.value("uid").toString() == uid)
            return shown;
    }
    return {};
}

} // namespace

QString shownUid(const QJsonObject& store, const QString& ownUid, const QString& uid)
{
    if (uid.isEmpty())
        return uid;
    if (uid == ownUid) {
        const QString own = store.value("publicUid").toString();
        return own.isEmpty() ? uid : own;
    }
    // The order decides when lists disagree: a value under "friends" wins over one under
    // "blocked", and group members come last.
    for (const char* list : {"friends", "requests", "blocked", "strangerInbox"}) {
        const QString shown = publicUidIn(store.value(QLatin1String(list)).toArray(), uid);
        if (!shown.isEmpty())
            return shown;
    }
    for (const QJsonValue& group : store.value("groups").toArray()) {
        const QString shown = publicUidIn(group.toObject().value("members").toArray(), uid);
        if (!shown.isEmpty())
            return shown;
    }
    return uid;
}

QString shownUid(const QJsonObject& store, const QString& ownUid, const QJsonObject& entry)
{
    // The entry's own value wins over the store; with neither "publicUid" nor "uid" the result is
    // empty.
    const QString own = entry.value("publicUid").toString();
    return own.isEmpty() ? shownUid(store, ownUid, entry.value("uid").toString()) : own;
}
