/*
 * Brings files and folders to disk with POSIX calls under one set of rules. New files are opened
 * with O_EXCL and O_NOFOLLOW, then filled by WriteAll, synced and closed by FinishFile before any
 * rename gives them their final name. Creations and renames that publish a name are followed by
 * SyncDirectory on the folder holding it, or collected by DirectorySyncBatch and synced once at
 * the end of a series. ReplaceFileAtomically renames a temporary beside the target over it. A test
 * observer, guarded by a mutex, sees every folder sync.
 */
#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace platform {

namespace {
FileIoResult Failed(FileIoStage stage, int err) { return FileIoResult{err, stage}; }

// write may store fewer bytes than asked, so this loops. EINTR retries, a zero return becomes
// ENOSPC so the loop cannot spin, and a null write means write(2).
int WriteAll(int fd, const std::string& bytes, WriteCall write) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write ? write(fd, bytes.data() + done, bytes.size() - done)
                                : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A new file of our own: exclusive, owner-only, never through a link.
int CreateExclusive(const std::string& osName) {
    return ::open(osName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
}

// Writes, syncs and closes fd (closed exactly once, also when close itself fails).
int FinishFile(int fd, const std::string& bytes, WriteCall write) {
    // fsync runs only after a complete write, and the first error wins; close runs even after a
    // failure so the descriptor is not kept.
    int err = WriteAll(fd, bytes, write);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// The file a chain of links ends at (the name itself when it is no link). Names the last link
// points to even when that does not exist yet; "" with errno ELOOP for a chain too long.
std::string EndOfLinks(const std::string& osName) {
    std::string name = osName;
    // At most 40 hops. A relative target is joined to the link's folder: link /a/b pointing to c/d
    // gives /a/c/d. An lstat failure returns the current name, so a dangling last link names its
    // missing target.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(name.c_str(), target, sizeof target - 1);
        if (length <= 0) return name;
        target[length] = '\0';
        const std::string folder = FolderOf(name);
        name = target[0] == '/' || folder.empty() ? std::string(target) : folder + "/" + target;
    }
    errno = ELOOP;
    return "";
}

std::string TemporaryBeside(const std::string& osName) {
    static std::atomic<unsigned> counter{0};
    // Process id plus a process-wide atomic counter keep concurrent temporaries apart; O_EXCL at
    // the open still refuses any clash.
    return osName + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}
}  // namespace

std::string FolderOf(const std::string& osName) {
    const size_t slash = osName.find_last_of('/');
    if (slash == std::string::npos) return "";
    // The root stays "/", so "/x" gives "/" rather than "".
    return slash == 0 ? std::string("/") : osName.substr(0, slash);
}

FileIoResult ReadWholeFile(const std::string& osName, std::string* bytes) {
    bytes->clear();
    const int fd = ::open(osName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(FileIoStage::Open, errno);
    struct stat st {};
    // The type is checked on the open descriptor, so the file read is the one checked.
    const int typeErr = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (typeErr != 0) {
        ::close(fd);
        return Failed(FileIoStage::Open, typeErr);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Failed(FileIoStage::Read, err);
        }
        if (n == 0) break;
        bytes->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

FileIoResult ReplaceFileAtomically(const std::string& osName, const std::string& bytes, mode_t newMode,
                                   bool keepExistingMode, LinkedTarget linked) {
    // With WriteTarget the rename lands on the file the link chain ends at and the link stays;
    // otherwise the link itself is renamed over.
    const std::string target = linked == LinkedTarget::WriteTarget ? EndOfLinks(osName) : osName;
    if (target.empty()) return Failed(FileIoStage::Open, errno);
    const std::string temp = TemporaryBeside(target);
    // At most 0600 while the bytes go in, so no one else can open it meanwhile; fchmod sets the
    // final bits next.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newMode & 0600);
    if (fd < 0) return Failed(FileIoStage::Open, errno);
    // The exact bits asked for (or kept), whatever the umask.
    struct stat old {};
    // An existing mode is kept only for a regular file; a link at the target or a missing file
    // takes newMode.
    const bool keep = keepExistingMode && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    (void)::fchmod(fd, keep ? (old.st_mode & 07777) : newMode);
    const int err = FinishFile(fd, bytes, nullptr);
    if (err != 0) {
        ::unlink(temp.c_str());
        return Failed(FileIoStage::Write, err);
    }
    // rename swaps the target atomically; on failure the temporary is removed so none is left
    // behind.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int renameErr = errno;
        ::unlink(temp.c_str());
        return Failed(FileIoStage::Replace, renameErr);
    }
    // Makes the rename durable; a failed folder sync is not reported.
    SyncDirectory(FolderOf(target));
    return {};
}

FileIoResult WriteNewFile(const std::string& osName, const std::string& bytes, WriteCall write) {
    const int fd = CreateExclusive(osName);
    if (fd < 0) return Failed(FileIoStage::Open, errno);
    const int err = FinishFile(fd, bytes, write);
    if (err == 0) return {};
    ::unlink(osName.c_str());
    return Failed(FileIoStage::Write, err);
}

int PublishNewFile(const std::string& osFrom, const std::string& osTo) {
    const int err = RenameNoReplace(osFrom, osTo);
    if (err == 0) SyncDirectory(FolderOf(osTo));
    return err;
}

int OpenAppendFile(const std::string& osName) {
    // Two attempts: if the file appears between the failed open and the exclusive create, the next
    // pass opens it as it is; a second such race ends with EEXIST.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking, so that a pipe under the name cannot hold the caller.
        int fd = ::open(osName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        bool createdHere = false;
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(osName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFileMode);
            if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: open it as it is
            createdHere = fd >= 0;
        }
        if (fd < 0) return -1;
        struct stat st {};
        const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
        if (err != 0) {
            ::close(fd);
            errno = err;
            return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        // O_NONBLOCK served only the open; it is cleared so later appends block as usual.
        if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (createdHere) SyncDirectory(FolderOf(osName));
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int AppendDurably(int fd, const std::string& bytes, WriteCall write) {
    const int err = WriteAll(fd, bytes, write);
    if (err != 0) return err;
    // fdatasync syncs the data and what is needed to read it back.
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int CreatePrivateFolder(const std::string& osName, bool* created) {
    if (created) *created = false;
    std::string name = osName;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (::mkdir(name.c_str(), kPrivateFolderMode) == 0) {
        if (created) *created = true;
        SyncDirectory(FolderOf(name));
        return 0;
    }
    if (errno != EEXIST) return errno;
    // mkdir never follows a link at the name; what is there now must be a folder itself.
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool IsSymbolicLink(const std::string& osName) {
    struct stat st {};
    return ::lstat(osName.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int RenameNoReplace(const std::string& osFrom, const std::string& osTo) {
    if (::renameat2(AT_FDCWD, osFrom.c_str(), AT_FDCWD, osTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Without RENAME_NOREPLACE, link refuses an existing target just as the rename would. If the
    // old name cannot be removed, the new link goes again so the file keeps one name.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(osFrom.c_str(), osTo.c_str()) != 0) return errno;
    if (::unlink(osFrom.c_str()) != 0) {
        const int err = errno;
        ::unlink(osTo.c_str());
        return err;
    }
    return 0;
}

namespace {
std::mutex syncObserverMutex;
std::function<void(const std::string&)> syncObserver;
}  // namespace

void SetDirectorySyncObserverForTesting(std::function<void(const std::string& osDirectory)> observer) {
    std::lock_guard<std::mutex> lock(syncObserverMutex);
    syncObserver = std::move(observer);
}

void SyncDirectory(const std::string& osDirectory) {
    {
        std::lock_guard<std::mutex> lock(syncObserverMutex);
        // The observer runs under the mutex and before the sync, also when the folder then cannot
        // be opened.
        if (syncObserver) syncObserver(osDirectory);
    }
    const int fd = ::open(osDirectory.empty() ? "." : osDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

DirectorySyncBatch::~DirectorySyncBatch() {
    try {
        SyncAll();
    } catch (...) {
        // Nothing leaves a destructor; the folders were synced as far as possible.
    }
}

void DirectorySyncBatch::Add(const std::string& osDirectory) {
    // Each folder is kept once, so a series of renames in one folder costs one sync.
    if (std::find(pending_.begin(), pending_.end(), osDirectory) == pending_.end()) pending_.push_back(osDirectory);
}

void DirectorySyncBatch::SyncAll() {
    std::vector<std::string> folders;
    // The swap empties pending_ first: folders added during the syncs wait for the next call, and
    // none stays pending if a sync throws.
    folders.swap(pending_);
    for (const std::string& folder : folders) SyncDirectory(folder);
}

}  // namespace platform
