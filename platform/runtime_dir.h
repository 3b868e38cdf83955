#pragma once
// The user's runtime folder for sockets and lock files: $XDG_RUNTIME_DIR/zelvik, or
// /tmp/zelvik-<uid> when that is unset. Created with mode 0700; a folder that is not the user's
// own, or that others can enter, is refused.
#include <string>

namespace platform {

// The folder's path, or "" (with the last error set) when it cannot be made safe.
std::string RuntimeDirectory();

}  // namespace platform
