#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace platform {

std::string RuntimeDirectory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = xdg && *xdg ? std::string(xdg) + "/zelvik" : "/tmp/zelvik-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return "";
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return "";
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        SetLastError(winerr::kAccessDenied);
        return "";
    }
    return folder;
}

}  // namespace platform
