#pragma once

class ChatClient;
class QWidget;

// Runs the modal dialog in which the user pastes a group invitation link,
// looks at the group and applies to join it.
void openJoinGroup(ChatClient& client, QWidget* parent);
