/*
 * Finds or makes a per-user private folder for sockets and lock files. The base is
 * $XDG_RUNTIME_DIR when it holds an absolute path, else /tmp/velnor-<euid>, and the named folder
 * lives below it. Both folders pass the same check before use: create with mode 0700, then lstat
 * and refuse anything that is not a directory, not owned by the effective user, or open to group
 * or others. A refusal leaves a readable reason in the caller's string and sets the last error.
 */
#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"

namespace platform {

namespace {

// "name, uid N", or "uid N" for a user the system does not name.
std::string UserName(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    // If getpwuid_r fails or finds no entry (found stays null), text stays as "uid N".
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        text = std::string(found->pw_name) + ", " + text;
    return text;
}

// Makes the folder when missing and checks it is ours and private.
bool EnsurePrivateFolder(const std::string& path, std::string* error) {
    // EEXIST is accepted because an existing folder is judged by the lstat checks below, as a new
    // one is.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        SetLastErrorFromErrno(errno);
        return false;
    }
    struct stat info {};
    // lstat does not follow links, so a symlink here reports as not a directory and is refused.
    if (::lstat(path.c_str(), &info) != 0) {
        *error = path + ": " + std::strerror(errno);
        SetLastErrorFromErrno(errno);
        return false;
    }
    // The checks run in order, and the first failing one gives the reason. For example, our own
    // directory with mode 0755 gives "reachable by other users". An empty refusal means the folder
    // passed.
    const std::string refusal = !S_ISDIR(info.st_mode)       ? std::string("not a directory")
                                : info.st_uid != ::geteuid() ? "owned by another user (" + UserName(info.st_uid) +
                                                                   "), not by this one (" + UserName(::geteuid()) + ")"
                                : (info.st_mode & 077) != 0  ? std::string("reachable by other users")
                                                             : std::string();
    if (!refusal.empty()) {
        *error = path + ": " + refusal;
        SetLastError(winerr::kAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

std::string RuntimeFolder(const std::string& name, std::string* error) {
    std::string ignored;
    // With error null the reason goes to a local string, so the checks can always write one.
    std::string& reason = error ? *error : ignored;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value such as "run" is ignored; with euid 1000 the base becomes /tmp/velnor-1000.
    const std::string base = runtime != nullptr && runtime[0] == '/' ? std::string(runtime)
                                                                     : "/tmp/velnor-" + std::to_string(::geteuid());
    if (!EnsurePrivateFolder(base, &reason)) return {};
    const std::string folder = base + "/" + name;
    if (!EnsurePrivateFolder(folder, &reason)) return {};
    return folder;
}

std::string RuntimeDirectory() { return RuntimeFolder("zelvik"); }

}  // namespace platform
