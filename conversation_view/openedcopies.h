#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

// Decrypted copies that leave the program's own memory (opened files, voice
// clips, dragged files) live in owner-only "opened-XXXXXX" directories of the
// cache location, so that a start after a crash can remove them.
std::shared_ptr<QTemporaryDir> newOpenedDirectory();
// Removes every "opened-" directory a previous run left behind.
void removeStaleOpenedDirectories();
// True when the file, by its content or by its name, is a program, a script,
// a launcher or an installer that the desktop would run rather than show.
bool isRunnableFile(const QString& path, const QString& name);
