#pragma once
// The request flags shared by the COM methods and the steps, and the busy mark "zkStSem".
#include <atomic>
#include <string>

namespace velnor::zelvik {

extern std::atomic<bool> CancelRequested;
extern std::atomic<bool> PipelineMode;
extern std::atomic<bool> SingleFileMode;

// nameHeld false: the client's name holds a character the name cannot carry (shown as '?'); the
// single file is then missing whatever the folder holds.
void SetSingleFile(bool on, const std::string& name, bool nameHeld = true);
std::string GetSingleFileName();
bool SingleFileNameHeld();

// A busy mark of count one shared by every process of the user that uses the same name: an
// in-process token plus a non-blocking lock on a file in the runtime folder, so a process that
// dies never leaves it taken. A request takes it with IsGreen and releases it once, when its
// worker ends, with SetGreen.
class StepSemaphore {
public:
    explicit StepSemaphore(const std::string& name);
    virtual ~StepSemaphore();
    StepSemaphore(const StepSemaphore&) = delete;
    StepSemaphore& operator=(const StepSemaphore&) = delete;

    // Takes the mark when it is free; false when another request holds it.
    bool IsGreen();
    // Frees the mark; a release while it is free changes nothing.
    void SetGreen();

private:
    std::string name_;
    int lockFd_ = -1;
    std::atomic<bool> held_{false};
};

}  // namespace velnor::zelvik
