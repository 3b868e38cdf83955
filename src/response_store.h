#pragma once
// Where the trust center's responses are stored: a file name made from the response name, and a
// write under a name that is still free, checked to the end before anyone relies on it.
#include <string>

#include "common/path.h"

namespace velnor::zelvik {

// The file name for a response: the name's last component ('/' and '\' both separate) with its
// extension set to "xml" ("r.123" -> "r.xml", "abc" -> "abc.xml"). "" when no file name can be
// made from it: empty, "." or "..", a name ending in a separator, or one holding NUL.
std::string ResponseFileName(const std::string& responseName);

// Writes text as a new file in directory (LF as CR LF), creating the directory with its parents.
// The file is fileName or, when that exists, base.N.extension with N counted from 1, as work files
// are placed; an existing file is never overwritten. True only when the whole text was written,
// synced and closed; then *writtenName holds the name used. On failure no file is left behind, the
// thread's last error holds the cause and false is returned. Below workDir no name on the way to
// directory may be a link (File::CreateDirectoriesBelow).
bool StoreResponse(const common::Path& directory, const std::string& fileName, const std::string& text,
                   std::string* writtenName, const common::Path& workDir = common::Path());

namespace detail {
// Tests replace the write call to inject a failing disk; nullptr restores ::write.
using WriteCall = long (*)(int fd, const void* data, unsigned long size);
void SetResponseWriteCall(WriteCall call);
}  // namespace detail

}  // namespace velnor::zelvik
