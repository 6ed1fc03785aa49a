#pragma once

#include <QJsonObject>
#include <QString>

class ChatClient;
class QDialog;

// A copy of the group with this gid in the client's list, or an empty object.
QJsonObject findGroup(ChatClient& client, const QString& gid);

// The "role" of the group's member entry with this uid, or an empty text. The client
// refuses a member list that names someone twice; should one reach a window all the same,
// the group window goes by the later entry and the closing rule of group dialogs by the first.
QString lastMemberRole(const QJsonObject& group, const QString& uid);
QString firstMemberRole(const QJsonObject& group, const QString& uid);

// From the next change on, rejects the dialog once its group has left the
// client's list or, with requireManager, once the user is no longer its owner
// or an admin.
void closeWhenGroupChanges(ChatClient& client, QDialog* dialog, const QString& gid, bool requireManager);
