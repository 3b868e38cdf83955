/*
 * Tests for SimpleInvoiceXmlParser, which turns the text of a keys document into a shared
 * SimpleInvoice, and for SimpleInvoice::ToString. The tests pin down how field elements are
 * matched: by local name, case-sensitively, and only inside a keys element. They also cover how
 * field text is collected and how the isAnnulment text becomes the storno flag. A parser object
 * reuses its invoice across successful parses but starts a fresh one after a failure. The last
 * test parses the serialised result of a fixture stylesheet.
 */
#include <gtest/gtest.h>

#include <string>

#include "invoice_keys.h"
#include "support/test_support.h"
#include "xml_doc.h"

using velnor::zelvik::SimpleInvoice;
using velnor::zelvik::SimpleInvoiceXmlParser;
using velnor::zelvik::XmlDoc;
using velnor::zelvik::XslDoc;

namespace {

// Each call builds a new parser, so tests using this helper never see fields left over from an
// earlier parse.
std::shared_ptr<SimpleInvoice> ParseKeys(const std::string& text) { return SimpleInvoiceXmlParser().Parse(text); }

TEST(SimpleInvoiceTest, NewObjectPrintsEmptyFieldsAndFalse) {
    // A default invoice prints every field empty, in this fixed order, and storno as the word
    // false.
    EXPECT_EQ(SimpleInvoice().ToString(),
              "SimpleInvoice:\n\tID       : \n\tAmount   : \n\tTimestamp: \n\tDate_End : \n\tesr      : \n"
              "\tean      : \n\tzsr      : \n\tstorno   : false\n");
}

TEST(SimpleInvoiceXmlParserTest, ReadsEveryFieldInAnyOrderWithAnyPrefix) {
    // The fields carry a bound prefix and come in a different order from the printed one, yet
    // ToString prints its own order, so matching ignores prefix and position.
    auto invoice = ParseKeys(
        "<k:keys xmlns:k=\"urn:x\"><k:ZSR>K1</k:ZSR><k:EAN>7601</k:EAN><k:isAnnulment>true</k:isAnnulment>"
        "<k:ESR>0100</k:ESR><k:DateEnd>2015-05-20</k:DateEnd><k:Amount>50.16</k:Amount>"
        "<k:Timestamp>1432111111</k:Timestamp><k:ID>R-42</k:ID></k:keys>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->ToString(),
              "SimpleInvoice:\n\tID       : R-42\n\tAmount   : 50.16\n\tTimestamp: 1432111111\n"
              "\tDate_End : 2015-05-20\n\tesr      : 0100\n\tean      : 7601\n\tzsr      : K1\n\tstorno   : true\n");
}

TEST(SimpleInvoiceXmlParserTest, KeepsBlanksAndLineBreaksOfValues) {
    // Whitespace around and inside a value is kept as is, including the newline before the closing
    // tag.
    auto invoice = ParseKeys("<keys>\n  <ID> R 1 \n</ID>\n  <Amount>\t5</Amount>\n</keys>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), " R 1 \n");
    EXPECT_EQ(invoice->GetAmount(), "\t5");
}

TEST(SimpleInvoiceXmlParserTest, StornoTexts) {
    struct Row {
        const char* text;
        bool storno;
    };
    // True for "true" in any case with surrounding whitespace, and for "1", "01", "1.0" and "1"
    // framed by a tab and CRLF. False for "2", "yes", empty text and 4294967297, which is 2^32 + 1
    // and does not wrap around to 1.
    const Row rows[] = {{" \n TRUE \n", true}, {"true", true}, {"False", false}, {"1", true},  {"01", true},
                        {"1.0", true},         {"", false},    {"0", false},     {"2", false}, {"yes", false},
                        {"\t1\r\n", true},     {"4294967297", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Each text goes through the static ParseStorno and through a full parse, so both paths
        // must agree.
        EXPECT_EQ(SimpleInvoiceXmlParser::ParseStorno(row.text), row.storno);
        auto invoice = ParseKeys(std::string("<keys><isAnnulment>") + row.text + "</isAnnulment></keys>");
        ASSERT_NE(invoice, nullptr);
        EXPECT_EQ(invoice->IsStorno(), row.storno);
    }
    // A self-closing isAnnulment has no text and gives false, like the empty string.
    auto empty = ParseKeys("<keys><isAnnulment/></keys>");
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->IsStorno());
}

TEST(SimpleInvoiceXmlParserTest, NamesAreCaseSensitive) {
    // Lower-case id and esr are ignored. The ID inside Keys is still within the outer keys
    // element, so it is read.
    auto invoice = ParseKeys("<keys><id>x</id><esr>y</esr><Keys><ID>z</ID></Keys></keys>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetEsr(), "");
    EXPECT_EQ(invoice->GetId(), "z");
}

TEST(SimpleInvoiceXmlParserTest, FieldOutsideKeysGetsEmptyText) {
    // ID before keys and ZSR after it stay empty: fields count only while inside a keys element.
    auto invoice = ParseKeys("<root><ID>outside</ID><keys><EAN>1</EAN></keys><ZSR>late</ZSR></root>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "");
    EXPECT_EQ(invoice->GetEan(), "1");
    EXPECT_EQ(invoice->GetZsr(), "");
}

TEST(SimpleInvoiceXmlParserTest, LaterKeysReplaceEarlierOnes) {
    // A second keys element overwrites only the fields it holds: ID becomes 2, while ESR and
    // storno from the first remain.
    auto invoice =
        ParseKeys("<r><keys><ID>1</ID><ESR>e1</ESR><isAnnulment>1</isAnnulment></keys><keys><ID>2</ID></keys></r>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "2");
    EXPECT_EQ(invoice->GetEsr(), "e1");
    EXPECT_TRUE(invoice->IsStorno());
}

TEST(SimpleInvoiceXmlParserTest, ChildElementClearsCollectedText) {
    // Text gathered before the child is dropped when the child opens, and the child's own text
    // does not carry over, so only the text after the child is kept.
    auto invoice = ParseKeys("<keys><ID>before<b>inner</b>after</ID></keys>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "after");
}

TEST(SimpleInvoiceXmlParserTest, TextIsReadUpToItsFirstZeroByte) {
    std::string text = "<keys><ID>1</ID></keys>";
    // The nine appended bytes begin with a zero byte; parsing stops there, so the tail is never
    // seen.
    auto invoice = ParseKeys(text + std::string("\0<garbage", 9));
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "1");
    // The explicit length keeps the zero byte in the string; it falls before the end tag, leaving
    // keys unclosed, so the result is null.
    EXPECT_EQ(ParseKeys(std::string("<keys>\0</keys>", 14)), nullptr);
}

TEST(SimpleInvoiceXmlParserTest, UnparsableTextGivesEmptyPointer) {
    // Empty text, a missing end tag, non-XML and a mismatched end tag each give null rather than a
    // partial invoice.
    for (const char* text : {"", "<keys><ID>1</ID>", "not xml", "<keys></Keys>"}) EXPECT_EQ(ParseKeys(text), nullptr) << text;
}

// Declared entities are never stored, so an entity bomb gives no invoice instead of expanding.
TEST(SimpleInvoiceXmlParserTest, OnlyPredefinedEntitiesAreResolved) {
    // Even this small nesting, where b would expand to 8 × 10 = 80 characters, is refused as a
    // whole.
    EXPECT_EQ(ParseKeys("<!DOCTYPE keys [<!ENTITY a \"AAAAAAAAAA\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                        "<keys><ID>&b;</ID></keys>"),
              nullptr);
    // The predefined entities and the character reference are resolved in place, giving "a&bA<".
    auto invoice = ParseKeys("<keys><ID>a&amp;b&#x41;&lt;</ID></keys>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "a&bA<");
}

TEST(SimpleInvoiceXmlParserTest, SecondParseFillsTheSameInvoice) {
    // Both calls use one parser: the second fills and returns the same object, so the EAN from the
    // first text survives.
    SimpleInvoiceXmlParser parser;
    auto first = parser.Parse("<keys><ID>1</ID><EAN>e</EAN></keys>");
    auto second = parser.Parse("<keys><ID>2</ID></keys>");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetId(), "2");
    EXPECT_EQ(first->GetEan(), "e");
}

TEST(SimpleInvoiceXmlParserTest, ParseAfterAFailureReadsIntoAFreshInvoice) {
    SimpleInvoiceXmlParser parser;
    // The unclosed keys element fails; the next parse then starts from an empty invoice instead of
    // a partly filled one.
    EXPECT_EQ(parser.Parse("<keys>"), nullptr);
    auto invoice = parser.Parse("<keys><ID>3</ID></keys>");
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "3");
}

// The way the work object gets its keys: duplicate_check stylesheet, serialised, then parsed.
TEST(SimpleInvoiceXmlParserTest, KeysOfAFixtureInvoice) {
    // The stylesheet runs with no parameters, and its result is serialised in its recorded
    // encoding before parsing.
    XslDoc keys(testsupport::ReadFileBytes(testsupport::SourcePath("tests/fixtures/xml/keys.xsl")));
    auto out = keys.Transform(
        std::make_shared<XmlDoc>(testsupport::ReadFileBytes(testsupport::SourcePath("tests/fixtures/xml/valid.xml"))),
        {});
    ASSERT_NE(out, nullptr);
    auto invoice = SimpleInvoiceXmlParser().Parse(out->ToString(nullptr));
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "R-2015-0042");
    EXPECT_EQ(invoice->GetAmount(), "50.16");
    EXPECT_EQ(invoice->GetTimestamp(), "1432111111");
    EXPECT_EQ(invoice->GetDateEnd(), "2015-05-20");
    EXPECT_EQ(invoice->GetEsr(), "010001628");
    EXPECT_EQ(invoice->GetEan(), "7601000000011");
    EXPECT_EQ(invoice->GetZsr(), "K123456");
    // The fixture invoice is not an annulment, so storno comes out false.
    EXPECT_FALSE(invoice->IsStorno());
}

}  // namespace
