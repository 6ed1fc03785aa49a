#pragma once

#include <QJsonObject>
#include <QPixmap>
#include <QString>

class ChatClient;
class QWidget;

// Runs the modal find-friend dialog. A non-empty query is looked up as soon as the
// dialog shows; source and sourceGroup say where that query came from and hold only
// for it; note is the introduction offered at first.
void openFriendFinder(ChatClient& client, QWidget* parent, const QString& query, const QString& source,
                      const QString& sourceGroup, const QString& note);

// Keeps a friend-centre dialog on the screen, and gives it the size of a narrow main window.
void sizeFriendDialog(QWidget* dialog, QWidget* parent);
// The bold, larger font of a friend-centre heading.
void applyHeadingFont(QWidget* label);
// The name a friend-centre dialog shows for an account: its nickname, else its user name.
QString friendDisplayName(const QJsonObject& contact);
// The account's round avatar, or its coloured initial until the picture is cached.
QPixmap peerAvatar(ChatClient& client, const QJsonObject& contact);
