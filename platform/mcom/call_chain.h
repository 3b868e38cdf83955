#pragma once
// The logical thread of a chain of calls: a number that stays the same when a call leads to a
// call back into this process (on whatever thread that arrives), so that waiting for a call of
// the same chain can be recognised as re-entry instead of a deadlock. By default each OS thread
// is its own chain; the code that serves an incoming call sets the caller's chain for its scope.
#include <cstdint>

namespace mcom {

uint64_t CurrentCallChain();

class ScopedCallChain {
public:
    explicit ScopedCallChain(uint64_t chain);
    ~ScopedCallChain();
    ScopedCallChain(const ScopedCallChain&) = delete;
    ScopedCallChain& operator=(const ScopedCallChain&) = delete;

private:
    uint64_t previous_;
};

}  // namespace mcom
