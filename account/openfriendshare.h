#pragma once

class ChatClient;
class QWidget;

// The signed-in account's friend link as a QR code and as text: generate a new
// one, copy it or send it to a nearby device. Returns when the dialog has closed.
void openFriendShare(ChatClient& client, QWidget* parent);
