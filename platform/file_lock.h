#pragma once
// Stand-in for LockFileEx: a lock that writers of a file take on a lock file beside it, so that
// the file itself can be replaced by renaming a new one over it. Waits are bounded, so that a
// process that keeps the lock never stops another one for good.
#include <chrono>
#include <string>

namespace platform {

inline constexpr std::chrono::milliseconds kFileLockWaitLimit{10000};

// The lock file of a file: its name with ".lock" added.
std::string LockFileNameOf(const std::string& osName);

// 0 once fd holds the lock, else the errno (EWOULDBLOCK when the limit passed first).
int LockFileWithin(int fd, bool exclusive, std::chrono::milliseconds limit = kFileLockWaitLimit);

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Locks the lock file osName. With create a missing one is made (owner-only, never through a
    // link); without it a missing lock file is ENOENT. 0 or the errno of the failing call.
    int Acquire(const std::string& osName, bool exclusive, bool create,
                std::chrono::milliseconds limit = kFileLockWaitLimit);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
