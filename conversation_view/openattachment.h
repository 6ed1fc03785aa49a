#pragma once

#include <QJsonObject>

class ChatClient;
class QWidget;

namespace Media {

// Save as (saveAs true) or open the message's attachment by its kind.
void openAttachment(QWidget* parent, ChatClient& client, bool group, const QJsonObject& message, bool saveAs);

} // namespace Media
