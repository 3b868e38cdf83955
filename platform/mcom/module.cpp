/*
 * Counts module locks in one atomic and tells an optional observer each new count. The observer is
 * a shared_ptr copied under g_observerMutex and called after that mutex is released. A concurrent
 * SetModuleLockObserver can therefore replace it without destroying one that is still running.
 */
#include "platform/mcom/module.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace mcom {

namespace {
std::atomic<int32_t> g_lockCount{0};
std::mutex g_observerMutex;
std::shared_ptr<const std::function<void(int32_t)>> g_observer;

void Notify(int32_t count) {
    std::shared_ptr<const std::function<void(int32_t)>> observer;
    {
        std::lock_guard lock(g_observerMutex);
        observer = g_observer;
    }
    if (observer) (*observer)(count);
}
}  // namespace

int32_t LockModule() {
    int32_t count = g_lockCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    Notify(count);
    return count;
}

int32_t UnlockModule() {
    int32_t count = g_lockCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    Notify(count);
    return count;
}

int32_t ModuleLockCount() { return g_lockCount.load(std::memory_order_acquire); }

void SetModuleLockObserver(std::function<void(int32_t count)> observer) {
    // An empty function is stored as null, which Notify skips.
    auto shared = observer ? std::make_shared<const std::function<void(int32_t)>>(std::move(observer)) : nullptr;
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(shared);
}

}  // namespace mcom
