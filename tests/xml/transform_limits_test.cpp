// A transformation stops when its request is cancelled and after its time limit, and says which.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <libxml/xmlmemory.h>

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

// What libxml2 holds on the constructing thread while the object exists, now and at its most
// since Mark(), counted by allocation functions laid over those in force (the memory budget's).
class LibxmlHeld {
public:
    LibxmlHeld() {
        xmlGcMemGet(&free_, &malloc_, &mallocAtomic_, &realloc_, &strdup_);
        watched_ = std::this_thread::get_id();
        held_ = 0;
        marked_ = false;
        atMark_ = peak_ = 0;
        xmlGcMemSetup(&Free, &Malloc, &MallocAtomic, &Realloc, &Strdup);
    }
    ~LibxmlHeld() { xmlGcMemSetup(free_, malloc_, mallocAtomic_, realloc_, strdup_); }
    LibxmlHeld(const LibxmlHeld&) = delete;
    LibxmlHeld& operator=(const LibxmlHeld&) = delete;

    // From any thread.
    long long Now() const { return held_.load(std::memory_order_relaxed); }
    void Mark() {
        atMark_ = Now();
        peak_ = atMark_;
        marked_ = true;
    }
    bool Marked() const { return marked_; }
    // The most held after the mark beyond what was held at it.
    long long GrowthAfterMark() const { return peak_ - atMark_; }

private:
    static bool Watched() { return std::this_thread::get_id() == watched_; }
    static void Add(long long bytes) {
        const long long now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (marked_ && now > peak_) peak_ = now;
    }
    static void* Counted(void* block) {
        if (block != nullptr && Watched()) Add(static_cast<long long>(malloc_usable_size(block)));
        return block;
    }
    static void* Malloc(size_t size) { return Counted(malloc_(size)); }
    static void* MallocAtomic(size_t size) { return Counted(mallocAtomic_(size)); }
    static char* Strdup(const char* text) { return static_cast<char*>(Counted(strdup_(text))); }
    static void Free(void* block) {
        if (block != nullptr && Watched()) Add(-static_cast<long long>(malloc_usable_size(block)));
        free_(block);
    }
    static void* Realloc(void* block, size_t size) {
        const long long before = block != nullptr && Watched() ? static_cast<long long>(malloc_usable_size(block)) : 0;
        void* moved = realloc_(block, size);
        if (moved != nullptr && Watched()) Add(static_cast<long long>(malloc_usable_size(moved)) - before);
        return moved;
    }

    static inline xmlFreeFunc free_;
    static inline xmlMallocFunc malloc_, mallocAtomic_;
    static inline xmlReallocFunc realloc_;
    static inline xmlStrdupFunc strdup_;
    static inline std::thread::id watched_;
    static inline std::atomic<long long> held_{0};
    static inline std::atomic<bool> marked_{false};
    static inline long long atMark_ = 0, peak_ = 0;  // peak_: the watched thread's after the mark
};

// A fragment of 2^20 elements made by doubling; then, with copy, copied whole in one xsl:copy-of.
std::string LargeFragment(bool copy) {
    std::string body = "<xsl:variable name=\"t0\"><n/><n/></xsl:variable>";
    for (int i = 1; i < 20; ++i)
        body += "<xsl:variable name=\"t" + std::to_string(i) + "\"><xsl:copy-of select=\"$t" + std::to_string(i - 1) +
                "\"/><xsl:copy-of select=\"$t" + std::to_string(i - 1) + "\"/></xsl:variable>";
    if (copy) body += "<xsl:variable name=\"copy\"><xsl:copy-of select=\"$t19\"/></xsl:variable>";
    return std::string(kXslHead) + body + "<out><xsl:value-of select=\"string-length($t19)\"/></out>" + kXslTail;
}

}  // namespace

// A tree copy in one instruction ends soon after Cancel: once the stop is asked for it takes
// next to no more memory, rather than what the copy needs (or the full limit).
TEST(TransformLimits, CancelEndsATreeCopyUnderWay) {
    long long fragment = 0;  // what the fragment and its making hold
    {
        LibxmlHeld held;
        held.Mark();
        ASSERT_NE(XslDoc(LargeFragment(false)).Transform(Input(), {}), nullptr);
        fragment = held.GrowthAfterMark();
    }
    XslDoc xsl(LargeFragment(true));
    std::chrono::steady_clock::time_point cancelledAt;
    TransformOutcome outcome = TransformOutcome::kDone;
    long long afterCancel = 0;
    {
        LibxmlHeld held;
        TransformLimits limits;  // the full memory limit
        // Cancelled once the copy (half the fragment's memory) is an eighth done.
        limits.cancelled = [&] {
            if (held.Now() < fragment + fragment / 16) return false;
            if (!held.Marked()) {
                cancelledAt = std::chrono::steady_clock::now();
                held.Mark();
            }
            return true;
        };
        EXPECT_EQ(xsl.Transform(Input(), {}, limits, &outcome), nullptr);
        afterCancel = held.GrowthAfterMark();
    }
    EXPECT_EQ(outcome, TransformOutcome::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(10));
    EXPECT_LT(afterCancel, fragment / 16)
        << "held after the cancel: " << (afterCancel >> 20) << " MiB, the fragment " << (fragment >> 20) << " MiB";
}

