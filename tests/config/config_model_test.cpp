// The configuration model: completeness, rule selection, trust-center selection, recipients.
#include <gtest/gtest.h>

#include <locale.h>
#include <regex.h>

#include <atomic>
#include <functional>
#include <thread>

#include "config.h"
#include "config_test_support.h"
#include "foundation/common/exception.h"

using namespace velnor::zelvik;
using configtest::LogCapture;

namespace {

const char* kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="doc" type="xs:string"/></xs:schema>)";
// The stylesheet takes a ruleName parameter that defaults to the literal 'none' and writes the
// text of doc into an out element carrying that parameter; it is also handed to XsdDoc elsewhere
// to get a schema that does not compile.
const char* kStylesheet = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:param name="ruleName" select="'none'"/>
  <xsl:template match="/"><out rule="{$ruleName}"><xsl:value-of select="doc"/></out></xsl:template>
</xsl:stylesheet>)";

// With loaded false the validator keeps its name but gets no document; the incomplete-rule cases
// rely on this to fail the Good check.
std::shared_ptr<Validator> MakeValidator(const std::string& name, bool loaded = true) {
    auto validator = std::make_shared<Validator>();
    validator->SetName(name);
    if (loaded) validator->SetDocument(std::make_shared<XsdDoc>(kSchema));
    return validator;
}

// Mirrors MakeValidator: with loaded false the transformer has a name but no stylesheet, which
// Apply and Rule::Good both reject.
std::shared_ptr<Transformer> MakeTransformer(const std::string& name, bool loaded = true) {
    auto transformer = std::make_shared<Transformer>();
    transformer->SetName(name);
    if (loaded) transformer->SetDocument(std::make_shared<XslDoc>(kStylesheet));
    return transformer;
}

// Builds a rule that the completeness table accepts as a baseline: a version, a select pattern
// equal to the version text, one loaded validator, one loaded transformer and a loaded
// duplicate-check transformer.
std::shared_ptr<Rule> CompleteRule(const std::string& version) {
    auto rule = std::make_shared<Rule>();
    rule->SetVersion(version);
    rule->SetSelect(std::make_shared<RuleRegex>(version));
    rule->AddValidator(MakeValidator("a.xsd"));
    rule->AddTransformer(MakeTransformer("t.xsl"));
    rule->set_duplicate_check_transformer(MakeTransformer("keys.xsl"));
    return rule;
}

// The label is derived from the number, so Center(1, "A") gets label "label-1" and labelNEW "A";
// the selection tests match on the number or on labelNEW.
std::shared_ptr<CenterInfo> Center(int id, const std::string& labelNEW) {
    auto center = std::make_shared<CenterInfo>();
    center->SetTCid(id);
    center->SetLabelNEW(labelNEW);
    center->SetLabel("label-" + std::to_string(id));
    return center;
}

}  // namespace

// Pins the defaults of a fresh Config and CenterInfo: a fixed package name, empty URLs, no
// selected trust center, no credential cache, number 0 and no recipient items.
TEST(ConfigModel, NewConfigDefaults) {
    Config config;
    EXPECT_EQ(config.GetPackageName(), "zk-schemas.zip");
    EXPECT_EQ(config.GetUrlCert(), "");
    EXPECT_EQ(config.GetUrlDown(), "");
    EXPECT_FALSE(config.GetTrustCenter());
    EXPECT_FALSE(config.GetCredentialCache());
    CenterInfo center;
    EXPECT_EQ(center.GetTCid(), 0);
    EXPECT_TRUE(center.GetRcptItems().empty());
}

// Each case builds its own Config and starts the log capture only after building, so the expected
// lines are exactly those logged by Good() itself, in order.
TEST(ConfigModel, CompletenessTable) {
    struct Case {
        const char* what;
        std::function<void(Config&)> build;
        bool good;
        std::vector<std::string> lines;  // DEBUG lines, in order
    };
    // Starts from CompleteRule("v1"), applies one change, and adds trust center 1 unless addCenter
    // is false, so each case differs from the complete one in a single point.
    auto withRule = [](std::function<void(Rule&)> change, bool addCenter = true) {
        return [change, addCenter](Config& config) {
            auto rule = CompleteRule("v1");
            change(*rule);
            config.AddRule(rule);
            if (addCenter) config.AddTrustCenter(Center(1, "A"));
        };
    };
    // Rule offers no way to remove validators, so the whole rule is overwritten with a default one
    // and everything except the validators is put back.
    auto noValidators = [](Rule& rule) {
        Rule fresh;
        rule = fresh;
        rule.SetVersion("v1");
        rule.AddTransformer(MakeTransformer("t.xsl"));
        rule.set_duplicate_check_transformer(MakeTransformer("keys.xsl"));
    };
    const std::vector<Case> cases = {
        {"new config", [](Config&) {}, false, {"Config::Good rule list empty"}},
        {"only centers", [](Config& c) { c.AddTrustCenter(Center(1, "A")); }, false, {"Config::Good rule list empty"}},
        {"complete", withRule([](Rule&) {}), true, {}},
        {"no center", withRule([](Rule&) {}, false), false, {"Config::Good center list empty"}},
        {"no validators", withRule(noValidators), false, {"[Rule::Good][validators empty]", "Config::Good v1 failed"}},
        {"validator without document", withRule([](Rule& r) { r.AddValidator(MakeValidator("b.xsd", false)); }),
         false, {"[Rule::Good][validator b.xsd failed]", "Config::Good v1 failed"}},
        {"validator whose schema did not compile",
         withRule([](Rule& r) {
             // The document is set but holds a stylesheet, so it is present yet does not compile
             // as a schema; the test expects the same "validator failed" line as a missing
             // document.
             auto validator = MakeValidator("c.xsd", false);
             validator->SetDocument(std::make_shared<XsdDoc>(kStylesheet));
             r.AddValidator(validator);
         }),
         false, {"[Rule::Good][validator c.xsd failed]", "Config::Good v1 failed"}},
        {"validator without name", withRule([](Rule& r) { r.AddValidator(MakeValidator("")); }), false,
         {"[Rule::Good][validator  failed]", "Config::Good v1 failed"}},
        {"no transformers",
         withRule([](Rule& r) {
             // A fresh rule without transformers, keeping the original duplicate-check
             // transformer, so only the transformer list is empty.
             Rule fresh;
             fresh.SetVersion("v1");
             fresh.AddValidator(MakeValidator("a.xsd"));
             fresh.set_duplicate_check_transformer(r.get_duplicate_check_transformer());
             r = fresh;
         }),
         false, {"[Rule::Good][transformers empty]", "Config::Good v1 failed"}},
        {"transformer without document", withRule([](Rule& r) { r.AddTransformer(MakeTransformer("u.xsl", false)); }),
         false, {"[Rule::Good][transformer  u.xsl failed]", "Config::Good v1 failed"}},
        {"no duplicate check", withRule([](Rule& r) { r.set_duplicate_check_transformer(nullptr); }), false,
         {"[Rule::Good][get_duplicate_check_transformer failed]", "Config::Good v1 failed"}},
        {"duplicate check not loaded",
         withRule([](Rule& r) { r.set_duplicate_check_transformer(MakeTransformer("keys.xsl", false)); }), false,
         {"[Rule::Good][get_duplicate_check_transformer failed]", "Config::Good v1 failed"}},
        {"duplicate check without name",
         withRule([](Rule& r) { r.set_duplicate_check_transformer(MakeTransformer("")); }), false,
         {"[Rule::Good][get_duplicate_check_transformer failed]", "Config::Good v1 failed"}},
        {"no version", withRule([](Rule& r) { r.SetVersion(""); }), false,
         {"[Rule::Good][version empty]", "Config::Good  failed"}},
        {"no select pattern is not tested", withRule([](Rule& r) { r.SetSelect(nullptr); }), true, {}},
        {"first failing rule ends the test",
         [](Config& c) {
             // The first rule is complete, bad1 fails on its unloaded validator and bad2 would
             // fail on its empty version; only bad1's lines are expected, so the check stops at
             // the first failing rule.
             c.AddRule(CompleteRule("ok"));
             auto bad = CompleteRule("bad1");
             bad->AddValidator(MakeValidator("x.xsd", false));
             c.AddRule(bad);
             auto bad2 = CompleteRule("bad2");
             bad2->SetVersion("");
             c.AddRule(bad2);
         },
         false, {"[Rule::Good][validator x.xsd failed]", "Config::Good bad1 failed"}},
    };
    // SCOPED_TRACE labels any failure with the case name; the Config is rebuilt per case so no
    // rule or center leaks between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        c.build(config);
        LogCapture log;
        EXPECT_EQ(config.Good(), c.good);
        EXPECT_EQ(log.Lines(), c.lines);
    }
}

// Rules are tried in insertion order; the table also counts the regex error lines logged on the
// way, which shows how many rules were tried and did not match.
TEST(ConfigModel, FindRuleTable) {
    struct RuleDef {
        std::string version;
        std::string expression;  // "<none>": no select pattern
    };
    struct Case {
        const char* what;
        std::vector<RuleDef> rules;
        std::string text;
        std::string expected;  // version of the rule found, "" for none, "throw" for the exception
        int noMatchLines;      // "[RuleRegex::IsValid][regex error: ...]" lines logged
    };
    const std::vector<Case> cases = {
        {"first of two matching", {{"r1", "invoice:v1"}, {"r2", "invoice"}}, "<x xmlns='urn:invoice:v1'/>", "r1", 0},
        {"second when the first does not occur", {{"r1", "reminder"}, {"r2", "invoice"}}, "an invoice", "r2", 1},
        {"capitals match small letters", {{"r1", "INVOICE:V1"}}, "<request xmlns='urn:invoice:v1'/>", "r1", 0},
        {"small letters match capitals", {{"r1", "invoice"}}, "INVOICE", "r1", 0},
        {"extended syntax", {{"r1", "<([a-z]+:)?reminder[ >]"}}, "<ns:reminder xmlns:ns='x'>", "r1", 0},
        {"none matches", {{"r1", "alpha"}, {"r2", "beta"}}, "gamma", "", 2},
        {"bad pattern is passed over", {{"bad", "(unclosed"}, {"r2", "gamma"}}, "gamma", "r2", 1},
        {"empty expression throws after the rules before it", {{"r1", "alpha"}, {"empty", ""}, {"r3", "gamma"}},
         "gamma", "throw", 1},
        {"a rule before the empty one still wins", {{"r1", "gamma"}, {"empty", ""}}, "gamma", "r1", 0},
        {"no select pattern counts as empty", {{"none", "<none>"}}, "gamma", "throw", 0},
        {"no rules", {}, "gamma", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        for (const RuleDef& def : c.rules) {
            auto rule = std::make_shared<Rule>();
            rule->SetVersion(def.version);
            if (def.expression != "<none>") rule->SetSelect(std::make_shared<RuleRegex>(def.expression));
            config.AddRule(rule);
        }
        LogCapture log;
        // An empty expression is expected to throw a RuntimeException with code 0 rather than
        // count as a non-match; rules before it are still tried, as the case with r1 shows by
        // logging one line.
        if (c.expected == "throw") {
            try {
                config.FindRule(c.text);
                ADD_FAILURE() << "no exception";
            } catch (const velnor::common::RuntimeException& e) {
                EXPECT_EQ(e.Message(), "[RuleRegex::IsValid][empty expression]");
                EXPECT_EQ(e.Code(), 0);
            }
        } else {
            auto rule = config.FindRule(c.text);
            EXPECT_EQ(rule ? rule->GetVersion() : "", c.expected);
        }
        // rfind with position 0 only tests the prefix; together with the closing bracket check it
        // counts every regex error line, including plain non-matches such as "reminder" against
        // "an invoice".
        int errorLines = 0;
        for (const std::string& line : log.Lines())
            if (line.rfind("[RuleRegex::IsValid][regex error: ", 0) == 0 && line.back() == ']') ++errorLines;
        EXPECT_EQ(errorLines, c.noMatchLines);
    }
}

// The quantifier bounds are reversed and the bracket is never closed, so the pattern cannot
// compile; IsValid returns false and logs exactly one line whose message part is not empty.
TEST(ConfigModel, RegexThatDoesNotCompileIsFalseAndLogged) {
    LogCapture log;
    RuleRegex regex("a{2,1}[");
    EXPECT_FALSE(regex.IsValid("aa["));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0], "[RuleRegex::IsValid][regex error: ]");
    // A text is searched up to its first zero byte.
    EXPECT_FALSE(RuleRegex("tail").IsValid(std::string("head\0tail", 9)));
}

// A back-reference ('\' and a digit 1-9 outside brackets) fails as an expression that does not
// compile, whatever the text; an escaped backslash before a digit and a backslash inside brackets
// are ordinary characters.
TEST(ConfigModel, BackReferencesFailAsExpressionsThatDoNotCompile) {
    // backReference is the expected answer of HoldsBackReference and matches the expected answer
    // of IsValid on the text.
    struct Case {
        std::string expression, text;
        bool backReference, matches;
    };
    const std::vector<Case> cases = {
        {"(|)(\\1\\1)*", "any text", true, false},  // the library's matcher overflows its stack
        {"()(\\1+*)", "", true, false},              // the same
        {"(a)\\1", "aa", true, false},
        {"(a)(b)\\2", "abb", true, false},
        {"(a)\\\\\\1", "a\\a", true, false},        // an escaped backslash, then a back-reference
        {"[x]\\9", "x9", true, false},
        {"a\\\\1", "a\\1", false, true},             // an escaped backslash and a digit
        {"[\\1]", "1", false, true},                 // brackets: a backslash and a digit
        {"[]\\1]+", "]\\1", false, true},
        {"[^]\\1]", "x", false, true},
        {"[[:digit:]\\1]", "7", false, true},
        {"[[.-.]\\1]", "-", false, true},
        {"a\\0", "a0", false, true},
        {"\\(\\)", "()", false, true},
    };
    // For every back-reference case the only log line expected is the fixed "Invalid back
    // reference" message, whatever the text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(RuleRegex::HoldsBackReference(c.expression), c.backReference);
        LogCapture log;
        EXPECT_EQ(RuleRegex(c.expression).IsValid(c.text), c.matches);
        if (c.backReference) {
            EXPECT_EQ(log.Lines(), std::vector<std::string>{"[RuleRegex::IsValid][regex error: Invalid back reference]"});
        }
    }
}

// Every answer agrees with the C library's own matcher, compiled and run as the selection
// describes it (extended syntax, case ignored, whole text up to its first zero byte), for the
// plain alternatives that are searched without it as for the expressions that go to it.
TEST(ConfigModel, RuleSelectionAgreesWithRegexec) {
    // The reference answer from regcomp and regexec with the same flags; a pattern that does not
    // compile counts as no match, as IsValid does, and c_str() ends the text at its first zero
    // byte.
    auto libraryMatches = [](const std::string& expression, const std::string& text) {
        regex_t compiled;
        if (regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_ICASE) != 0) return false;
        regmatch_t matches[10];
        const bool found = regexec(&compiled, text.c_str(), 10, matches, 0) == 0;
        regfree(&compiled);
        return found;
    };
    // About 800 repeated service lines make a text of tens of kilobytes, so the search runs over a
    // long input and not just short samples.
    std::string invoice = "<?xml version=\"1.0\"?>\n<inv:request xmlns:inv=\"urn:zelvik:bench:invoice:v3\">\n";
    for (int line = 0; line < 800; ++line)
        invoice += "  <inv:service code=\"00.0010\" amount=\"17.76\">Konsultation, erste 5 Min. \xc4rztlich</inv:service>\n";
    invoice += "</inv:request>\n";
    // The first group holds literals, dots and plain alternatives; the second holds expressions
    // with groups, classes, anchors and quantifiers.
    const std::vector<std::string> expressions = {
        "urn:zelvik:bench:invoice:v3", "URN:ZELVIK:BENCH:INVOICE:V3", "urn:zelvik:fixture:invoice:v1",
        "urn:zelvik:fixture:invoice:v1|rule=.invoice_v1.", "nothing|urn:zelvik:bench", "rule=.invoice_v1.",
        "inv:request", "</inv:request>", "erste.5", "erste..5", "e.s.e", ".", "...", "x.", ".x", "a|b",
        "Konsultation, erste", "\xc4rztlich", "\xe4rztlich", "<([A-Za-z0-9_]+:)?reminder[ >]", "inv:(request|x)",
        "^<\\?xml", "request>$", "a||b", "|a", "zelvik\\.bench", "17\\.76", "tail", "head", "\n  <inv",
        "````", "aaaazzzz", "aaaaaaaa", "zzzz@@", "@@@@",
        // Not literals alone: a text without the longest required run is refused before regexec.
        "<([A-Za-z0-9_]+:)?request[ >]", "<([a-z]+:)?REQUEST[ >]", "reques?t", "request?", "requ(e)st",
        "(x|inv):request", "a+request", "request{1,2}", "request*>", "request+>", "^inv", "^<\\?xml version",
        "[[:alpha:]]+:request", "[]a]request", "[^]a]nv:request", "inv\\:request", "x|inv:(request)",
        "e.s.e{2}", "(erste)+ 5", "erste (5)?", "(a(b)c)?urn:zelvik", "urn:zel[v]ik", "17[.]76",
        "[[.hyphen.]]request", "[[=a=]]request", "^$", "a$b", "<([A-Za-z0-9_]+:)?reminder[ >]|rule=.reminder.",
        "<(inv:)?request[ >]|^urn:zel", "req(u)est|erste+|(x)", "request|(x)", "a|<(inv:)?request>", "x?|request",
    };
    // Texts include the empty string, an embedded zero byte, newlines and tabs, mixed capitals and
    // bytes above 0x7F, so both the case folding and the early refusal are compared against the
    // library.
    const std::vector<std::string> texts = {
        invoice, "", "x", "ax", "xa", "head", std::string("head\0tail", 9), "rule=Xinvoice_v1X",
        "rule=\ninvoice_v1\n", "RULE=\xc4INVOICE_V1!", "urn:ZELVIK:bench:INVOICE:v3", "erste 5", "erste5",
        "ErStE\t\t5", "b", "E S E", "\xc4RZTLICH", "request>", "<?xml",
        // Capitals and their neighbours '@' and '[' across whole words of eight bytes.
        "<inv:request>", "<INV:REQUEST ", "<request>", "inv:requesst", "requet", "requ", "REQUESTT>", "aaaREQUEST",
        "x:request", "]request", "anv:request", "-request", "erste erste 5", "urn:zelvik", "rule=Xreminder!",
        "<inv:Reminder>", "RULE=reminder", "urn:zelvik:bench",
        "@@@@@@@@@@@@@@@@", "xxxAAAAZZZZzz[[[[", "\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xda\xda\xda" "AAAAzzzz", "ZZZZ@@@@ZZZZ@@@@Z",
    };
    // Every expression is checked against every text, and a failure names the expression and the
    // first 40 bytes of the text.
    for (const std::string& expression : expressions) {
        RuleRegex regex(expression);
        for (const std::string& text : texts)
            EXPECT_EQ(regex.IsValid(text), libraryMatches(expression, text))
                << "expression '" << expression << "' text '" << text.substr(0, 40) << "'";
    }
    // The same object stays right after its expression changes.
    RuleRegex regex("urn:zelvik:bench:invoice:v3");
    EXPECT_TRUE(regex.IsValid(invoice));
    regex.SetExpression("urn:zelvik:fixture");
    EXPECT_FALSE(regex.IsValid(invoice));
}

// A thread with a locale of its own gets the answers of regexec in that locale: in UTF-8 a '.'
// stands for a whole two-byte letter.
TEST(ConfigModel, RuleSelectionInAThreadsOwnLocale) {
    // Only LC_CTYPE is taken from the UTF-8 locale; if the system lacks it the test is skipped.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    bool fast = false, library = false;
    // uselocale changes only the calling thread, so the UTF-8 rules apply inside this thread
    // alone; the global locale is restored before the thread ends.
    std::thread([&] {
        uselocale(utf8);
        regex_t compiled;
        ASSERT_EQ(regcomp(&compiled, "a.b", REG_EXTENDED | REG_ICASE), 0);
        // In UTF-8 the '.' consumes the two-byte sequence between A and B, so "a.b" with case
        // ignored is expected to match.
        library = regexec(&compiled, "xA\xc3\x84" "B", 0, nullptr, 0) == 0;
        regfree(&compiled);
        fast = RuleRegex("a.b").IsValid("xA\xc3\x84" "B");
        uselocale(LC_GLOBAL_LOCALE);
    }).join();
    freelocale(utf8);
    EXPECT_TRUE(library);
    EXPECT_EQ(fast, library);
    // Back in the main thread under the C locale, '.' stands for one byte, so the two bytes
    // between A and B cannot match a single '.'.
    EXPECT_FALSE(RuleRegex("a.b").IsValid("xA\xc3\x84" "B"));  // one byte per '.' in the C locale
}

// Workers of several requests test the same rules at once while a configuration load sets a
// new expression: every answer is the one of the expression it ran with.
TEST(ConfigModel, RuleSelectionFromSeveralThreads) {
    // plain and extended must match the text on every call; changing is set to other expressions
    // while the workers read it.
    RuleRegex plain("urn:zelvik:bench|rule=.x.");
    RuleRegex extended("<([a-z]+:)?request[ >]");
    RuleRegex changing("alpha");
    // The 20000-byte padding makes each search long enough for calls from different threads to
    // overlap.
    const std::string text = "<inv:request xmlns:inv='urn:zelvik:bench'>" + std::string(20000, 'y') + "</inv:request>";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!plain.IsValid(text) || !extended.IsValid(text)) ++wrong;
                // The result is not checked because the expression may change between calls; this
                // call only has to run without a crash alongside SetExpression.
                const bool found = changing.IsValid(text);  // "alpha" never occurs, "bench" does
                (void)found;
            }
        });
    }
    // The main thread alternates the expression 200 times while the four workers are running.
    for (int i = 0; i < 200; ++i) changing.SetExpression(i % 2 ? "alpha" : "bench");
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // After the join no thread is left, so each expression gives a fixed answer: "bench" occurs in
    // the text and "alpha" does not.
    changing.SetExpression("bench");
    EXPECT_TRUE(changing.IsValid(text));
    changing.SetExpression("alpha");
    EXPECT_FALSE(changing.IsValid(text));
}

// The cases share one Config and run in order, so each expected selection depends on the one left
// by the case before it.
TEST(ConfigModel, TrustCenterSelectionTable) {
    Config config;
    config.AddTrustCenter(Center(1, "Nord"));
    config.AddTrustCenter(Center(2, "West"));
    config.AddTrustCenter(Center(1, "Nord zwei"));  // same number as the first
    config.AddTrustCenter(Center(3, ""));
    config.AddTrustCenter(Center(4, "West"));  // same name as the second
    const auto& centers = config.GetTrustCenters();
    struct Case {
        const char* what;
        std::function<void()> select;
        std::shared_ptr<CenterInfo> expected;
    };
    // An unknown number or name leaves the previous selection in place; an empty pointer clears
    // it, after which an unknown name leaves it empty.
    const std::vector<Case> cases = {
        {"by number", [&] { config.SetTrustCenter(2); }, centers[1]},
        {"equal numbers: the first", [&] { config.SetTrustCenter(1); }, centers[0]},
        {"unknown number keeps the selection", [&] { config.SetTrustCenter(99); }, centers[0]},
        {"by name", [&] { config.SetTrustCenter(std::string("Nord zwei")); }, centers[2]},
        {"equal names: the first", [&] { config.SetTrustCenter(std::string("West")); }, centers[1]},
        {"names are case-sensitive", [&] { config.SetTrustCenter(std::string("west")); }, centers[1]},
        {"empty name selects the center without name", [&] { config.SetTrustCenter(std::string()); }, centers[3]},
        {"number 0 matches nothing here", [&] { config.SetTrustCenter(0); }, centers[3]},
        {"by pointer", [&] { config.SetTrustCenter(centers[4]); }, centers[4]},
        {"empty pointer clears", [&] { config.SetTrustCenter(std::shared_ptr<CenterInfo>()); }, nullptr},
        {"unknown name with no selection", [&] { config.SetTrustCenter(std::string("Sued")); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.select();
        EXPECT_EQ(config.GetTrustCenter(), c.expected);
    }
}

// The expected items show the split rules: commas separate items, ASCII spaces, tabs, CR and LF
// are trimmed, one trailing empty item is dropped, and inner and leading empty items stay.
TEST(ConfigModel, RecipientItemsTable) {
    struct Case {
        std::string rcpt;
        std::vector<std::string> items;
    };
    // An empty string gives no items, while a string of only whitespace gives one empty item; the
    // byte 0xA0 is not trimmed.
    const std::vector<Case> cases = {
        {"", {}},
        {"ca1", {"ca1"}},
        {"ca1, ca2 ,,ca3,", {"ca1", "ca2", "", "ca3"}},
        {"one,", {"one"}},
        {",lead", {"", "lead"}},
        {" \t ", {""}},
        {"\ta b\r\n,c", {"a b", "c"}},
        {"\xA0x\xA0", {"\xA0x\xA0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rcpt);
        CenterInfo center;
        // Setting an earlier list first shows that SetRcpt replaces the items instead of appending
        // to them.
        center.SetRcpt("old, list");
        center.SetRcpt(c.rcpt);
        EXPECT_EQ(center.GetRcpt(), c.rcpt);
        EXPECT_EQ(center.GetRcptItems(), c.items);
    }
}

// Clear is expected to empty rules, centers and both document caches but to keep the selected
// center, the package name, both URLs and the timestamp.
TEST(ConfigModel, ClearKeepsSelectionAndTexts) {
    Config config;
    config.AddRule(CompleteRule("v1"));
    config.AddTrustCenter(Center(1, "A"));
    config.SetTrustCenter(1);
    config.SetPackageName("other.zip");
    config.SetUrlCert("http://c");
    config.SetUrlDown("http://d");
    config.SetTimestamp("123456789");
    // The caches are checked empty after Clear even though PrepareDocumentCache ran just before
    // it.
    config.PrepareDocumentCache();
    auto selected = config.GetTrustCenter();
    config.Clear();
    EXPECT_TRUE(config.GetRules().empty());
    EXPECT_TRUE(config.GetTrustCenters().empty());
    EXPECT_TRUE(config.GetXsdCache().empty());
    EXPECT_TRUE(config.GetXslCache().empty());
    // The selected center outlives the emptied list because the Config still holds its shared
    // pointer, so its labelNEW is still "A".
    EXPECT_EQ(config.GetTrustCenter(), selected);
    EXPECT_EQ(selected->GetLabelNEW(), "A");
    EXPECT_EQ(config.GetPackageName(), "other.zip");
    EXPECT_EQ(config.GetUrlCert(), "http://c");
    EXPECT_EQ(config.GetUrlDown(), "http://d");
    EXPECT_EQ(config.GetTimestamp(), "123456789");
}

// Apply is expected to throw when the validator or transformer has no document, or when the schema
// does not compile, with a message naming the class and method.
TEST(ConfigModel, ActionsNeedLoadedDocuments) {
    auto document = std::make_shared<XmlDoc>(std::string("<doc>text</doc>"));
    try {
        MakeValidator("a.xsd", false)->Apply(document);
        ADD_FAILURE() << "no exception";
    } catch (const velnor::common::RuntimeException& e) {
        EXPECT_EQ(e.Message(), "[Validator::Apply][no valid schema]");
    }
    auto broken = MakeValidator("a.xsd", false);
    broken->SetDocument(std::make_shared<XsdDoc>(kStylesheet));
    EXPECT_THROW(broken->Apply(document), velnor::common::RuntimeException);
    try {
        MakeTransformer("t.xsl", false)->Apply(document);
        ADD_FAILURE() << "no exception";
    } catch (const velnor::common::RuntimeException& e) {
        EXPECT_EQ(e.Message(), "[Transformer::Apply][no valid stylesheet]");
    }

    // With the loaded schema, Apply returns true for a doc root and false for any other root,
    // rather than throwing.
    EXPECT_TRUE(MakeValidator("a.xsd")->Apply(document));
    EXPECT_FALSE(MakeValidator("a.xsd")->Apply(std::make_shared<XmlDoc>(std::string("<other/>"))));

    auto transformer = MakeTransformer("t.xsl");
    // The value passes through QuoteParam and is expected to come out as the bare text invoice_v1
    // in the rule attribute.
    transformer->SetParams({{"ruleName", QuoteParam("invoice_v1")}});
    auto result = transformer->Apply(document);
    ASSERT_TRUE(result && result->GetDoc());
    EXPECT_NE(result->ToString(nullptr).find("<out rule=\"invoice_v1\">text</out>"), std::string::npos);
    // With no parameters the stylesheet falls back to its default, so the attribute is expected to
    // read "none".
    transformer->SetParams({});
    EXPECT_NE(transformer->Apply(document)->ToString(nullptr).find("rule=\"none\""), std::string::npos);
}
