/*
 * Routes every libxml2 allocation through counting wrappers that charge the calling thread's
 * innermost XmlMemoryBudget, which is reached through a thread-local pointer that each budget's
 * constructor sets and its destructor restores. A wrapper asks Fits before it allocates, then Add
 * and Give track the usable size malloc reports, so a block gives back exactly what it cost.
 * XmlRefusableWork keeps a similar chain, and Fits refuses every block while the innermost work is
 * armed and RefuseFurtherBlocks was called. The wrappers are installed once per process, before
 * main and again from each budget.
 */
#include "xml_memory_budget.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <libxml/xmlmemory.h>

namespace velnor::zelvik {

namespace {

thread_local XmlMemoryBudget* activeBudget = nullptr;
thread_local XmlRefusableWork* activeWork = nullptr;

void* BudgetMalloc(size_t size) {
    XmlMemoryBudget* budget = activeBudget;
    if (budget == nullptr) return std::malloc(size);
    if (!budget->Fits(size)) return nullptr;
    void* block = std::malloc(size);
    // Counted as the allocator made it, so that its release gives back the same amount.
    if (block != nullptr) budget->Add(malloc_usable_size(block));
    return block;
}

void BudgetFree(void* block) {
    if (block == nullptr) return;
    if (XmlMemoryBudget* budget = activeBudget) budget->Give(malloc_usable_size(block));
    std::free(block);
}

void* BudgetRealloc(void* block, size_t size) {
    XmlMemoryBudget* budget = activeBudget;
    if (budget == nullptr) return std::realloc(block, size);
    if (block == nullptr) return BudgetMalloc(size);
    const size_t before = malloc_usable_size(block);
    // Only growth is checked, since shrinking needs no room: a block of 100 usable bytes grown to
    // 150 asks Fits for 50.
    if (size > before && !budget->Fits(size - before)) return nullptr;  // the old block stays
    void* moved = std::realloc(block, size);
    if (moved == nullptr) return nullptr;
    budget->Give(before);
    budget->Add(malloc_usable_size(moved));
    return moved;
}

char* BudgetStrdup(const char* text) {
    const size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(BudgetMalloc(length));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

const bool installedBeforeMain = (InstallXmlMemoryBudget(), true);

}  // namespace

XmlMemoryBudget::XmlMemoryBudget(size_t limit) : limit_(limit), outer_(activeBudget) {
    InstallXmlMemoryBudget();
    activeBudget = this;
}

XmlMemoryBudget::~XmlMemoryBudget() { activeBudget = outer_; }

bool XmlMemoryBudget::Fits(size_t bytes) {
    if (activeWork != nullptr && activeWork->armed_ && refusing_.load(std::memory_order_relaxed)) return false;
    // Written as a subtraction so that used_ + bytes cannot wrap; checking bytes > limit_ first
    // keeps limit_ - bytes from wrapping too.
    if (bytes > limit_ || used_ > limit_ - bytes) {
        exceeded_ = true;
        return false;
    }
    return true;
}

void XmlMemoryBudget::Add(size_t bytes) { used_ += bytes; }

// Clamped at zero because a block made before this budget became active can be freed while it is,
// and would otherwise wrap used_.
void XmlMemoryBudget::Give(size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }

XmlRefusableWork::XmlRefusableWork() : outer_(activeWork) { activeWork = this; }

XmlRefusableWork::~XmlRefusableWork() { activeWork = outer_; }

void XmlRefusableWork::ArmInnermost() {
    if (activeWork != nullptr) activeWork->armed_ = true;
}

void InstallXmlMemoryBudget() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        (void)installedBeforeMain;
        xmlGcMemSetup(&BudgetFree, &BudgetMalloc, &BudgetMalloc, &BudgetRealloc, &BudgetStrdup);
    });
}

}  // namespace velnor::zelvik
