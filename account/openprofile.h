#pragma once

#include <QString>

class ChatClient;
class QWidget;

// Runs the modal profile dialog of `uid` (the own account when it is empty or the own uid).
void openProfile(ChatClient& client, QWidget* parent, const QString& uid, const QString& sourceGroup,
                 bool allowRequest);
