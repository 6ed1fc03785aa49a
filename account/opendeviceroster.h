#pragma once

class ChatClient;
class QWidget;

// The account's devices: approve a waiting one, revoke another, or go to the
// sign-in requests.
void openDeviceRoster(ChatClient* client, QWidget* parent);
