#pragma once

class ChatClient;
class QWidget;

// Reads a new device's pairing link and approves the device once the user
// has checked its safety code.
void confirmPairing(QWidget* parent, ChatClient* client);
