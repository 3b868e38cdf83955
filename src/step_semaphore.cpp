#include "step_semaphore.h"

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
}  // namespace

void SetSingleFile(bool on, const std::string& name) {
    std::lock_guard<std::mutex> lock(singleFileMutex);
    SingleFileMode = on;
    singleFileName = on ? name : std::string();
    PipelineMode = on;
}

std::string GetSingleFileName() {
    std::lock_guard<std::mutex> lock(singleFileMutex);
    return singleFileName;
}

StepSemaphore::StepSemaphore(const std::string& name) : name_(name) {
    const std::string folder = platform::RuntimeDirectory();
    if (!folder.empty())
        lockFd_ = ::open((folder + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    VLOG_DEBUG << "StepSemaphore::StepSemaphore: semaphore " << name << " created";
}

StepSemaphore::~StepSemaphore() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool StepSemaphore::IsGreen() {
    bool expected = false;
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
    if (!held_) return;
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_UN);
    held_ = false;
}

}  // namespace velnor::zelvik
