#pragma once
// Moving a file or a whole folder to the user's trash by the freedesktop trash rules: the entry
// goes into "files" of the trash of its own file system, and an "info" entry records where it
// came from and when, so that a desktop's trash can put it back.
#include <string>

namespace zelvikui {

// The home trash: $XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash.
std::string HomeTrashFolder();

// Moves the entry at path (a name of the operating system) to the trash; creates the trash folders
// when they are missing. False with a reason when nothing was moved; the entry then stays where it
// is. An entry on another file system than the home trash goes to that file system's own trash
// folder; it is never copied.
bool MoveToTrash(const std::string& path, std::string* error = nullptr);

// The path as a trash info file writes it: every byte outside the unreserved characters and "/"
// percent-encoded.
std::string EscapeTrashPath(const std::string& path);

}  // namespace zelvikui
