// xsl:sort orders as xsltproc does, in O(n log n), and a stop ends a sort under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include <locale.h>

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
    // Every pool's length shares no factor with its multiplier below, so consecutive ids run
    // through all values of a pool before any repeats, and longer lists tie on every value.
    const char* texts[] = {"b", "B", "a", "A", "10", "9", "", "\xC3\xA9", "e", "z", "a ", "Ab"};
    // Besides plain numbers these hold empty, padded, signed-zero, exponent and non-numeric
    // strings, whose order under data-type number must match xsltproc's.
    const char* numbers[] = {"1", "-1", "", "x", "NaN", "-0", "0", "2.5", "  3 ", "1e2", "10", "-3.5", "Infinity"};
    const char* groups[] = {"p", "q", "r"};
    // Words that the locales order each in their own way (umlauts, accents, case, punctuation).
    const char* words[] = {"Z\xC3\xBCrich", "zug", "\xC3\x84sch", "aarau", "\xC3\x96rebro", "ost", "\xC3\x85re",
                           "Uster", "\xC3\xBC" "ber", "\xC3\xB6l", "eclair", "\xC3\x89" "clair", "M\xC3\xBCller",
                           "Mueller", "muller", "a-b", "ab", "a b", "Ab"};
    std::string text = "<r>";
    for (int i = 0; i < count; ++i) {
        // For i = 1 this gives id 1, g q, n -0, w aarau and text Ab; for i = 0, g p, n 1, words[0]
        // and text b.
        text += "<i id=\"" + std::to_string(i) + "\" g=\"" + groups[(i * 7) % 3] + "\" n=\"" + numbers[(i * 5) % 13] +
                "\" w=\"" + words[(i * 3) % 19] + "\"><t>" + texts[(i * 11) % 12] + "</t>";
        // Every fourth item, from id 0, has no k, so keys on k meet missing elements; id 1 gets k
        // 3, since 13 mod 5 is 3.
        if (i % 4 != 0) text += "<k>" + std::to_string((i * 13) % 5) + "</k>";
        text += "</i>";
    }
    return text + "</r>";
}

std::string SortStylesheet(const std::string& sorts, bool applyTemplates = false) {
    // Under apply-templates the i template writes each id and a semicolon; under for-each each id
    // is followed by a comma, so either way the output shows the order reached.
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

// Values given as {…} check that data-type, order and lang are read as evaluated attribute value
// templates, alone and mixed with literal ones.
std::vector<SortCase> SortCases() {
    return {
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
        // By the collation of the language's locale where it is installed, else in byte order.
        {"lang de-CH", "<xsl:sort select=\"t\" lang=\"de-CH\"/>"},
        {"lang de-CH, words", "<xsl:sort select=\"@w\" lang=\"de-CH\"/>"},
        {"lang de-CH descending", "<xsl:sort select=\"@w\" lang=\"de-CH\" order=\"descending\"/>"},
        {"lang sv-SE", "<xsl:sort select=\"@w\" lang=\"sv-SE\"/>"},
        {"lang sv, its region implied", "<xsl:sort select=\"@w\" lang=\"sv\" order=\"descending\"/>"},
        {"lang in capitals", "<xsl:sort select=\"@w\" lang=\"DE-ch\"/>"},
        {"lang with case-order", "<xsl:sort select=\"@w\" lang=\"de-CH\" case-order=\"upper-first\"/>"},
        {"lang as a template", "<xsl:sort select=\"@w\" lang=\"{concat('de-', 'CH')}\"/>"},
        {"lang and order as templates", "<xsl:sort select=\"t\" lang=\"{'sv-SE'}\" order=\"{'descending'}\"/>"},
        {"lang as a template from the document", "<xsl:sort select=\"@w\" lang=\"{substring('de-CHsv-SE', 1 + 5 * (count(//i) mod 2), 5)}\"/>"},
        {"lang on the second key only", "<xsl:sort select=\"@g\"/><xsl:sort select=\"@w\" lang=\"sv-SE\"/>"},
        {"lang on the first key only",
         "<xsl:sort select=\"translate(substring(@w, 1, 1), 'aeimuz', 'AEIMUZ')\" lang=\"de-CH\" order=\"descending\"/>"
         "<xsl:sort select=\"@w\"/>"},
        {"lang, then a number key", "<xsl:sort select=\"t\" lang=\"de-CH\"/><xsl:sort select=\"@n\" data-type=\"number\"/>"},
        {"keys of two languages", "<xsl:sort select=\"@g\" lang=\"sv-SE\" order=\"descending\"/><xsl:sort select=\"@w\" lang=\"de-CH\"/>"},
        {"lang on a number key", "<xsl:sort select=\"@n\" data-type=\"number\" lang=\"de-CH\"/>"},
        {"equal collation keys keep document order", "<xsl:sort select=\"@g\" lang=\"de-CH\"/>"},
        {"equal collation keys descending keep document order",
         "<xsl:sort select=\"substring(@w, 1, 1)\" lang=\"de-CH\" order=\"descending\"/>"},
        {"lang whose locale is missing", "<xsl:sort select=\"@w\" lang=\"fr-CH\"/>"},
        {"lang as a template whose locale is missing", "<xsl:sort select=\"@w\" lang=\"{'it'}\" order=\"descending\"/>"},
        {"lang that is no language tag", "<xsl:sort select=\"@w\" lang=\"de_CH\"/>"},
        {"empty lang", "<xsl:sort select=\"@w\" lang=\"{''}\"/>"},
        {"apply-templates with lang", "<xsl:sort select=\"@w\" lang=\"sv-SE\" order=\"descending\"/>", true},
    };
}

void ExpectSortCasesAsXsltproc() {
    TempDir dir;
    // One item, lists shorter than some pools, and 1500 items that repeat every pool many times.
    for (int count : {1, 2, 7, 60, 1500}) {
        for (const SortCase& sortCase : SortCases()) {
            // A failure names both the case and the item count.
            SCOPED_TRACE(std::string(sortCase.label) + ", " + std::to_string(count) + " items");
            xsltproctest::ExpectAsXsltproc(dir, SortStylesheet(sortCase.sorts, sortCase.applyTemplates), Items(count));
        }
    }
}

// Locales made from the sources of Debian's package locales into a folder of their own, and
// LOCPATH naming that folder while this exists, for this process and the xsltproc it starts (glibc
// reads LOCPATH at each newlocale), so that both see the same locales.
class MadeLocales {
public:
    explicit MadeLocales(const std::vector<std::string>& names) {
        // libxslt asks for "<language>_<REGION>.utf8": glibc finds a folder of that very name.
        std::string commands;
        // Each name is a glibc locale source such as de_CH, compiled into dir_ under a folder
        // called name.utf8.
        for (const std::string& name : names)
            commands += "localedef -i " + name + " -f UTF-8 " + ShellQuote(dir_ / (name + ".utf8")) + " & ";
        // All localedef runs start at once in the background and wait joins them, output silenced;
        // the loop then echoes only folders holding LC_COLLATE, so a failed run is left out, and
        // the glob lists the names sorted.
        made_ = RunCommand("{ " + commands + "wait; } >/dev/null 2>&1; for l in " + ShellQuote(dir_.path()) +
                           "/*.utf8; do [ -f \"$l/LC_COLLATE\" ] && echo \"${l##*/}\"; done");
        // LOCPATH is set only after the locales are made; locpath_ is declared after dir_, so it
        // is destroyed first and restores the variable before the folder goes.
        locpath_.emplace("LOCPATH", dir_.path());
    }
    // The names of the locales made ("de_CH.utf8"), one a line.
    const std::string& Made() const { return made_.output; }

private:
    TempDir dir_;
    CommandResult made_;
    std::optional<ScopedEnv> locpath_;
};

}  // namespace

TEST(XsltSort, OrdersAsXsltproc) {
    ExpectSortCasesAsXsltproc();
}

// As above where the languages' locales are installed (a practice's desktop often has de_CH).
TEST(XsltSort, OrdersAsXsltprocWhereTheLocalesAreInstalled) {
    MadeLocales locales({"de_CH", "sv_SE", "de_DE", "en_US"});
    // No localedef, or no locale sources (Debian package locales, in scripts/deps.sh): the
    // collations cannot be checked, which must not pass unseen.
    ASSERT_EQ(locales.Made(), "de_CH.utf8\nde_DE.utf8\nen_US.utf8\nsv_SE.utf8\n")
        << "localedef could not make the locales (is the package locales installed?)";
    for (const char* name : {"de_CH.utf8", "sv_SE.utf8"}) {
        // Opening each locale by name checks that LOCPATH reaches newlocale in this process too,
        // not only in the xsltproc it starts.
        locale_t made = newlocale(LC_COLLATE_MASK, name, nullptr);
        EXPECT_NE(made, nullptr) << name;
        if (made != nullptr) freelocale(made);
    }
    // The peer collates by them (the process itself stays in the C locale).
    TempDir dir;
    const std::string stylesheet =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><out><xsl:for-each select=\"//i\"><xsl:sort select=\".\" lang=\"de-CH\"/>"
        "<xsl:value-of select=\".\"/></xsl:for-each></out></xsl:template></xsl:stylesheet>";
    WriteFileBytes(dir / "s.xsl", stylesheet);
    WriteFileBytes(dir / "in.xml", "<r><i>b</i><i>B</i><i>a</i><i>A</i></r>");
    // Under de_CH each lowercase letter comes before its capital and a before b, giving aAbB; byte
    // order would give ABab, as capitals have the lower codes.
    EXPECT_EQ(xsltproctest::OutElement(RunCommand("xsltproc " + ShellQuote(dir / "s.xsl") + " " +
                                                  ShellQuote(dir / "in.xml") + " 2>/dev/null").output),
              "<out>aAbB</out>");
    // The global collation is still C after all this, so any locale-aware order below cannot come
    // from the process locale.
    EXPECT_STREQ(std::setlocale(LC_COLLATE, nullptr), "C");
    // The same cases run again, now that the named locales exist.
    ExpectSortCasesAsXsltproc();
}

TEST(XsltSort, AnUnknownDataTypeFailsTheTransformationAsWithXsltproc) {
    const std::string stylesheet = SortStylesheet("<xsl:sort select=\"t\" data-type=\"{'qq'}\"/>");
    TempDir dir;
    WriteFileBytes(dir / "s.xsl", stylesheet);
    WriteFileBytes(dir / "in.xml", Items(5));
    // The shell prints xsltproc's exit status; anything but 0 shows that xsltproc rejects the data
    // type qq.
    EXPECT_NE(RunCommand("xsltproc " + ShellQuote(dir / "s.xsl") + " " + ShellQuote(dir / "in.xml") +
                         " >/dev/null 2>&1; echo $?").output, "0\n");
    // Here the same stylesheet must give no result.
    EXPECT_EQ(XslDoc(stylesheet).Transform(std::make_shared<XmlDoc>(Items(5)), {}), nullptr);
}

namespace {

// A node set of 2^(doublings+1) elements of the keys 0 and 1 by turns, made with libxslt's
// node-set function, sorted over and over: libxslt's own sort makes about n²/8 comparisons of it.
std::string AlternatingSorts(int doublings) {
    // Each ti copies t(i-1) twice, so ti holds 2^(i+1) keys alternating 0 and 1: t16 holds 131072.
    std::string body = "<xsl:variable name=\"t0\"><k>0</k><k>1</k></xsl:variable>";
    for (int i = 1; i <= doublings; ++i)
        body += "<xsl:variable name=\"t" + std::to_string(i) + "\"><xsl:copy-of select=\"$t" + std::to_string(i - 1) +
                "\"/><xsl:copy-of select=\"$t" + std::to_string(i - 1) + "\"/></xsl:variable>";
    const std::string all = "$t" + std::to_string(doublings);
    // The sort template sorts the keys, writes only the last one and calls itself with n one less
    // until n is 0, so n of 1000 means 1001 sorts of the same set.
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
    // The callback turns true one second after the start, while the sorts are under way.
    limits.cancelled = [&] { return Clock::now() >= cancelAt; };
    // Starting at kDone shows that Transform itself writes kCancelled.
    TransformOutcome outcome = TransformOutcome::kDone;
    EXPECT_EQ(xsl.Transform(std::make_shared<XmlDoc>("<a/>"), {}, limits, &outcome), nullptr);
    EXPECT_EQ(outcome, TransformOutcome::kCancelled);
    // Measured from the cancel time, not the start, so the bound covers only how soon the stop
    // takes hold.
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
    // The run may take the 1 s limit plus the 10 s margin.
    EXPECT_LT(Clock::now() - start, limits.timeLimit + kEndsWithin);
}

// The sort itself gives up once the stop is set: the transformation is stopped, and the same
// transformation without the stop sorts.
TEST(XsltSort, ASetStopEndsTheSort) {
    XslDoc xsl(SortStylesheet("<xsl:sort select=\"t\"/>"));
    XmlDoc input(Items(50));
    // Each pass makes its own context by hand, so TransformSortScope can be tied to it before
    // libxslt applies the stylesheet.
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        xsltTransformContextPtr context = xsltNewTransformContext(xsl.GetDoc(), input.GetDoc());
        ASSERT_NE(context, nullptr);
        xmlDocPtr result = nullptr;
        {
            // The flag never changes within a pass: set before the transformation starts, or never
            // set.
            const std::atomic<bool> flag{stop};
            TransformSortScope sorting(context, flag);
            result = xsltApplyStylesheetUser(xsl.GetDoc(), input.GetDoc(), nullptr, nullptr, nullptr, context);
        }
        // A set stop leaves the context stopped; without it the context stays OK.
        EXPECT_EQ(context->state, stop ? XSLT_STATE_STOPPED : XSLT_STATE_OK);
        if (!stop) {
            ASSERT_NE(result, nullptr);
            XmlDoc sorted(result);
            // result is cleared once sorted holds the document, so the free below skips it; with
            // the stop set, any result that came back is freed there.
            result = nullptr;
            // A fresh XslDoc on the ordinary Transform path gives the expected text, so the
            // hand-made context must sort exactly as that path does.
            auto expected = XslDoc(SortStylesheet("<xsl:sort select=\"t\"/>"))
                                .Transform(std::make_shared<XmlDoc>(Items(50)), {});
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(sorted.ToString(nullptr), expected->ToString(nullptr));
        }
        if (result != nullptr) xmlFreeDoc(result);
        // The context is freed only after the sorting scope has ended.
        xsltFreeTransformContext(context);
    }
}

// The collation keys are made within the transformation's memory limit: keys of 256 KiB each
// sort in byte order within 16 MiB, while their collation keys (several times as long) do not fit.
TEST(XsltSort, CollationKeysCountAgainstTheMemoryLimit) {
    MadeLocales locales({"de_CH"});
    ASSERT_EQ(locales.Made(), "de_CH.utf8\n")
        << "localedef could not make the locale (is the package locales installed?)";
    std::string input = "<r>";
    for (int i = 0; i < 16; ++i)
        input += "<i id=\"" + std::to_string(i) + "\"><t>" + std::string(256 << 10, static_cast<char>('a' + i % 7)) +
                 "</t></i>";
    input += "</r>";
    const auto document = std::make_shared<XmlDoc>(input);
    struct Case {
        const char* lang;
        TransformOutcome outcome;
    };
    // Without lang, and with fr-CH whose locale is not made, the keys sort in byte order and fit;
    // de-CH, literal or as a template, needs collation keys that exceed the limit.
    for (const Case& c : {Case{"", TransformOutcome::kDone}, Case{" lang=\"fr-CH\"", TransformOutcome::kDone},
                          Case{" lang=\"de-CH\"", TransformOutcome::kFailed},
                          Case{" lang=\"{'de-CH'}\"", TransformOutcome::kFailed}}) {
        SCOPED_TRACE(c.lang);
        XslDoc xsl(SortStylesheet(std::string("<xsl:sort select=\"t\"") + c.lang + "/>"));
        TransformLimits limits;
        // 16 << 20 is 16777216 bytes.
        limits.memoryLimit = size_t{16} << 20;
        TransformOutcome outcome = TransformOutcome::kDone;
        const auto result = xsl.Transform(document, {}, limits, &outcome);
        EXPECT_EQ(outcome, c.outcome);
        // A result exists exactly when the outcome is kDone.
        EXPECT_EQ(result != nullptr, c.outcome == TransformOutcome::kDone);
    }
}
