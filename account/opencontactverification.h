#pragma once

class ChatClient;
class QWidget;

// Lists the contacts' device keys to review and trusts one once the person
// supplies the same identity through a separate channel.
void openContactVerification(ChatClient* client, QWidget* parent);
