/*
 * Windows-style file calls over POSIX. Names arrive as Windows-1252 bytes and reach the system as
 * UTF-8 through ToOsName, and each failure sets a Windows-style last error from errno.
 * DirectorySearch lists a folder, converting each entry name back and setting aside the names the
 * code page cannot hold.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/last_error.h"

namespace platform {

uint32_t GetFileAttributes(const std::string& name) {
    struct stat st {};
    if (name.empty()) {
        SetLastError(winerr::kFileNotFound);
        return kInvalidFileAttributes;
    }
    if (::stat(ToOsName(name).c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return kInvalidFileAttributes;
    }
    if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kFileAttributeDevice;
    uint32_t attributes = kFileAttributeNormal;
    // Read-only only when access reports EACCES; any other failure of access leaves the attribute
    // normal.
    if (::access(ToOsName(name).c_str(), W_OK) != 0 && errno == EACCES) attributes = kFileAttributeReadOnly;
    return attributes;
}

bool CreateDirectory(const std::string& name) {
    if (::mkdir(ToOsName(name).c_str(), kPrivateFolderMode) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool DeleteFile(const std::string& name) {
    if (::unlink(ToOsName(name).c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool MoveFile(const std::string& from, const std::string& to) {
    const std::string osFrom = ToOsName(from), osTo = ToOsName(to);
    if (::renameat2(AT_FDCWD, osFrom.c_str(), AT_FDCWD, osTo.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // File systems without RENAME_NOREPLACE: test, then rename.
    struct stat st {};
    // Without RENAME_NOREPLACE an existing target, even a dangling link, is reported as
    // kAlreadyExists before rename runs.
    if (::lstat(osTo.c_str(), &st) == 0) {
        SetLastError(winerr::kAlreadyExists);
        return false;
    }
    if (::rename(osFrom.c_str(), osTo.c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    if (::rename(ToOsName(from).c_str(), ToOsName(to).c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

DirectorySearch::DirectorySearch(const std::string& directory) {
    dir_ = ::opendir(ToOsName(directory).c_str());
    if (!dir_) SetLastErrorFromErrno(errno);
}

DirectorySearch::~DirectorySearch() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

bool DirectorySearch::Next(std::string& name) {
    if (!dir_) return false;
    for (;;) {
        // readdir returns null both at the end and on error; only the cleared errno tells them
        // apart.
        errno = 0;
        struct dirent* entry = ::readdir(static_cast<DIR*>(dir_));
        if (!entry) {
            if (errno != 0)
                SetLastErrorFromErrno(errno, IoDirection::Read);
            else
                SetLastError(winerr::kNoMoreItems);
            return false;
        }
        // A name the code page cannot hold is kept in refused_ and skipped, and the loop goes on;
        // TakeRefusedNames hands these over and clears the list.
        if (FromOsName(entry->d_name, name)) return true;
        refused_.emplace_back(entry->d_name);
    }
}

std::vector<std::string> DirectorySearch::TakeRefusedNames() {
    std::vector<std::string> names;
    names.swap(refused_);
    return names;
}

}  // namespace platform
