// A transformation stops when its request is cancelled and after its time limit, and says which.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libxml/xmlmemory.h>

#include "log/log.h"
#include "step_semaphore.h"
#include "support/hostile_stylesheets.h"
#include "xml_doc.h"

using namespace velnor::zelvik;
using namespace hostiletest;

namespace {

// Each call of "f" calls itself twice: 2^60 calls, never done.
const char kRunaway[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"/\"><out><xsl:call-template name=\"f\"><xsl:with-param name=\"n\" select=\"60\"/>"
    "</xsl:call-template></out></xsl:template>"
    "<xsl:template name=\"f\"><xsl:param name=\"n\"/><xsl:if test=\"$n &gt; 0\">"
    "<xsl:call-template name=\"f\"><xsl:with-param name=\"n\" select=\"$n - 1\"/></xsl:call-template>"
    "<xsl:call-template name=\"f\"><xsl:with-param name=\"n\" select=\"$n - 1\"/></xsl:call-template>"
    "</xsl:if></xsl:template></xsl:stylesheet>";

const char kSimple[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"/\"><out><xsl:for-each select=\"//i\"><o><xsl:value-of select=\".\"/></o></xsl:for-each>"
    "</out></xsl:template></xsl:stylesheet>";

std::shared_ptr<XmlDoc> Input() { return std::make_shared<XmlDoc>("<a><i>1</i><i>2</i></a>"); }

// Generous: the stop is asked for at once or after a fraction of a second; a stylesheet that is
// not stopped runs for ages.
constexpr auto kStopsWithin = std::chrono::seconds(60);

}  // namespace

TEST(TransformLimits, RunawayStylesheetStopsAfterTheTimeLimit) {
    XslDoc xsl(kRunaway);
    TransformLimits limits;
    limits.timeLimit = std::chrono::milliseconds(200);
    TransformOutcome outcome = TransformOutcome::kDone;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xsl.Transform(Input(), {}, limits, &outcome), nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopsWithin);
}

TEST(TransformLimits, CancelStopsTheTransformation) {
    XslDoc xsl(kRunaway);
    std::atomic<int> asked{0};
    TransformLimits limits;
    limits.cancelled = [&asked] { return ++asked > 3; };
    TransformOutcome outcome = TransformOutcome::kDone;
    EXPECT_EQ(xsl.Transform(Input(), {}, limits, &outcome), nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kCancelled);
    EXPECT_EQ(asked.load(), 4);  // not asked again once stopped

    // The request's cancel flag stops the plain form too; the same stylesheet works afterwards.
    CancelRequested = true;
    EXPECT_EQ(xsl.Transform(Input(), {}), nullptr);
    CancelRequested = false;
    XslDoc simple(kSimple);
    auto out = simple.Transform(Input(), {}, RequestTransformLimits(), &outcome);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kDone);
    EXPECT_NE(out->ToString(nullptr).find("<out><o>1</o><o>2</o></out>"), std::string::npos);
}

TEST(TransformLimits, FailedTransformationIsAFailureNotAStop) {
    XslDoc xsl("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
               "<xsl:template match=\"/\"><xsl:message terminate=\"yes\">no</xsl:message></xsl:template>"
               "</xsl:stylesheet>");
    TransformOutcome outcome = TransformOutcome::kDone;
    EXPECT_EQ(xsl.Transform(Input(), {}, TransformLimits{}, &outcome), nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kFailed);
}

namespace {

// Thirteen elements, 28 nodes with their texts and the root: the nested counts take 28^8 steps.
std::shared_ptr<XmlDoc> WideInput() {
    std::string text = "<a>";
    for (int i = 0; i < 13; ++i) text += "<i>x</i>";
    return std::make_shared<XmlDoc>(text + "</a>");
}

// Low limits, so that each stylesheet reaches one of them at once.
TransformLimits Low() {
    TransformLimits limits;
    limits.timeLimit = std::chrono::seconds(60);
    limits.memoryLimit = size_t{32} << 20;
    limits.xpathOperationLimit = 2'000'000;
    return limits;
}

}  // namespace

TEST(TransformLimits, HostileStylesheetsFailAtTheirLimitWithoutResult) {
    for (const Hostile& hostile : HostileStylesheets()) {
        SCOPED_TRACE(hostile.label);
        XslDoc xsl(hostile.stylesheet);
        TransformOutcome outcome = TransformOutcome::kDone;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(xsl.Transform(WideInput(), {}, Low(), &outcome), nullptr);
        EXPECT_EQ(outcome, TransformOutcome::kFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kStopsWithin);
    }
    // The same limits leave an ordinary stylesheet alone, and the thread's allocations are free
    // of the budget again afterwards.
    XslDoc simple(kSimple);
    TransformOutcome outcome = TransformOutcome::kFailed;
    auto out = simple.Transform(Input(), {}, Low(), &outcome);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kDone);
    std::string large(size_t{40} << 20, 'x');
    EXPECT_NE(std::make_shared<XmlDoc>("<a>" + large + "</a>")->GetDoc(), nullptr);
}

TEST(TransformLimits, CancelAndTheTimeLimitStopALongXPathExpression) {
    XslDoc xsl(NestedCount());
    TransformLimits unbounded;
    unbounded.xpathOperationLimit = ~0UL;
    {
        // Asked at the start (no), then while the expression runs (yes).
        std::atomic<int> asked{0};
        TransformLimits limits = unbounded;
        limits.cancelled = [&asked] { return ++asked > 1; };
        TransformOutcome outcome = TransformOutcome::kDone;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(xsl.Transform(WideInput(), {}, limits, &outcome), nullptr);
        EXPECT_EQ(outcome, TransformOutcome::kCancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kStopsWithin);
    }
    {
        TransformLimits limits = unbounded;
        limits.timeLimit = std::chrono::milliseconds(200);
        TransformOutcome outcome = TransformOutcome::kDone;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(xsl.Transform(WideInput(), {}, limits, &outcome), nullptr);
        EXPECT_EQ(outcome, TransformOutcome::kTimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kStopsWithin);
    }
    {
        // A request cancelled before the transformation starts runs none of it.
        std::atomic<int> asked{0};
        TransformLimits limits = unbounded;
        limits.cancelled = [&asked] { return ++asked > 0; };
        TransformOutcome outcome = TransformOutcome::kDone;
        EXPECT_EQ(XslDoc(kSimple).Transform(Input(), {}, limits, &outcome), nullptr);
        EXPECT_EQ(outcome, TransformOutcome::kCancelled);
        EXPECT_EQ(asked.load(), 1);
    }
}

TEST(TransformLimits, RequestLimitsAreTheConstantsUnlessSet) {
    TransformLimits limits = RequestTransformLimits();
    EXPECT_EQ(limits.timeLimit, kTransformTimeLimit);
    EXPECT_EQ(limits.memoryLimit, kTransformMemoryLimit);
    EXPECT_EQ(limits.xpathOperationLimit, kXPathOperationLimit);
    SetRequestTransformLimits(Low());
    limits = RequestTransformLimits();
    EXPECT_EQ(limits.memoryLimit, Low().memoryLimit);
    EXPECT_EQ(limits.xpathOperationLimit, Low().xpathOperationLimit);
    ASSERT_TRUE(limits.cancelled);
    CancelRequested = true;
    EXPECT_TRUE(limits.cancelled());
    CancelRequested = false;
    SetRequestTransformLimits(TransformLimits{});
    EXPECT_EQ(RequestTransformLimits().memoryLimit, kTransformMemoryLimit);
}

namespace {

// What libxml2 holds on one thread from a mark on (set from any thread), at its most, counted by
// allocation functions laid over those in force (the memory budget's) while the object exists.
class HeldAfterMark {
public:
    HeldAfterMark() {
        xmlGcMemGet(&free_, &malloc_, &mallocAtomic_, &realloc_, &strdup_);
        watched_ = std::this_thread::get_id();
        xmlGcMemSetup(&Free, &Malloc, &MallocAtomic, &Realloc, &Strdup);
    }
    ~HeldAfterMark() { xmlGcMemSetup(free_, malloc_, mallocAtomic_, realloc_, strdup_); }
    HeldAfterMark(const HeldAfterMark&) = delete;
    HeldAfterMark& operator=(const HeldAfterMark&) = delete;

    void Mark() { marked_ = true; }
    bool Marked() const { return marked_; }
    long long Peak() const { return peak_; }

private:
    static bool Counting() { return marked_ && std::this_thread::get_id() == watched_; }
    static void Add(long long bytes) {
        held_ += bytes;
        if (held_ > peak_) peak_ = held_;
    }
    static void* Counted(void* block) {
        if (block != nullptr && Counting()) Add(static_cast<long long>(malloc_usable_size(block)));
        return block;
    }
    static void* Malloc(size_t size) { return Counted(malloc_(size)); }
    static void* MallocAtomic(size_t size) { return Counted(mallocAtomic_(size)); }
    static char* Strdup(const char* text) { return static_cast<char*>(Counted(strdup_(text))); }
    static void Free(void* block) {
        if (block != nullptr && Counting()) held_ -= static_cast<long long>(malloc_usable_size(block));
        free_(block);
    }
    static void* Realloc(void* block, size_t size) {
        const long long before = block != nullptr && Counting() ? static_cast<long long>(malloc_usable_size(block)) : 0;
        void* moved = realloc_(block, size);
        if (moved != nullptr && Counting()) {
            held_ -= before;
            Add(static_cast<long long>(malloc_usable_size(moved)));
        }
        return moved;
    }

    static inline xmlFreeFunc free_;
    static inline xmlMallocFunc malloc_, mallocAtomic_;
    static inline xmlReallocFunc realloc_;
    static inline xmlStrdupFunc strdup_;
    static inline std::thread::id watched_;
    static inline std::atomic<bool> marked_{false};
    static inline long long held_ = 0, peak_ = 0;  // the watched thread's
};

}  // namespace

// A tree copy in one instruction (xsl:copy-of of a fragment doubled over and over) ends soon after
// Cancel: it may take little more memory once the stop is asked for, far from the full limit.
TEST(TransformLimits, CancelEndsATreeCopyUnderWay) {
    XslDoc xsl(NodeSetExplosion());
    std::chrono::steady_clock::time_point cancelledAt;
    TransformOutcome outcome = TransformOutcome::kDone;
    long long heldAfterCancel = 0;
    {
        HeldAfterMark held;
        std::atomic<int> asked{0};
        TransformLimits limits;  // the full memory limit
        limits.cancelled = [&] {
            if (++asked < 2) return false;  // the start, then cancelled
            if (!held.Marked()) {
                cancelledAt = std::chrono::steady_clock::now();
                held.Mark();
            }
            return true;
        };
        EXPECT_EQ(xsl.Transform(Input(), {}, limits, &outcome), nullptr);
        heldAfterCancel = held.Peak();
    }
    EXPECT_EQ(outcome, TransformOutcome::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(10));
    EXPECT_LT(heldAfterCancel, static_cast<long long>(kTransformMemoryLimit / 4))
        << "allocated after the cancel: " << (heldAfterCancel >> 20) << " MiB";
}

// No instruction starts once a stop is asked for: here the message after the stopped expression.
TEST(TransformLimits, NoInstructionRunsAfterTheStop) {
    XslDoc xsl(std::string(kXslHead) + "<out><xsl:value-of select=\"" + NestedCountExpression() + "\"/>"
               "<xsl:message>after the stop</xsl:message><xsl:message>after the stop</xsl:message></out>" +
               kXslTail);
    std::ostringstream log;
    velnor::log::OstreamLogger logger(&log);
    velnor::log::BaseLogger* before = velnor::log::GetDefaultLogger();
    velnor::log::SetDefaultLogger(&logger);
    std::atomic<int> asked{0};
    TransformLimits limits;
    limits.xpathOperationLimit = ~0UL;
    limits.cancelled = [&asked] { return ++asked > 1; };
    TransformOutcome outcome = TransformOutcome::kDone;
    EXPECT_EQ(xsl.Transform(WideInput(), {}, limits, &outcome), nullptr);
    velnor::log::SetDefaultLogger(before);
    EXPECT_EQ(outcome, TransformOutcome::kCancelled);
    EXPECT_EQ(log.str().find("after the stop"), std::string::npos) << log.str();
}
