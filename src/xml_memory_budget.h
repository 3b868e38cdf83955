#pragma once
// A bound on what libxml2 and libxslt allocate on one thread while a budget is active. libxml2's
// allocation functions are replaced, once per process, by ones that count the blocks of the
// thread's active budget and refuse a block that would take it past its limit (the library then
// reports a failed allocation).
#include <atomic>
#include <cstddef>

namespace velnor::zelvik {

class XmlMemoryBudget {
public:
    // Active on this thread from construction to destruction; budgets nest (the inner one counts).
    explicit XmlMemoryBudget(size_t limit);
    ~XmlMemoryBudget();
    XmlMemoryBudget(const XmlMemoryBudget&) = delete;
    XmlMemoryBudget& operator=(const XmlMemoryBudget&) = delete;

    // True once an allocation was refused.
    bool Exceeded() const { return exceeded_; }
    // The limit in force (lowered by LowerToUsePlus once the thread allocates again).
    size_t Limit() const { return limit_; }

    // From any thread: the limit drops to what is in use plus headroom, as the thread's next
    // block finds, so that work that allocates as it goes (a tree copied in one instruction)
    // ends soon at a refused block. A headroom rather than none: libxml2 does not survive a
    // refused block everywhere (an XPath evaluation whose context cannot be made crashes).
    void LowerToUsePlus(size_t headroom) { headroom_.store(headroom, std::memory_order_relaxed); }

    // For the allocation functions: whether a further block of that size stays within the limit
    // (false marks the budget exceeded), and the blocks made and released.
    bool Fits(size_t bytes);
    void Add(size_t bytes);
    void Give(size_t bytes);

private:
    size_t limit_;
    size_t used_ = 0;
    bool exceeded_ = false;
    static constexpr size_t kNoHeadroom = ~size_t{0};
    std::atomic<size_t> headroom_{kNoHeadroom};  // asked for, not yet applied
    XmlMemoryBudget* outer_;
};

// Installs the counting allocation functions (done before main as well; cheap afterwards).
void InstallXmlMemoryBudget();

}  // namespace velnor::zelvik
