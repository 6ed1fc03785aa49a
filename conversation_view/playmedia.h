#pragma once

#include <QString>

#include <functional>

class QDialog;
class QWidget;

// Called once with each preview dialog right after it is created, so that the
// caller can tie the dialog to its own signals (close it when its message goes).
using DialogHook = std::function<void(QDialog*)>;

// Plays a local media file in a modal player and returns when it is closed.
void playMedia(QWidget* parent, const QString& path, DialogHook hook, bool video, bool voice);
void playVoiceClip(QWidget* parent, const QString& path, DialogHook hook);
void playAudio(QWidget* parent, const QString& path, DialogHook hook);
void playVideo(QWidget* parent, const QString& path, DialogHook hook);
