// xsl:sort orders as xsltproc does, in O(n log n), and a stop ends a sort under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <libxslt/transform.h>

#include "support/test_support.h"
#include "support/xsltproc_peer.h"
#include "xml_doc.h"
#include "xslt_sort.h"

using namespace velnor::zelvik;
using namespace testsupport;

namespace {

// Items with small pools of values, so that keys tie; the ids show the order.
std::string Items(int count) {
    const char* texts[] = {"b", "B", "a", "A", "10", "9", "", "\xC3\xA9", "e", "z", "a ", "Ab"};
    const char* numbers[] = {"1", "-1", "", "x", "NaN", "-0", "0", "2.5", "  3 ", "1e2", "10", "-3.5", "Infinity"};
    const char* groups[] = {"p", "q", "r"};
    std::string text = "<r>";
    for (int i = 0; i < count; ++i) {
        text += "<i id=\"" + std::to_string(i) + "\" g=\"" + groups[(i * 7) % 3] + "\" n=\"" + numbers[(i * 5) % 13] +
                "\"><t>" + texts[(i * 11) % 12] + "</t>";
        if (i % 4 != 0) text += "<k>" + std::to_string((i * 13) % 5) + "</k>";
        text += "</i>";
    }
    return text + "</r>";
}

std::string SortStylesheet(const std::string& sorts, bool applyTemplates = false) {
    std::string body =
        applyTemplates
            ? "<out><xsl:apply-templates select=\"//i\">" + sorts + "</xsl:apply-templates></out>"
            : "<out><xsl:for-each select=\"//i\">" + sorts + "<xsl:value-of select=\"@id\"/>,</xsl:for-each></out>";
    return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
           "<xsl:template match=\"/\">" + body + "</xsl:template>"
           "<xsl:template match=\"i\"><xsl:value-of select=\"@id\"/>;</xsl:template></xsl:stylesheet>";
}

struct SortCase {
    const char* label;
    std::string sorts;
    bool applyTemplates = false;
};

}  // namespace

TEST(XsltSort, OrdersAsXsltproc) {
    const std::vector<SortCase> cases = {
        {"text", "<xsl:sort select=\"t\"/>"},
        {"text, no select", "<xsl:sort/>"},
        {"text descending", "<xsl:sort select=\"t\" order=\"descending\"/>"},
        {"number with NaN and empty", "<xsl:sort select=\"@n\" data-type=\"number\"/>"},
        {"number descending", "<xsl:sort select=\"@n\" data-type=\"number\" order=\"descending\"/>"},
        {"upper-first", "<xsl:sort select=\"t\" case-order=\"upper-first\"/>"},
        {"lower-first", "<xsl:sort select=\"t\" case-order=\"lower-first\"/>"},
        {"lang", "<xsl:sort select=\"t\" lang=\"de\"/>"},
        {"lang with region", "<xsl:sort select=\"t\" lang=\"en-US\" order=\"descending\"/>"},
        {"templates for data-type, order, lang",
         "<xsl:sort select=\"@n\" data-type=\"{concat('num', 'ber')}\" order=\"{'descending'}\" lang=\"{'en'}\"/>"},
        {"template giving text", "<xsl:sort select=\"t\" data-type=\"{'text'}\"/>"},
        {"two keys", "<xsl:sort select=\"@g\"/><xsl:sort select=\"@n\" data-type=\"number\" order=\"descending\"/>"},
        {"three keys",
         "<xsl:sort select=\"@g\" order=\"descending\"/><xsl:sort select=\"k\" data-type=\"number\"/>"
         "<xsl:sort select=\"t\"/>"},
        {"equal keys keep document order", "<xsl:sort select=\"'same'\"/>"},
        {"equal keys descending keep document order", "<xsl:sort select=\"@g\" order=\"descending\"/>"},
        {"missing elements sort as empty", "<xsl:sort select=\"k\"/><xsl:sort select=\"@id\" data-type=\"number\"/>"},
        {"position in the key", "<xsl:sort select=\"position() mod 3\" data-type=\"number\"/>"},
        {"last in the key", "<xsl:sort select=\"last() - position()\" data-type=\"number\"/>"},
        {"apply-templates", "<xsl:sort select=\"@n\" data-type=\"number\"/><xsl:sort select=\"t\"/>", true},
    };
    TempDir dir;
    for (int count : {1, 2, 7, 60, 1500}) {
        for (const SortCase& sortCase : cases) {
            SCOPED_TRACE(std::string(sortCase.label) + ", " + std::to_string(count) + " items");
            xsltproctest::ExpectAsXsltproc(dir, SortStylesheet(sortCase.sorts, sortCase.applyTemplates), Items(count));
        }
    }
}

TEST(XsltSort, AnUnknownDataTypeFailsTheTransformationAsWithXsltproc) {
    const std::string stylesheet = SortStylesheet("<xsl:sort select=\"t\" data-type=\"{'qq'}\"/>");
    TempDir dir;
    WriteFileBytes(dir / "s.xsl", stylesheet);
    WriteFileBytes(dir / "in.xml", Items(5));
    EXPECT_NE(RunCommand("xsltproc " + ShellQuote(dir / "s.xsl") + " " + ShellQuote(dir / "in.xml") +
                         " >/dev/null 2>&1; echo $?").output, "0\n");
    EXPECT_EQ(XslDoc(stylesheet).Transform(std::make_shared<XmlDoc>(Items(5)), {}), nullptr);
}

namespace {

// A node set of 2^(doublings+1) elements of the keys 0 and 1 by turns, made with libxslt's
// node-set function, sorted over and over: libxslt's own sort makes about n²/8 comparisons of it.
std::string AlternatingSorts(int doublings) {
    std::string body = "<xsl:variable name=\"t0\"><k>0</k><k>1</k></xsl:variable>";
    for (int i = 1; i <= doublings; ++i)
        body += "<xsl:variable name=\"t" + std::to_string(i) + "\"><xsl:copy-of select=\"$t" + std::to_string(i - 1) +
                "\"/><xsl:copy-of select=\"$t" + std::to_string(i - 1) + "\"/></xsl:variable>";
    const std::string all = "$t" + std::to_string(doublings);
    return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""
           " xmlns:x=\"http://xmlsoft.org/XSLT/namespace\">"
           "<xsl:template match=\"/\">" + body +
           "<out><xsl:call-template name=\"sort\"><xsl:with-param name=\"keys\" select=\"x:node-set(" + all +
           ")/k\"/><xsl:with-param name=\"n\" select=\"1000\"/></xsl:call-template></out></xsl:template>"
           "<xsl:template name=\"sort\"><xsl:param name=\"keys\"/><xsl:param name=\"n\"/>"
           "<xsl:for-each select=\"$keys\"><xsl:sort select=\".\"/>"
           "<xsl:if test=\"position() = last()\"><xsl:value-of select=\".\"/></xsl:if></xsl:for-each>"
           "<xsl:if test=\"$n &gt; 0\"><xsl:call-template name=\"sort\"><xsl:with-param name=\"keys\" select=\"$keys\"/>"
           "<xsl:with-param name=\"n\" select=\"$n - 1\"/></xsl:call-template></xsl:if></xsl:template>"
           "</xsl:stylesheet>";
}

using Clock = std::chrono::steady_clock;

// Wide: a stop ends the work within a fraction of a second; libxslt's own sort of these keys
// takes minutes.
constexpr auto kEndsWithin = std::chrono::seconds(10);

}  // namespace

TEST(XsltSort, CancelEndsSortsOfAlternatingKeys) {
    XslDoc xsl(AlternatingSorts(16));  // 2^17 nodes
    const auto start = Clock::now();
    const auto cancelAt = start + std::chrono::seconds(1);
    TransformLimits limits;
    limits.cancelled = [&] { return Clock::now() >= cancelAt; };
    TransformOutcome outcome = TransformOutcome::kDone;
    EXPECT_EQ(xsl.Transform(std::make_shared<XmlDoc>("<a/>"), {}, limits, &outcome), nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kCancelled);
    EXPECT_LT(Clock::now() - cancelAt, kEndsWithin);
}

TEST(XsltSort, TheTimeLimitEndsSortsOfAlternatingKeys) {
    XslDoc xsl(AlternatingSorts(16));
    TransformLimits limits;
    limits.timeLimit = std::chrono::seconds(1);
    TransformOutcome outcome = TransformOutcome::kDone;
    const auto start = Clock::now();
    EXPECT_EQ(xsl.Transform(std::make_shared<XmlDoc>("<a/>"), {}, limits, &outcome), nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kTimedOut);
    EXPECT_LT(Clock::now() - start, limits.timeLimit + kEndsWithin);
}

// The sort itself gives up once the stop is set: the transformation is stopped, and the same
// transformation without the stop sorts.
TEST(XsltSort, ASetStopEndsTheSort) {
    XslDoc xsl(SortStylesheet("<xsl:sort select=\"t\"/>"));
    XmlDoc input(Items(50));
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        xsltTransformContextPtr context = xsltNewTransformContext(xsl.GetDoc(), input.GetDoc());
        ASSERT_NE(context, nullptr);
        xmlDocPtr result = nullptr;
        {
            const std::atomic<bool> flag{stop};
            TransformSortScope sorting(context, flag);
            result = xsltApplyStylesheetUser(xsl.GetDoc(), input.GetDoc(), nullptr, nullptr, nullptr, context);
        }
        EXPECT_EQ(context->state, stop ? XSLT_STATE_STOPPED : XSLT_STATE_OK);
        if (!stop) {
            ASSERT_NE(result, nullptr);
            XmlDoc sorted(result);
            result = nullptr;
            auto expected = XslDoc(SortStylesheet("<xsl:sort select=\"t\"/>"))
                                .Transform(std::make_shared<XmlDoc>(Items(50)), {});
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(sorted.ToString(nullptr), expected->ToString(nullptr));
        }
        if (result != nullptr) xmlFreeDoc(result);
        xsltFreeTransformContext(context);
    }
}
