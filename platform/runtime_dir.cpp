#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace platform {

namespace {

// Makes the folder when missing and checks it is ours and private.
bool EnsurePrivateFolder(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        SetLastErrorFromErrno(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        *error = path + ": " + std::strerror(errno);
        SetLastErrorFromErrno(errno);
        return false;
    }
    const char* refusal = !S_ISDIR(info.st_mode)          ? "not a directory"
                          : info.st_uid != ::geteuid()    ? "owned by another user"
                          : (info.st_mode & 077) != 0     ? "reachable by other users"
                                                          : nullptr;
    if (refusal) {
        *error = path + ": " + refusal;
        SetLastError(winerr::kAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

std::string RuntimeFolder(const std::string& name, std::string* error) {
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string base = runtime != nullptr && runtime[0] == '/' ? std::string(runtime)
                                                                     : "/tmp/velnor-" + std::to_string(::geteuid());
    if (!EnsurePrivateFolder(base, &reason)) return {};
    const std::string folder = base + "/" + name;
    if (!EnsurePrivateFolder(folder, &reason)) return {};
    return folder;
}

std::string RuntimeDirectory() { return RuntimeFolder("zelvik"); }

}  // namespace platform
