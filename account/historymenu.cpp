/*
 * Adds the menu entries that save and open history backups, and turns the client's messages into
 * backup rows. Private and group messages pass through the same filter and end up in one row
 * shape, told apart by the group flag. Saving follows the sign-in state through the client's
 * changed signal, while opening is not tied to it.
 */
#include "account/historymenu.h"

#include "account/exporthistorybackup.h"
#include "account/openhistorybackup.h"
#include "core/chatclient.h"

#include <QAction>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace {

void appendRows(QJsonArray& rows, const QJsonArray& messages, bool group)
{
    for (const QJsonValue& value : messages) {
        const QJsonObject message = value.toObject();
        // Recalled messages and attachments without text are not part of the visible text.
        if (message.value("text").toString().isEmpty() || message.value("status") == QJsonValue("retracted"))
            continue;
        // A group row keeps the gid under "to", so a reader must look at "group" before taking
        // "to" as a person.
        rows.append(QJsonObject{{"from", message.value("from")},
                                {"to", message.value(group ? "gid" : "to")},
                                {"group", group},
                                {"text", message.value("text")}});
    }
}

} // namespace

QJsonArray collectBackupRows(ChatClient& client)
{
    QJsonArray rows;
    appendRows(rows, client.messages(), false);
    appendRows(rows, client.groupMessages(), true);
    return rows;
}

void installHistoryMenu(QMainWindow* window, ChatClient* client)
{
    QMenu* menu = window->menuBar()->addMenu(QObject::tr("聊天记录"));

    QAction* save = menu->addAction(QObject::tr("备份可见文字消息…"));
    save->setObjectName(QStringLiteral("exportHistory"));
    // Stays off until a changed signal arrives with a user id set, and goes off again once the id
    // is empty.
    save->setEnabled(false);
    QObject::connect(save, &QAction::triggered, window, [window, client] { exportHistoryBackup(window, client); });
    QObject::connect(client, &ChatClient::changed, save, [save, client] { save->setEnabled(!client->userId().isEmpty()); });

    QAction* open = menu->addAction(QObject::tr("从加密备份读取…"));
    open->setObjectName(QStringLiteral("openHistory"));
    QObject::connect(open, &QAction::triggered, window, [window] { openHistoryBackup(window); });
}
