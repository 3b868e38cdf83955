// A transformation stops when its request is cancelled and after its time limit, and says which.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "step_semaphore.h"
#include "xml_doc.h"

using namespace velnor::zelvik;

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
