#include "social/findgroup.h"

#include "core/chatclient.h"

#include <QDialog>
#include <QJsonArray>

QJsonObject findGroup(ChatClient& client, const QString& gid)
{
    return client.groupEntry(gid);
}

void closeWhenGroupChanges(ChatClient& client, QDialog* dialog, const QString& gid, bool requireManager)
{
    QObject::connect(&client, &ChatClient::changed, dialog, [&client, dialog, gid, requireManager] {
        const QJsonObject group = findGroup(client, gid);
        if (group.isEmpty()) {
            dialog->reject();
            return;
        }
        if (!requireManager)
            return;
        for (const QJsonValue& member : group.value("members").toArray()) {
            if (member.toObject().value("uid") != QJsonValue(client.userId()))
                continue;
            const QString role = member.toObject().value("role").toString();
            if (role == QLatin1String("owner") || role == QLatin1String("admin"))
                return;
            break;
        }
        dialog->reject();
    });
}
