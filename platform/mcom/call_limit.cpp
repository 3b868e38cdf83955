/*
 * Keeps a per-thread stack of call limits. Each ScopedCallLimit links to the limit it shadows and
 * restores that limit when it is destroyed, so scopes must end in the reverse order of their
 * creation. Waiting code reaches Check and NextWait through CurrentCallLimit.
 */
#include "platform/mcom/call_limit.h"

#include <algorithm>

namespace mcom {

namespace {
thread_local ScopedCallLimit* t_limit = nullptr;
// The abandon check is asked at least this often while a call waits.
constexpr std::chrono::milliseconds kAbandonCheck{50};
}  // namespace

ScopedCallLimit::ScopedCallLimit(std::chrono::steady_clock::time_point deadline, std::function<bool()> abandon)
    : deadline_(deadline), abandon_(std::move(abandon)), previous_(t_limit) {
    t_limit = this;
}

ScopedCallLimit::~ScopedCallLimit() { t_limit = previous_; }

HRESULT ScopedCallLimit::Check() const {
    if (std::chrono::steady_clock::now() >= deadline_) return RPC_E_TIMEOUT;
    if (abandon_) {
        try {
            // An abandon callback that throws is treated as if it had answered true.
            if (abandon_()) return RPC_E_CALL_CANCELED;
        } catch (...) {
            return RPC_E_CALL_CANCELED;
        }
    }
    return S_OK;
}

std::chrono::milliseconds ScopedCallLimit::NextWait() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    // With an abandon callback, one wait lasts at most 50 ms so that the callback keeps being
    // polled; 300 ms left gives a 50 ms wait.
    return abandon_ ? std::min(left, kAbandonCheck) : left;
}

ScopedCallLimit* CurrentCallLimit() { return t_limit; }

}  // namespace mcom
