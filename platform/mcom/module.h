#pragma once
// Stand-in for the module lock count of a COM server: every live object and every server lock
// holds the module; a server ends when the count has stayed 0 for a while.
#include <cstdint>
#include <functional>

namespace mcom {

// Returns the new count.
int32_t LockModule();
int32_t UnlockModule();
int32_t ModuleLockCount();

// Called after every change with the new count (on the thread that changed it, outside any lock
// of the runtime). Pass an empty function to remove it.
void SetModuleLockObserver(std::function<void(int32_t count)> observer);

// Holds the module for its lifetime (a creation or a worker in progress counts as activity).
class ScopedModuleLock {
public:
    ScopedModuleLock() { LockModule(); }
    ~ScopedModuleLock() { UnlockModule(); }
    ScopedModuleLock(const ScopedModuleLock&) = delete;
    ScopedModuleLock& operator=(const ScopedModuleLock&) = delete;
};

}  // namespace mcom
