/*
 * Tests for the libxml2 wrappers XmlDoc, XsdDoc and XslDoc, and for QuoteParam. XmlDoc parses text
 * into a document or nothing, and serialises it back in its recorded encoding. XsdDoc loads a
 * schema and validates XmlDoc objects, reporting each error to a handler. XslDoc transforms an
 * XmlDoc with a map of parameter expressions that QuoteParam builds from plain strings. Load and
 * input failures throw RuntimeException with fixed texts, and several verdicts and outputs are
 * compared with xmllint and xsltproc run on the same fixtures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/common/exception.h"
#include "support/test_support.h"
#include "xml_doc.h"

using velnor::common::RuntimeException;
using velnor::zelvik::QuoteParam;
using velnor::zelvik::XmlDoc;
using velnor::zelvik::XsdDoc;
using velnor::zelvik::XslDoc;
using namespace testsupport;

namespace {

// Fixtures come from the source tree, so the tests and the external tools read the same files.
std::string Fixture(const std::string& name) { return SourcePath("tests/fixtures/xml/" + name); }
std::string FixtureText(const std::string& name) { return ReadFileBytes(Fixture(name)); }

// Runs f and returns the DisplayText of the RuntimeException it throws, after checking its code is
// 0. Other exceptions propagate, and "(nothing thrown)" makes a missing throw visible in the
// comparison.
template <class F>
std::string ThrownMessage(F&& f) {
    try {
        f();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.Code(), 0);
        return e.DisplayText();
    }
    return "(nothing thrown)";
}

// The context must be a vector of strings; each error adds "line: message", using an empty message
// when none is given.
void CountError(void* context, xmlErrorPtr error) {
    auto* errors = static_cast<std::vector<std::string>*>(context);
    errors->push_back(std::to_string(error->line) + ": " + (error->message ? error->message : ""));
}

// ---- XmlDoc

TEST(XmlDocTest, EmptyOrMalformedTextGivesNoDocumentAndEmptyDump) {
    // Empty text, a malformed fixture and an unclosed element each give a null document, and
    // ToString on it gives "".
    for (const std::string& text : {std::string(), FixtureText("not_wellformed.xml"), std::string("<a>")}) {
        XmlDoc doc(text);
        EXPECT_EQ(doc.GetDoc(), nullptr);
        EXPECT_EQ(doc.ToString(nullptr), "");
    }
}

TEST(XmlDocTest, ToStringKeepsTheRecordedEncoding) {
    XmlDoc utf8(FixtureText("valid.xml"));
    ASSERT_NE(utf8.GetDoc(), nullptr);
    std::string dump = utf8.ToString(nullptr);
    // rfind with position 0 tests for a prefix: the dump starts with a UTF-8 declaration, and the
    // non-ASCII name keeps its UTF-8 bytes.
    EXPECT_EQ(dump.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("Krankenkasse S\xC3\xA4ntis"), std::string::npos);

    XmlDoc latin1(FixtureText("valid_storno.xml"));
    std::string latin1Dump = latin1.ToString(nullptr);
    // A Latin-1 document is written back in Latin-1; its accented letter stays a single byte.
    EXPECT_EQ(latin1Dump.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    EXPECT_NE(latin1Dump.find("Caisse L\xE9man"), std::string::npos);

    XmlDoc bare("<a>x</a>");
    // With no encoding in the input, the declaration names none, and a newline follows the root.
    EXPECT_EQ(bare.ToString(nullptr), "<?xml version=\"1.0\"?>\n<a>x</a>\n");
}

TEST(XmlDocTest, ToStringOfSixteenBitEncodingIsNotCutAtZeroBytes) {
    std::string utf16 = "\xFF\xFE";
    // Each character followed by a zero byte, after the FF FE mark, makes UTF-16LE text full of
    // zero bytes.
    for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>x</a>")) {
        utf16 += c;
        utf16 += '\0';
    }
    XmlDoc doc(utf16);
    ASSERT_NE(doc.GetDoc(), nullptr);
    std::string dump = doc.ToString(nullptr);
    // A dump cut at the first zero byte would be only a few bytes long; more than 40 bytes, plus a
    // clean reparse, show it is whole.
    EXPECT_GT(dump.size(), 40u);
    XmlDoc reparsed(dump);
    ASSERT_NE(reparsed.GetDoc(), nullptr);
    // An explicit encoding in ToString overrides the recorded one.
    EXPECT_EQ(reparsed.ToString("UTF-8"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x</a>\n");
}

TEST(XmlDocTest, InvoicesAreParsedWithoutEntitySubstitution) {
    TempDir dir;
    WriteFileBytes(dir / "secret.txt", "SECRET");
    // The external entity names a real file; its text must not reach the dump, so the entity is
    // neither substituted nor read.
    XmlDoc doc("<!DOCTYPE a [<!ENTITY e SYSTEM \"" + dir / "secret.txt" + "\">]><a>&e;</a>");
    ASSERT_NE(doc.GetDoc(), nullptr);
    EXPECT_EQ(doc.ToString(nullptr).find("SECRET"), std::string::npos);
}

// ---- XsdDoc

// Text above libxml2's default limit of 10 MB in one text node or attribute value is read when
// large text is allowed, unless the document declares entities: then the default limits hold, so
// that an entity cannot expand without bound.
TEST(XmlDocTest, LargeTextIsReadWhenAllowedButNoEntityExpandsWithoutBound) {
    // Base64 as an attachment holds it: lines of 76 characters.
    std::string big;
    // Repeated until the text passes 11,000,000 bytes, above the 10 MB default.
    const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0+/\n";
    while (big.size() < 11 * 1000 * 1000) big += line;
    // a is a literal, and each level from b to h refers ten times to the one before, so h expands
    // to 10^7 copies of a's text.
    std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    for (char level = 'b'; level <= 'h'; ++level) {
        laughs += std::string("<!ENTITY ") + level + " \"";
        for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><r v=\"&h;\"/>";  // about 680 MB once expanded
    struct Case {
        const char* label;
        std::string text;
        // Whether the text parses with default options and with large text allowed.
        bool parsedByDefault, parsedWithLargeText;
    };
    // Only the cases with entity declarations plus large or exploding text fail in both modes; a
    // small entity alone parses either way.
    const std::vector<Case> cases = {
        {"one text node with a letter outside ASCII", "<r><a>\xc3\xa9" + big + "</a></r>", false, true},
        {"one text node in ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a>" + big + "</a></r>", false, true},
        {"one attribute value", "<r a=\"" + big + "\"/>", false, true},
        {"text below the limit", "<r>" + big.substr(0, 9 * 1000 * 1000) + "</r>", true, true},
        {"a small entity", "<!DOCTYPE r [<!ENTITY e \"entity text\">]><r>&e;</r>", true, true},
        {"a large text node beside an entity", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;\xc3\xa9" + big + "</r>", false, false},
        {"entities that expand exponentially", laughs, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(XmlDoc(c.text).GetDoc() != nullptr, c.parsedByDefault);
        // The second constructor argument true allows large text.
        XmlDoc large(c.text, true);
        EXPECT_EQ(large.GetDoc() != nullptr, c.parsedWithLargeText);
    }
    // The large text node arrives whole.
    XmlDoc large("<r><a>\xc3\xa9" + big + "</a></r>", true);
    ASSERT_NE(large.GetDoc(), nullptr);
    // The root holds only element a, so its content is a's text; comparing the whole string shows
    // nothing was cut.
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(large.GetDoc()));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)), "\xc3\xa9" + big);
    // xmlNodeGetContent returns a copy that the caller frees with xmlFree.
    xmlFree(content);
}

TEST(XsdDocTest, EmptyTextThrows) {
    // Empty schema text throws from the constructor itself.
    EXPECT_EQ(ThrownMessage([] { XsdDoc doc(""); }),
              "Runtime exception: XsdDoc::LoadFromMemory: unable to create schema parser context");
}

TEST(XsdDocTest, TextThatIsNoSchemaLeavesNoSchemaAndNoText) {
    // A stylesheet is well-formed XML but no schema: no exception, just a null schema and empty
    // text, and Validate then throws.
    XsdDoc doc(FixtureText("anonymise.xsl"));
    EXPECT_EQ(doc.GetDoc(), nullptr);
    EXPECT_EQ(doc.GetText(), "");
    auto invoice = std::make_shared<XmlDoc>(FixtureText("valid.xml"));
    EXPECT_EQ(ThrownMessage([&] { doc.Validate(invoice); }), "Runtime exception: XsdDoc::Validate: no schem available");
}

TEST(XsdDocTest, ReloadDropsTheOldSchemaAndKeepsTheLastGoodText) {
    const std::string schemaText = FixtureText("invoice.xsd");
    XsdDoc doc(schemaText);
    ASSERT_NE(doc.GetDoc(), nullptr);
    EXPECT_EQ(doc.GetText(), schemaText);
    // A failed reload drops the old schema, but GetText keeps the last text that loaded; empty
    // text throws as in the constructor.
    doc.LoadFromMemory("<not-a-schema/>");
    EXPECT_EQ(doc.GetDoc(), nullptr);
    EXPECT_EQ(doc.GetText(), schemaText);
    EXPECT_THROW(doc.LoadFromMemory(""), RuntimeException);
    EXPECT_EQ(doc.GetDoc(), nullptr);
}

TEST(XsdDocTest, AbsentOrUnparsedDocumentThrows) {
    XsdDoc schema(FixtureText("invoice.xsd"));
    const std::string expected = "Runtime exception: XsdDoc::Validate: doc is not a valid xml document";
    // A null pointer and an XmlDoc whose text did not parse get the same message.
    EXPECT_EQ(ThrownMessage([&] { schema.Validate(nullptr); }), expected);
    EXPECT_EQ(ThrownMessage([&] { schema.Validate(std::make_shared<XmlDoc>("")); }), expected);
}

// The verdicts agree with xmllint --schema; every validity error reaches the handler.
TEST(XsdDocTest, VerdictsMatchXmllint) {
    struct Row {
        const char* file;
        size_t minErrors;
    };
    // minErrors is a lower bound on handler calls for the invalid files.
    const Row rows[] = {{"valid.xml", 0}, {"valid_storno.xml", 0}, {"invalid_two_errors.xml", 2},
                        {"invalid_missing_balance.xml", 2}, {"wrong_namespace.xml", 1}};
    XsdDoc schema(FixtureText("invoice.xsd"));
    ASSERT_NE(schema.GetDoc(), nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::vector<std::string> errors;
        bool ours = schema.Validate(std::make_shared<XmlDoc>(FixtureText(row.file)), CountError, &errors);
        // xmllint's messages on stderr are discarded; only its exit code is compared, 0 for valid
        // and 3 for a validation failure.
        CommandResult peer = RunCommand("xmllint --noout --schema " + ShellQuote(Fixture("invoice.xsd")) + " " +
                                        ShellQuote(Fixture(row.file)) + " 2>/dev/null");
        ASSERT_TRUE(peer.exitCode == 0 || peer.exitCode == 3) << peer.exitCode;
        // Our boolean verdict must match xmllint's.
        EXPECT_EQ(ours, peer.exitCode == 0);
        if (ours)
            EXPECT_TRUE(errors.empty());
        else
            EXPECT_GE(errors.size(), row.minErrors);
    }
}

TEST(XsdDocTest, TwoErrorsGiveOneHandlerCallEach) {
    XsdDoc schema(FixtureText("invoice.xsd"));
    std::vector<std::string> errors;
    EXPECT_FALSE(schema.Validate(std::make_shared<XmlDoc>(FixtureText("invalid_two_errors.xml")), CountError, &errors));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("3: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("8: ", 0), 0u) << errors[1];
}

// ---- XslDoc

TEST(XslDocTest, LoadFailuresThrowTheirTexts) {
    // Ill-formed or empty text fails at parsing. Well-formed XML that is no stylesheet fails at
    // the second step, with its own message.
    EXPECT_EQ(ThrownMessage([] { XslDoc doc("<xsl:stylesheet"); }),
              "Runtime exception: XslDoc::LoadFromMemeory: unable to parse xsl from memory");
    EXPECT_EQ(ThrownMessage([] { XslDoc doc(""); }),
              "Runtime exception: XslDoc::LoadFromMemeory: unable to parse xsl from memory");
    EXPECT_EQ(ThrownMessage([] { XslDoc doc("<plain>no stylesheet</plain>"); }),
              "Runtime exception: XslDoc::LoadFromDoc: unable to parse xsl from doc");
}

TEST(XslDocTest, TransformOfAbsentOrUnparsedDocumentThrows) {
    XslDoc xsl(FixtureText("anonymise.xsl"));
    const std::string expected = "Runtime exception: XslDoc::Transform: unable to transform because doc is not valid";
    // The same text is thrown with or without parameters when the input is null or did not parse.
    EXPECT_EQ(ThrownMessage([&] { xsl.Transform(nullptr, {}); }), expected);
    EXPECT_EQ(ThrownMessage([&] { xsl.Transform(std::make_shared<XmlDoc>("<a"), {{"p", "'x'"}}); }), expected);
}

TEST(XslDocTest, TerminatingMessageGivesEmptyResult) {
    XslDoc xsl(FixtureText("terminate.xsl"));
    // A fixture that stops the transformation gives null rather than an exception.
    EXPECT_EQ(xsl.Transform(std::make_shared<XmlDoc>("<a/>"), {}), nullptr);
}

TEST(XslDocTest, StylesheetOptionsSubstituteEntitiesAndDropCdata) {
    // The stylesheet's declared entity is replaced and its CDATA becomes plain text, so < and >
    // are escaped in the output.
    XslDoc xsl(
        "<!DOCTYPE xsl:stylesheet [<!ENTITY greeting \"hello\">]>"
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><out><xsl:text>&greeting;<![CDATA[ <world>]]></xsl:text></out></xsl:template>"
        "</xsl:stylesheet>");
    auto out = xsl.Transform(std::make_shared<XmlDoc>("<a/>"), {});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ToString(nullptr), "<?xml version=\"1.0\"?>\n<out>hello &lt;world&gt;</out>\n");
}

TEST(XslDocTest, SourceDocumentIsNotChanged) {
    auto invoice = std::make_shared<XmlDoc>(FixtureText("valid.xml"));
    // Serialising the input before and after catches any change the transformation makes to the
    // tree it is given.
    const std::string before = invoice->ToString(nullptr);
    XslDoc xsl(FixtureText("anonymise.xsl"));
    ASSERT_NE(xsl.Transform(invoice, {}), nullptr);
    EXPECT_EQ(invoice->ToString(nullptr), before);
}

// Results equal xsltproc's output byte for byte, for the five transfer parameters.
TEST(XslDocTest, ResultsMatchXsltproc) {
    // Values with apostrophes, quotes, braces and a space exercise QuoteParam; xsltproc receives
    // the raw values as --stringparam.
    const std::map<std::string, std::string> values = {{"libVersion", "3.1.4"},
                                                       {"machineID", "{0F8E-11}"},
                                                       {"rcpt", "7601000000028"},
                                                       {"filename", "O'Neill 2015.xml"},
                                                       {"ruleName", "rule \"A\""}};
    XslDoc xsl(FixtureText("anonymise.xsl"));
    for (const char* invoice : {"valid.xml", "valid_storno.xml"}) {
        SCOPED_TRACE(invoice);
        std::map<std::string, std::string> parameters;
        std::string peerArguments;
        for (const auto& [name, value] : values) {
            // libxslt reads parameters as XPath expressions, so each value is first quoted into a
            // string literal.
            parameters[name] = QuoteParam(value);
            peerArguments += " --stringparam " + name + " " + ShellQuote(value);
        }
        auto out = xsl.Transform(std::make_shared<XmlDoc>(FixtureText(invoice)), parameters);
        ASSERT_NE(out, nullptr);
        CommandResult peer =
            RunCommand("xsltproc" + peerArguments + " " + ShellQuote(Fixture("anonymise.xsl")) + " " +
                       ShellQuote(Fixture(invoice)));
        ASSERT_EQ(peer.exitCode, 0);
        EXPECT_EQ(out->ToString(nullptr), peer.output);
        // The fixture joins the five values with | in a transfer attribute, escaping the double
        // quotes as &quot;.
        EXPECT_NE(peer.output.find("transfer=\"3.1.4|{0F8E-11}|7601000000028|O'Neill 2015.xml|rule &quot;A&quot;\""),
                  std::string::npos);
    }
}

TEST(XslDocTest, EmptyParameterMapLeavesStylesheetDefaults) {
    XslDoc xsl(FixtureText("echo_param.xsl"));
    auto out = xsl.Transform(std::make_shared<XmlDoc>("<a/>"), {});
    ASSERT_NE(out, nullptr);
    // Without p, the stylesheet's own default "unset" is output.
    EXPECT_NE(out->ToString(nullptr).find("<value>unset</value>"), std::string::npos);
}

// ---- QuoteParam

TEST(QuoteParamTest, Forms) {
    // An empty value becomes two apostrophes.
    EXPECT_EQ(QuoteParam(""), "''");
    EXPECT_EQ(QuoteParam("2015-05-20"), "'2015-05-20'");
    // A value containing an apostrophe is wrapped in double quotes, and one containing double
    // quotes in apostrophes.
    EXPECT_EQ(QuoteParam("O'Neill.xml"), "\"O'Neill.xml\"");
    EXPECT_EQ(QuoteParam("say \"hi\""), "'say \"hi\"'");
    // With both kinds, concat joins apostrophe-quoted pieces with "'" standing in for each
    // apostrophe: 'it', "'", 's "x"'.
    EXPECT_EQ(QuoteParam("it's \"x\""), "concat('it', \"'\", 's \"x\"')");
    // A leading apostrophe yields an empty first piece ''.
    EXPECT_EQ(QuoteParam("'\""), "concat('', \"'\", '\"')");
}

// Every value comes back unchanged through our transformation and through xsltproc evaluating the
// same expression; where xsltproc can quote the value itself, its result is the same too.
TEST(QuoteParamTest, RoundTripsThroughLibxsltAndXsltproc) {
    const std::vector<std::string> values = {"",         "2015-05-20",  "O'Neill.xml", "say \"hi\"",  "it's \"both\"",
                                             "'",        "''",          "\"'\"",       "'lead",       "trail'",
                                             "a''b\"\"c", "Z\xC3\xBCrich", "<&>",        "$p concat(1)"};
    XslDoc xsl(FixtureText("echo_param.xsl"));
    auto input = std::make_shared<XmlDoc>("<a/>");
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        // Reparsing the output and reading the root's content shows the literal evaluates to
        // exactly the original value.
        auto out = xsl.Transform(input, {{"p", QuoteParam(value)}});
        ASSERT_NE(out, nullptr);
        const std::string ours = out->ToString(nullptr);
        auto reparsed = std::make_shared<XmlDoc>(ours);
        ASSERT_NE(reparsed->GetDoc(), nullptr);
        xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(reparsed->GetDoc()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(content)), value);
        xmlFree(content);

        const std::string stylesheet = ShellQuote(Fixture("echo_param.xsl"));
        CommandResult byExpression =
            RunCommand("echo '<a/>' | xsltproc --param p " + ShellQuote(QuoteParam(value)) + " " + stylesheet + " -");
        EXPECT_EQ(byExpression.exitCode, 0);
        EXPECT_EQ(byExpression.output, ours);
        // This is the case where the value lacks either apostrophes or double quotes.
        if (value.find('\'') == std::string::npos || value.find('"') == std::string::npos) {
            CommandResult byString =
                RunCommand("echo '<a/>' | xsltproc --stringparam p " + ShellQuote(value) + " " + stylesheet + " -");
            EXPECT_EQ(byString.output, ours);
        }
    }
}

}  // namespace
