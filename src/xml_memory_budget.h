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
    size_t Limit() const { return limit_; }

    // From any thread: from now on the thread's blocks are refused inside an armed
    // XmlRefusableWork, so that a tree copy under way ends at its next block.
    void RefuseFurtherBlocks() { refusing_.store(true, std::memory_order_relaxed); }

    // For the allocation functions: whether a further block of that size stays within the limit
    // (false marks the budget exceeded), and the blocks made and released.
    bool Fits(size_t bytes);
    void Add(size_t bytes);
    void Give(size_t bytes);

private:
    size_t limit_;
    size_t used_ = 0;
    bool exceeded_ = false;
    std::atomic<bool> refusing_{false};
    XmlMemoryBudget* outer_;
};

// Work on this thread whose blocks a budget refuses after RefuseFurtherBlocks, once armed: a tree
// copy, which libxml2 and libxslt end cleanly at a refused block. Elsewhere such a budget still
// gives blocks: libxml2 and libxslt crash at some refused blocks (an XPath evaluation whose
// context cannot be made, a variable that cannot be pushed).
class XmlRefusableWork {
public:
    XmlRefusableWork();
    ~XmlRefusableWork();
    XmlRefusableWork(const XmlRefusableWork&) = delete;
    XmlRefusableWork& operator=(const XmlRefusableWork&) = delete;

    // Arms the innermost work of this thread, if any.
    static void ArmInnermost();

private:
    bool armed_ = false;
    XmlRefusableWork* outer_;
    friend class XmlMemoryBudget;
};

// Installs the counting allocation functions (done before main as well; cheap afterwards).
void InstallXmlMemoryBudget();

}  // namespace velnor::zelvik
