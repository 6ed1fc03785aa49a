#pragma once

#include <QString>

class ChatClient;
class QWidget;

// Lists the contacts' device keys to review and trusts one once the person
// supplies the same identity through a separate channel. With a contact's uid
// the first of that contact's devices is chosen.
void openContactVerification(ChatClient* client, QWidget* parent, const QString& contactUid = QString());
