#pragma once

#include <QJsonObject>

class QIODevice;

// {"durationMs": integer, "waveform": 32 integers 0..255}, or an empty object.
using VoiceSummary = QJsonObject;

// Summarises a canonical 44-byte-header WAV clip (PCM 8/16/32 bit or 32-bit float).
// The device must be open, readable and seekable; reading starts at position 0.
// Any unreadable or unsupported input gives an empty summary.
VoiceSummary analyzeVoiceClip(QIODevice *device);
