#include "platform/file_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace platform {

std::string LockFileNameOf(const std::string& osName) { return osName + ".lock"; }

int LockFileWithin(int fd, bool exclusive, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return EWOULDBLOCK;
        // A holder writes one small file: short pauses at first, then at most 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

int FileLock::Acquire(const std::string& osName, bool exclusive, bool create, std::chrono::milliseconds limit) {
    Release();
    // Non-blocking, so that a pipe under the name cannot hold the caller.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    int fd = ::open(osName.c_str(), flags, 0600);
    // A reader may lock a lock file it cannot write.
    if (fd < 0 && errno == EACCES && !exclusive)
        fd = ::open(osName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    if (const int err = LockFileWithin(fd, exclusive, limit)) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

}  // namespace platform
