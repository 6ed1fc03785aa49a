// Withdrawn messages: "withdraw" marks every stored copy and adds an event to the
// recall stream of every account that held one; "recalls" pages that stream. A message
// can be taken back for two minutes after the server accepted it.
#include "localchatserver.h"

#include <QJsonArray>

#include <algorithm>

namespace {

constexpr qint64 recallSeconds = 120;

} // namespace

void LocalChatServer::addRecallOperations()
{
    setHandler("withdraw", [this](const QJsonObject& r, const QString& uid) { return withdraw(r, uid); });
    setHandler("recalls", [this](const QJsonObject& r, const QString& uid) { return recalls(r, uid); });
}

QJsonObject LocalChatServer::withdraw(const QJsonObject& request, const QString& uid)
{
    const QString kind = request.value("kind").toString();
    const QString id = request.value("id").toString();
    if ((kind != QLatin1String("private") && kind != QLatin1String("group")) || id.isEmpty())
        return failure("invalid_input");
    const bool group = kind == QLatin1String("group");
    const auto isTheMessage = [&](const QJsonObject& stored) {
        return stored.value("from").toString() == uid && stored.value("id").toString() == id;
    };
    // Only the author of an accepted message may take it back, and only while it is fresh.
    const Account& author = accounts[uid];
    const QList<QJsonObject>& own = group ? author.groupLog : author.mailbox;
    const auto sent = std::find_if(own.begin(), own.end(), isTheMessage);
    if (sent == own.end())
        return failure("not_found");
    if (now() - sent->value("created").toInteger() > recallSeconds)
        return failure("forbidden");

    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        Account& holder = it.value();
        QList<QJsonObject>& copies = group ? holder.groupLog : holder.mailbox;
        bool held = false;
        bool already = false;
        for (QJsonObject& stored : copies) {
            if (!isTheMessage(stored))
                continue;
            held = true;
            already = already || stored.value("withdrawn").toBool();
            stored.insert("withdrawn", true);
        }
        if (!held || already)
            continue;
        holder.recallStream.append(QJsonObject{
            {"seq", holder.recallStream.size() + 1}, {"kind", kind}, {"from", uid}, {"id", id}});
        redactArchived(holder.uid, uid, id);
    }
    return QJsonObject{{"ok", true}};
}

QJsonObject LocalChatServer::recalls(const QJsonObject& request, const QString& uid) const
{
    const qint64 after = request.value("after").toInteger(0);
    QJsonArray events;
    bool more = false;
    for (const QJsonObject& event : account(uid)->recallStream) {
        if (event.value("seq").toInteger() <= after)
            continue;
        if (events.size() == recallPageSize) {
            more = true;
            break;
        }
        events.append(event);
    }
    return QJsonObject{{"ok", true}, {"events", events}, {"more", more}};
}
