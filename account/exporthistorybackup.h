#pragma once

class ChatClient;
class QWidget;

// Saves the visible text messages of the signed-in account into an encrypted
// history backup under a fresh key shown once; returns when the flow is over.
void exportHistoryBackup(QWidget* parent, ChatClient* client);
