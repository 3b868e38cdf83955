#include "platform/mcom/call_chain.h"

#include <atomic>
#include <unistd.h>

namespace mcom {

namespace {
// Chains cross processes with calls: the process id in the high half keeps them apart.
std::atomic<uint64_t> g_nextChain{(static_cast<uint64_t>(::getpid()) << 32) | 1};
thread_local uint64_t t_chain = 0;
}  // namespace

uint64_t CurrentCallChain() {
    if (t_chain == 0) t_chain = g_nextChain.fetch_add(1, std::memory_order_relaxed);
    return t_chain;
}

ScopedCallChain::ScopedCallChain(uint64_t chain) : previous_(CurrentCallChain()) { t_chain = chain; }

ScopedCallChain::~ScopedCallChain() { t_chain = previous_; }

}  // namespace mcom
