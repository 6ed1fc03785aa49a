#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"

void ChatClient::refreshGroupFiles(const QString& gid)
{
    // One listing per group at a time; a refresh during it is dropped, not queued.
    if (uid.isEmpty() || gid.isEmpty() || groupFilesInFlight.contains(gid))
        return;
    groupFilesInFlight.insert(gid);
    listGroupFiles(gid, 0, QJsonArray());
}

void ChatClient::listGroupFiles(const QString& gid, qint64 after, QJsonArray files)
{
    const quint64 generation = sessionGeneration;
    call(
        QJsonObject{{"op", "blob_list"}, {"gid", gid}, {"after", after}},
        [this, gid, after, files, generation](const QJsonObject& reply) mutable {
            if (generation != sessionGeneration)
                return;
            for (const QJsonValue& entry : reply.value("files").toArray())
                files.append(entry);
            const qint64 next = reply.value("next").toInteger(0);
            // A cursor that does not grow would page forever: end with what was gathered.
            if (reply.value("more").toBool() && next > after) {
                listGroupFiles(gid, next, files);
                return;
            }
            groupFilesInFlight.remove(gid);
            groupFilesCache.insert(gid, files);
            emit transfersChanged();
        },
        [this, gid, generation](const QString&) {
            if (generation != sessionGeneration)
                return;
            // A list that could not be read whole is not shown at all.
            groupFilesInFlight.remove(gid);
            groupFilesCache.remove(gid);
            emit transfersChanged();
        });
}

QJsonArray ChatClient::groupFiles(const QString& gid) const
{
    QJsonArray rows;
    for (const QJsonValue& value : groupFilesCache.value(gid)) {
        const QJsonObject entry = value.toObject();
        QJsonObject message = findAttachmentMessage(true, entry.value("from").toString(), entry.value("id").toString());
        if (message.isEmpty())
            continue;
        const QJsonObject attachment = message.value("attachment").toObject();
        if (entry.value("blob") != attachment.value("blob"))
            continue;
        message.insert("attachment", publicAttachment(attachment));
        rows.append(message);
    }
    return rows;
}
