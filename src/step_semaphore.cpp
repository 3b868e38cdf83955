/*
 * Holds the process-wide request flags and the single-file name, and implements the busy mark.
 * SetSingleFile changes the name, its held state and both mode flags under one mutex, and the
 * getters read under that same mutex. A StepSemaphore opens a lock file named after it in the
 * runtime folder. IsGreen claims the in-process token first, then tries a non-blocking exclusive
 * flock, and gives the token back when another process holds that lock.
 */
#include "step_semaphore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "log/log.h"
#include "platform/runtime_dir.h"

namespace velnor::zelvik {

std::atomic<bool> CancelRequested{false};
std::atomic<bool> PipelineMode{false};
std::atomic<bool> SingleFileMode{false};

namespace {
std::mutex singleFileMutex;
std::string singleFileName;
bool singleFileNameHeld = true;
}  // namespace

void SetSingleFile(bool on, const std::string& name, bool nameHeld) {
    std::lock_guard<std::mutex> lock(singleFileMutex);
    SingleFileMode = on;
    singleFileName = on ? name : std::string();
    // Turning the mode off resets this to true, whatever nameHeld says.
    singleFileNameHeld = !on || nameHeld;
    PipelineMode = on;
}

std::string GetSingleFileName() {
    std::lock_guard<std::mutex> lock(singleFileMutex);
    return singleFileName;
}

bool SingleFileNameHeld() {
    std::lock_guard<std::mutex> lock(singleFileMutex);
    return singleFileNameHeld;
}

StepSemaphore::StepSemaphore(const std::string& name) : name_(name) {
    std::string reason;
    const std::string folder = platform::RuntimeFolder("zelvik", &reason);
    if (!folder.empty()) {
        const std::string lockFile = folder + "/" + name + ".lock";
        // With O_NOFOLLOW a link at this path makes the open fail, so the mark then guards this
        // process only.
        lockFd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0) reason = lockFile + ": " + std::strerror(errno);
    }
    if (lockFd_ < 0)
        VLOG_WARN << "StepSemaphore::StepSemaphore: " << name
                  << " guards this process only, other processes are not kept out: " << reason;
    VLOG_DEBUG << "StepSemaphore::StepSemaphore: semaphore " << name << " created";
}

StepSemaphore::~StepSemaphore() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool StepSemaphore::IsGreen() {
    bool expected = false;
    // Only one caller in the process can turn false into true here, so at most one thread reaches
    // the flock.
    bool green = held_.compare_exchange_strong(expected, true);
    if (green && lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        held_ = false;  // another process runs a request
        green = false;
    }
    VLOG_DEBUG << "StepSemaphore::IsGreen: " << (green ? 1 : 0);
    return green;
}

void StepSemaphore::SetGreen() {
    VLOG_DEBUG << "StepSemaphore::SetGreen: ";
    // A release while the mark is free returns here, before any unlock.
    if (!held_) return;
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_UN);
    held_ = false;
}

}  // namespace velnor::zelvik
