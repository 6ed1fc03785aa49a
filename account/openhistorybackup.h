#pragma once

class QWidget;

// Opens an encrypted history backup with its key and shows its rows read-only;
// needs no account. Returns when the viewer has closed.
void openHistoryBackup(QWidget* parent);
