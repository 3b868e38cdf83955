#pragma once
// The user's special folders and the program's own path (in place of SHGetFolderPathA and
// GetModuleFileNameA). Texts are in the system's 8-bit code page; empty when the query fails.
#include <string>

namespace velnor::common {

// ${XDG_CONFIG_HOME:-$HOME/.config}
std::string GetAppDataFolder();
// XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents
std::string GetPersonalFolder();
// The running executable (/proc/self/exe).
std::string GetModulePath();

}  // namespace velnor::common
