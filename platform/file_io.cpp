#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace platform {

namespace {
FileIoResult Failed(FileIoStage stage, int err) { return FileIoResult{err, stage}; }

int WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
}  // namespace

FileIoResult ReadWholeFile(const std::string& osName, std::string* bytes) {
    bytes->clear();
    const int fd = ::open(osName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failed(FileIoStage::Open, errno);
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
                                   bool keepExistingMode) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = osName + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode);
    if (fd < 0) return Failed(FileIoStage::Open, errno);
    struct stat old {};
    if (keepExistingMode && ::stat(osName.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
    int err = WriteAll(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Closed exactly once, also when close itself fails.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return Failed(FileIoStage::Write, err);
    }
    if (::rename(temp.c_str(), osName.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        return Failed(FileIoStage::Replace, err);
    }
    return {};
}

int RenameNoReplace(const std::string& osFrom, const std::string& osTo) {
    if (::renameat2(AT_FDCWD, osFrom.c_str(), AT_FDCWD, osTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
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
    if (std::find(pending_.begin(), pending_.end(), osDirectory) == pending_.end()) pending_.push_back(osDirectory);
}

void DirectorySyncBatch::SyncAll() {
    std::vector<std::string> folders;
    folders.swap(pending_);
    for (const std::string& folder : folders) SyncDirectory(folder);
}

}  // namespace platform
