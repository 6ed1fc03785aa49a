#pragma once

class ChatClient;
class QWidget;

// The modal search over the messages kept on this device; with favoritesOnly
// it opens as the favourites list.
void openHistorySearch(QWidget* parent, ChatClient& client, bool favoritesOnly);
