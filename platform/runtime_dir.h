#pragma once
// The user's runtime folders for sockets and lock files: <name> below $XDG_RUNTIME_DIR, or below
// /tmp/velnor-<uid> when that is not set. Folders are made with mode 0700 when missing; one that
// is not a real directory, is owned by another user or can be reached by others is refused, so no
// other user can reach or plant a file there.
#include <string>

namespace platform {

// The folder, or "" with the reason in *error (and the last error set).
std::string RuntimeFolder(const std::string& name, std::string* error = nullptr);
// The folder of the system's own lock files ("zelvik").
std::string RuntimeDirectory();

}  // namespace platform
