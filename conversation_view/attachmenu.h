#pragma once

#include <QString>

#include <functional>

class ChatClient;
class QToolButton;
class QWidget;

// The composer's attach drop-down: image or video, file, voice, group files
// (groups only) and transfers. currentConversation gives the peer uid or the
// gid open at the moment an action runs, empty when none.
void installAttachMenu(QToolButton* button, ChatClient& client, bool group,
                       std::function<QString()> currentConversation);

// Checks and stages one local file; the staged blob id, or empty.
QString sendAttachmentFile(QWidget* parent, ChatClient& client, bool group, const QString& conversation,
                           const QString& path, bool mediaOnly);
// Dropped and pasted files: anything but a regular file the user may share
// here is ignored without a word.
QString sendDroppedFile(QWidget* parent, ChatClient& client, bool group, const QString& conversation,
                        const QString& path);
void pickAndSendFile(QWidget* parent, ChatClient& client, bool group, const QString& conversation, bool mediaOnly);
// Records a voice message and sends it to the conversation the recording began in.
void recordVoiceMessage(QWidget* parent, ChatClient& client, bool group,
                        const std::function<QString()>& currentConversation);

// An owner or admin of the group.
bool isGroupManager(ChatClient& client, const QString& gid);
bool canShareGroupFiles(ChatClient& client, const QString& gid);
