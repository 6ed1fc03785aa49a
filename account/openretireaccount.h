#pragma once

class ChatClient;
class QMainWindow;

// Deletes the signed-in account for good after the UID and password are typed
// and a final warning is confirmed; returns when both dialogs have closed.
void openRetireAccount(ChatClient& client, QMainWindow* window);
