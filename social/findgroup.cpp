/*
 * Looks up a group and a member's role in it, and closes dialogs whose group is gone.
 * closeWhenGroupChanges builds on the lookups: each change signal fetches the group afresh and, if
 * asked, the user's own role.
 */
#include "social/findgroup.h"

#include "conversations/grouplist.h"
#include "core/chatclient.h"

#include <QDialog>
#include <QJsonArray>

QJsonObject findGroup(ChatClient& client, const QString& gid)
{
    return client.groupEntry(gid);
}

QString lastMemberRole(const QJsonObject& group, const QString& uid)
{
    QString role;
    for (const QJsonValue& value : group.value("members").toArray()) {
        const QJsonObject member = value.toObject();
        if (member.value("uid").toString() == uid)
            role = member.value("role").toString();
    }
    return role;
}

QString firstMemberRole(const QJsonObject& group, const QString& uid)
{
    return firstWith(group.value("members").toArray(), "uid", uid).value("role").toString();
}

void closeWhenGroupChanges(ChatClient& client, QDialog* dialog, const QString& gid, bool requireManager)
{
    // The dialog is the context object, so the connection ends with it. gid is captured by copy
    // because the slot runs after the caller has returned.
    QObject::connect(&client, &ChatClient::changed, dialog, [&client, dialog, gid, requireManager] {
        const QJsonObject group = findGroup(client, gid);
        if (group.isEmpty()) {
            dialog->reject();
            return;
        }
        if (!requireManager)
            return;
        const QString role = firstMemberRole(group, client.userId());
        if (role != QLatin1String("owner") && role != QLatin1String("admin"))
            dialog->reject();
    });
}
