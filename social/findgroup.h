#pragma once

#include <QJsonObject>
#include <QString>

class ChatClient;
class QDialog;

// A copy of the group with this gid in the client's list, or an empty object.
QJsonObject findGroup(ChatClient& client, const QString& gid);

// From the next change on, rejects the dialog once its group has left the
// client's list or, with requireManager, once the user is no longer its owner
// or an admin.
void closeWhenGroupChanges(ChatClient& client, QDialog* dialog, const QString& gid, bool requireManager);
