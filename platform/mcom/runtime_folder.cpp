#include "platform/mcom/runtime_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace mcom {

namespace {

// Makes the folder when missing and checks it is ours and private.
bool EnsurePrivateFolder(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = path + ": not a directory";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *error = path + ": owned by another user";
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        *error = path + ": reachable by other users";
        return false;
    }
    return true;
}

}  // namespace

std::string RuntimeFolder(std::string* error) {
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        base = runtime;
    } else {
        base = "/tmp/velnor-" + std::to_string(::geteuid());
    }
    if (!EnsurePrivateFolder(base, &reason)) return {};
    std::string folder = base + "/velnor-mcom";
    if (!EnsurePrivateFolder(folder, &reason)) return {};
    return folder;
}

}  // namespace mcom
