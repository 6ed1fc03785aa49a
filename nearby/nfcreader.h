#pragma once

#include <QString>

class QObject;

// The program's one NFC reader, lent to one owner at a time. Mode 0 reads the first
// product link of a tag or phone; no other mode is provided here. False only for a
// null owner or while another owner holds the reader.
bool startNfc(QObject* owner, int mode, const QString& link);
// Empty while nothing happened; a "velmor://" link, "invalid" or "unavailable" afterwards.
// Empty for anyone but the owner.
QString nfcResult(const QObject* owner);
// Releases the reader when owner holds it.
void stopNfc(const QObject* owner);
// 1 when the platform's reader is enabled and reads NDEF, else 0.
int nfcSupport();
