#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

class ChatClient;
class QWidget;

// Runs the modal profile dialog of identity: the editor of the own profile when identity
// is empty or the own uid, else a read-only view of whoever "profile_get" finds under it.
// groupId names the group the person was reached through; requestForm offers the friend
// request note and button for another user. A friend is offered no request: with openChat
// given, "发消息" closes the dialog and then hands their uid to openChat.
void openProfile(ChatClient& client, QWidget* parent, const QString& identity, const QString& groupId,
                 bool requestForm, const std::function<void(const QString& uid)>& openChat = {});

// The UID a profile shows and copies: its "publicUid", else its "uid".
QString publicUidOf(const QJsonObject& profile);
// Whether a loaded profile is the one asked for under identity, in any form the server
// takes: uid, public UID or user name, bare or with "uid:", "@" or "username:".
bool profileMatchesIdentity(const QString& identity, const QJsonObject& profile);
// The presence line of a profile: online or offline and the last time online, as far
// as the profile tells them, else "未公开".
QString profilePresence(const QJsonObject& profile);
