#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

// Decrypted copies that leave the program's own memory (opened files, voice
// clips, dragged files) live in owner-only "opened-XXXXXX" directories of the
// cache location ("cache" in the profile directory when "VL_PROFILE_DIR" names
// one), so that a start after a crash can remove them. Each directory stays
// locked for as long as it is held.
std::shared_ptr<QTemporaryDir> newOpenedDirectory();
// The folder the opened directories are made in.
QString openedCopiesLocation();
// Removes every "opened-" directory that no running instance holds.
void removeStaleOpenedDirectories();
// True when the file, by its content or by its name, is a program, a script,
// a launcher or an installer that the desktop would run rather than show.
bool isRunnableFile(const QString& path, const QString& name);
