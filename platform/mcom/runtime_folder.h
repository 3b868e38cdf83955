#pragma once
// The user's runtime folder for the sockets and lock files of calls between processes:
// "velnor-mcom" below $XDG_RUNTIME_DIR, or below /tmp/velnor-<uid> when that is not set. Both
// folders are made with mode 0700 when missing; a folder that is not a real directory, is owned
// by another user or can be reached by others is refused, so no other user can reach or plant a
// socket there.
#include <string>

namespace mcom {

// The folder, or an empty text with the reason in *error.
std::string RuntimeFolder(std::string* error = nullptr);

// Longest path a Unix domain socket address can hold.
inline constexpr size_t kMaxSocketPath = 107;

}  // namespace mcom
