#pragma once

#include <QString>

class ChatClient;
class QJsonObject;
class QMainWindow;

// Adds the "账号" menu to the main window and keeps its account button, the
// devices entry and the retired notice in step with the client.
void installAccountMenu(ChatClient& client, QMainWindow* window);
// For a window that gets its account button after the menu: binds the button
// as installAccountMenu does when it finds one.
void installAccountMark(ChatClient& client, QMainWindow* window);

// The name the account button shows: the trimmed nickname, else the user name.
QString accountMarkName(const QJsonObject& profile);

// A tool tip that shows text as written: Qt reads tool tips that look like
// markup as rich text, so such text is turned into an escaped paragraph.
QString plainToolTip(const QString& text);
