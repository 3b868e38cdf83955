/*
 * Tests the reading side: XmlRpcResponse::Read and XmlRpcValue::Read on an XmlRpcInputStream, and
 * the lower-level XmlRpcTagReader. Every result is turned into Canonical text. Outcome also turns
 * the two kinds of error into comparable strings, so one table row can expect either a value or a
 * failure. Answers come from several sources: Python-generated answers, hand-written value texts
 * read both inside a response and alone, whole-document shapes, nesting depth, and every prefix of
 * one answer. Tests that compare DateTime text pin TZ with ScopedTimeZone, because reading and
 * writing use local time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canonical.h"
#include "common/exception.h"
#include "support/test_support.h"
#include "time_zone.h"
#include "xmlrpc.h"

using namespace velnor::zelvik;
using xmlrpctest::Canonical;
using xmlrpctest::Hex;
using xmlrpctest::ScopedTimeZone;

namespace {

// The value read, or what was thrown: "throw:<text>" for a C string, "runtime" for an exception.
template <class ReadFunction>
std::string Outcome(ReadFunction read) {
    // Only these two exception kinds are turned into text; any other exception leaves Outcome and
    // fails the test.
    try {
        return Canonical(read());
    } catch (const char* text) {
        return std::string("throw:") + text;
    } catch (const velnor::common::RuntimeException&) {
        return "runtime";
    }
}

std::string ReadResponse(const std::string& document) {
    // The lambda runs inside Outcome before ReadResponse returns, so capturing the document by
    // reference is enough.
    return Outcome([&] {
        XmlRpcInputStream in(document);
        XmlRpcResponse response;
        response.Read(in);
        // Value is the first param's value, or the fault struct for a fault answer; DocumentShapes
        // shows None when neither params nor param is present.
        return response.Value();
    });
}

std::string ReadValue(const std::string& text) {
    return Outcome([&] {
        // Reads the value element with no envelope, so HandWrittenTexts can check that both paths
        // give the same outcome.
        XmlRpcInputStream in(text);
        XmlRpcValue value;
        value.Read(in);
        return value;
    });
}

// Wraps one value element in a minimal methodResponse with one param. The tags are separated by
// line breaks that the reader must skip, and the text ends with a trailing line break that
// TruncatedAnswersNeverCrash relies on.
std::string Response(const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param>\n" + value +
           "\n</param>\n</params>\n</methodResponse>\n";
}

// Expected outcome of a String value, e.g. S("ab") is "s:6162".
std::string S(const std::string& text) { return "s:" + Hex(text); }

}  // namespace

// Every answer that Python's xmlrpc.client.dumps writes reads as the value Python wrote.
TEST(XmlRpcReader, ReadsPythonAnswers) {
    ScopedTimeZone utc("UTC");
    testsupport::TempDir dir;
    // The peer's "dumps" mode writes cases.txt into the directory, plus one <name>.xml answer for
    // each line of it.
    const auto made = testsupport::RunCommand(
        "python3 " + testsupport::ShellQuote(testsupport::SourcePath("tests/peers/xmlrpc_peer.py")) +
        " dumps " + testsupport::ShellQuote(dir.path()));
    ASSERT_EQ(made.exitCode, 0);
    std::istringstream cases(testsupport::ReadFileBytes(dir / "cases.txt"));
    std::string line;
    int count = 0;
    while (std::getline(cases, line)) {
        // Each line is split at its tab: the case name before it, the expected canonical text
        // after it.
        const std::string name = line.substr(0, line.find('\t'));
        const std::string expected = line.substr(line.find('\t') + 1);
        EXPECT_EQ(ReadResponse(testsupport::ReadFileBytes(dir / (name + ".xml"))), expected) << name;
        ++count;
    }
    // Keeps the test from passing when the peer wrote few or no cases and the loop ran nearly
    // empty.
    EXPECT_GE(count, 25);
}

TEST(XmlRpcReader, HandWrittenTexts) {
    ScopedTimeZone utc("UTC");
    // The rows record how the reader behaves. Ints parse like strtol and saturate at the 32-bit
    // bounds. Any nonzero boolean digit is true, but the word "true" reads as 0. Only the compact
    // 17-character dateTime form is accepted. Exactly four entities are decoded, in one pass.
    // Base64 ignores blanks but malformed padding or characters raise RuntimeException.
    struct Row {
        const char* name;
        std::string value;  // a value element, read inside a response
        std::string expected;
    } rows[] = {
        {"plain text is a string", "<value>plain text</value>", S("plain text")},
        {"untyped text unescaped", "<value>a&lt;b</value>", S("a<b")},
        {"i4", "<value><i4>7</i4></value>", "i:7"},
        {"int like strtol", "<value><int> -12abc</int></value>", "i:-12"},
        {"int plus sign", "<value><int>+5</int></value>", "i:5"},
        {"int without digits", "<value><int>x</int></value>", "i:0"},
        {"int saturates high", "<value><int>99999999999</int></value>", "i:2147483647"},
        {"int saturates low", "<value><int>-99999999999</int></value>", "i:-2147483648"},
        {"boolean 2 is true", "<value><boolean>2</boolean></value>", "b:1"},
        {"boolean 0", "<value><boolean>0</boolean></value>", "b:0"},
        {"boolean word is false", "<value><boolean>true</boolean></value>", "b:0"},
        {"double like strtod", "<value><double>1e3x</double></value>", "d:1000"},
        {"double without number", "<value><double>abc</double></value>", "d:0"},
        {"dateTime", "<value><dateTime.iso8601>19700102T00:00:01</dateTime.iso8601></value>",
         "t:19700102T00:00:01"},
        {"dateTime with dashes", "<value><dateTime.iso8601>2024-01-02T03:04:05</dateTime.iso8601></value>",
         "throw:Invalid type conversion"},
        {"dateTime too short", "<value><dateTime.iso8601>20240102T03:04</dateTime.iso8601></value>",
         "throw:Invalid type conversion"},
        {"empty value", "<value></value>", "throw:Invalid XML"},
        {"self-closing nil vanishes", "<value><nil/></value>", "throw:Invalid XML"},
        {"nil with blank is a tag", "<value><nil /></value>", S("")},
        // The nil reader's failed close eats "</value>"; the array loses what follows.
        {"nil with blank breaks an array",
         "<value><array><data><value><nil /></value><value>2</value></data></array></value>", "A[s:]"},
        {"unknown type is a string", "<value><foo>bar</foo></value>", S("bar")},
        {"entities once, four only", "<value><string>&amp;quot; &quot; &#13; &apos;&#xD;&lt;&gt;</string></value>",
         S("&quot; &quot; &#13; &apos;\r<>")},
        {"raw CR kept", "<value><string>a\r\nb</string></value>", S("a\r\nb")},
        {"base64 padded", "<value><base64>QUI=</base64></value>", "B:4142"},
        {"base64 blanks around", "<value><base64>  QUJD\n</base64></value>", "B:414243"},
        {"base64 blanks inside", "<value><base64>QU\r\n J\tD</base64></value>", "B:414243"},
        {"base64 empty", "<value><base64></base64></value>", "B:"},
        {"base64 only blanks", "<value><base64>\n</base64></value>", "B:"},
        {"base64 short", "<value><base64>QUJ</base64></value>", "runtime"},
        {"base64 three pads", "<value><base64>Q===</base64></value>", "runtime"},
        {"base64 pad inside", "<value><base64>QQ==QUJD</base64></value>", "runtime"},
        {"base64 bad character", "<value><base64>QU*D</base64></value>", "runtime"},
        {"duplicate names kept",
         "<value><struct><member><name>a</name><value>1</value></member>"
         "<member><name>a</name><value>2</value></member></struct></value>",
         "S{61=" + S("1") + ",61=" + S("2") + "}"},
        {"member without name first ends struct",
         "<value><struct><member><value>1</value><name>a</name></member>"
         "<member><name>b</name><value>2</value></member></struct></value>",
         "S{}"},
        {"member names not unescaped",
         "<value><struct><member><name>a&amp;b</name><value><int>1</int></value></member></struct></value>",
         "S{" + Hex("a&amp;b") + "=i:1}"},
        {"attributes, comments, instructions ignored",
         "<value kind=\"x\"><!-- note --><?pi data?><array><data>\n <value> <i4>1</i4> </value>\n"
         "<!--x--><value><string>two</string></value></data></array></value>",
         "A[i:1," + S("two") + "]"},
        {"array without data", "<value><array></array></value>", "A[]"},
    };
    // Both paths must agree: the response path also checks the envelope around the value, the
    // other reads the value element only.
    for (const Row& row : rows) {
        EXPECT_EQ(ReadResponse(Response(row.value)), row.expected) << row.name;
        EXPECT_EQ(ReadValue(row.value), row.expected) << row.name << " (value alone)";
    }
}

// Rows cover whole documents. Nothing but a methodResponse after the prolog and comments is
// accepted. A response missing params or param gives None rather than an error. Any cut before the
// final closing tag fails.
TEST(XmlRpcReader, DocumentShapes) {
    struct Row {
        const char* name;
        std::string document;
        std::string expected;
    } rows[] = {
        // Anything but a methodResponse is no answer at all.
        {"empty input", "", "throw:Invalid XML"},
        {"only blanks", " \r\n", "throw:Invalid XML"},
        {"not a response", "<methodCall><params><param><value>x</value></param></params></methodCall>",
         "throw:Invalid XML"},
        {"html page", "<!DOCTYPE html>\n<html><head><title>502</title></head><body>Bad Gateway</body></html>",
         "throw:Invalid XML"},
        {"plain text", "Bad Gateway", "throw:Invalid XML"},
        {"chunked body", "40\r\n<methodResponse><params><param><value>x</value></param></params>\r\n"
         "11\r\n</methodResponse>\r\n0\r\n\r\n", "throw:Invalid XML"},
        {"neither params nor fault", "<methodResponse><other>1</other></methodResponse>", "N"},
        {"params without param", "<methodResponse><params><value>x</value></params></methodResponse>", "N"},
        {"fault",
         "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>3</int></value>"
         "</member><member><name>faultString</name><value>no</value></member></struct></value></fault>"
         "</methodResponse>",
         "S{" + Hex("faultCode") + "=i:3," + Hex("faultString") + "=" + S("no") + "}"},
        // "--->" does not end a comment: the search starts over after the third dash.
        {"comment with three dashes", "<!-- a --->b --><methodResponse><params><param><value>x</value>"
         "</param></params></methodResponse>", S("x")},
        {"declaration with attributes", "<?xml version='1.0' encoding='UTF-8'?>\r\n<methodResponse>\r\n"
         "<params><param><value><int>9</int></value></param></params></methodResponse>\r\n", "i:9"},
        // An answer cut short is no answer, whatever it held so far.
        {"truncated after value", "<methodResponse><params><param><value><int>4</int>", "throw:Invalid XML"},
        {"truncated in text", "<methodResponse><params><param><value><string>abc", "throw:Invalid XML"},
        {"truncated in the closing tag",
         "<methodResponse><params><param><value>x</value></param></params></methodResponse", "throw:Invalid XML"},
        {"truncated fault", "<methodResponse><fault><value><struct><member><name>faultCode</name>",
         "throw:Invalid XML"},
        {"closing tag with blanks", "<methodResponse><params><param><value>x</value></param></params></methodResponse \r\n>\n\n",
         S("x")},
        {"truncated in tag", "<methodResponse><params><param><value><str", "throw:Invalid XML"},
    };
    for (const Row& row : rows) EXPECT_EQ(ReadResponse(row.document), row.expected) << row.name;
}

TEST(XmlRpcTagReader, TagsTextAndClosing) {
    // In this text "<?xml?>" is skipped, "a" opens with its attribute ignored, and "</e>" later
    // fails to match the open "d".
    const std::string text = "<?xml?> <a x='1'><b/><c />text</c></a><d></e>";
    XmlRpcInputStream in(text);
    XmlRpcTagReader reader(in);
    // Closing all on an empty stack counts as success, while closing one tag fails because there
    // is none.
    EXPECT_TRUE(reader.CloseAll());  // empty stack
    EXPECT_FALSE(reader.CloseTag());
    EXPECT_EQ(reader.NextTag(), "a");
    EXPECT_EQ(reader.NextTag(), "c");  // <b/> vanished, "<c />" opens
    EXPECT_EQ(reader.NextTag(), "");   // text follows
    EXPECT_EQ(reader.ReadText(), "text");
    // NextTag has already consumed "</", which is why the reader is in a tag, ReadText refuses,
    // and CloseTag needs only "c>".
    EXPECT_EQ(reader.NextTag(), "");   // closing tag begun
    EXPECT_TRUE(reader.InTag());
    EXPECT_THROW(reader.ReadText(), const char*);
    EXPECT_TRUE(reader.CloseTag());    // collects "c>"
    EXPECT_TRUE(reader.CloseTag());    // "</a>"
    EXPECT_TRUE(reader.OpenTags().empty());
    EXPECT_EQ(reader.NextTag(), "d");
    EXPECT_FALSE(reader.CloseAll());   // "</e>" does not match
    EXPECT_EQ(reader.OpenTags(), std::vector<std::string>{"d"});
    EXPECT_EQ(reader.NextTag(), "");   // end of input
}

TEST(XmlRpcStruct, GetGivesFirstOrNone) {
    // Add keeps duplicate names in order: Get returns the first match, and a missing name yields a
    // None value instead of throwing.
    XmlRpcStruct members;
    members.Add("a", XmlRpcValue::MakeInt(1));
    members.Add("a", XmlRpcValue::MakeInt(2));
    EXPECT_EQ(members.Get("a").AsInt(), 1);
    EXPECT_EQ(members.Get("b").Type(), XmlRpcType::None);
    EXPECT_EQ(members.Size(), 2u);
}

TEST(XmlRpcValue, AccessorsRefuseOtherTypes) {
    // Index equals TypeCode: 0 None, 1 Int, 2 Double, 3 Boolean (the int constructor makes a
    // Boolean, so MakeInt is needed for Int), 4 String, 5 DateTime, 6 Base64, 7 Array, 8 Struct.
    const XmlRpcValue values[] = {XmlRpcValue(), XmlRpcValue::MakeInt(1), XmlRpcValue::MakeDouble(1),
                                  XmlRpcValue(1), XmlRpcValue("s"), XmlRpcValue::MakeDateTime(1),
                                  XmlRpcValue::MakeBase64("b"), XmlRpcValue(XmlRpcArray()),
                                  XmlRpcValue(XmlRpcStruct())};
    for (int code = 0; code <= 8; ++code) {
        const XmlRpcValue& v = values[code];
        EXPECT_EQ(v.TypeCode(), code);
        // True only when exactly "Invalid type conversion" is thrown as a C string; a normal
        // return gives false.
        auto refused = [&](auto access) {
            try {
                access();
            } catch (const char* text) {
                return std::string(text) == "Invalid type conversion";
            }
            return false;
        };
        EXPECT_EQ(refused([&] { v.AsInt(); }), code != 1) << code;
        EXPECT_EQ(refused([&] { v.AsDouble(); }), code != 2) << code;
        EXPECT_EQ(refused([&] { v.AsBoolean(); }), code != 3) << code;
        // String and Base64 values both answer AsString, since both carry bytes.
        EXPECT_EQ(refused([&] { v.AsString(); }), code != 4 && code != 6) << code;
        EXPECT_EQ(refused([&] { v.AsDateTime(); }), code != 5) << code;
        EXPECT_EQ(refused([&] { v.AsArray(); }), code != 7) << code;
        EXPECT_EQ(refused([&] { v.AsStruct(); }), code != 8) << code;
    }
    XmlRpcValue copy;
    copy.Assign(values[7]);
    EXPECT_EQ(copy.Type(), XmlRpcType::Array);
    copy.Clear();
    EXPECT_EQ(copy.Type(), XmlRpcType::None);
    // A null C string builds an empty String rather than failing.
    EXPECT_EQ(XmlRpcValue(static_cast<const char*>(nullptr)).AsString(), "");
}

TEST(XmlRpcUnescape, FourEntitiesUpToZero) {
    // Trace: "&amp;lt;" becomes "&lt;" and is not decoded again; uppercase "&#xD;" becomes CR,
    // lowercase "&#xd;" stays; a lone "&" stays.
    EXPECT_EQ(XmlRpcUnescape("&amp;lt;&lt;&gt;&#xD;&#xd;&"), "&lt;<>\r&#xd;&");
    // The NUL at index 6 ends the decoding, so the trailing "&amp;" is dropped.
    EXPECT_EQ(XmlRpcUnescape(std::string("a&amp;\0&amp;", 11)), "a&");
}

TEST(XmlRpcDateTime, LocalTimeBothWays) {
    // In this zone, text read as local time must give the expected seconds, and writing must
    // reproduce the same text plus its line break. The writer test shows 1704164645 as 03:04:05 in
    // UTC, i.e. one hour earlier than here.
    ScopedTimeZone zurich("CET-1CEST,M3.5.0,M10.5.0/3");
    const char* texts[] = {"20240102T04:04:05", "20240701T14:00:00"};
    const int64_t times[] = {1704164645, 1719835200};
    for (int i = 0; i < 2; ++i) {
        const std::string text = std::string("<value><dateTime.iso8601>") + texts[i] + "</dateTime.iso8601></value>";
        XmlRpcInputStream in(text);
        XmlRpcValue value;
        value.Read(in);
        EXPECT_EQ(value.AsDateTime(), times[i]);
        std::ostringstream out;
        value.Write(out);
        EXPECT_EQ(out.str(), text + "\n");
    }
}

TEST(XmlRpcReader, DeepNestingFailsCleanly) {
    std::string arrays, structs;
    // 100000 unclosed levels must end in Invalid XML through the depth limit rather than by
    // exhausting the stack.
    for (int i = 0; i < 100000; ++i) {
        arrays += "<value><array><data>";
        structs += "<value><struct><member><name>n</name>";
    }
    EXPECT_EQ(ReadResponse(Response(arrays)), "throw:Invalid XML");
    EXPECT_EQ(ReadResponse(Response(structs)), "throw:Invalid XML");
    std::string allowed;
    // One level short of kXmlRpcMaxDepth, counting the int value, must still read; find accepts
    // any number of arrays around the innermost two.
    for (int i = 1; i < kXmlRpcMaxDepth; ++i) allowed += "<value><array><data>";
    allowed += "<value><int>1</int></value>";
    EXPECT_NE(ReadResponse(Response(allowed)).find("A[A[i:1]]"), std::string::npos);
}

// Every prefix of an answer ends with one of the reader's errors, never with a value.
TEST(XmlRpcReader, TruncatedAnswersNeverCrash) {
    // Holds every nested type plus a comment between members, so cuts land in tags, text, base64
    // and dateTime alike.
    const std::string document = Response(
        "<value><struct><member><name>a</name><value><array><data><value><i4>1</i4></value>"
        "<value><base64>QUJD\n</base64></value><value><dateTime.iso8601>20240102T03:04:05"
        "</dateTime.iso8601></value></data></array></value></member><!-- c --><member><name>b</name>"
        "<value><double>2.5</double></value></member></struct></value>");
    // Lengths run through the full size inclusive, so both the empty prefix and the whole document
    // are read.
    for (size_t length = 0; length <= document.size(); ++length) {
        const std::string outcome = ReadResponse(document.substr(0, length));
        // The last character is the line break behind the closing tag.
        if (length + 1 >= document.size())
            EXPECT_EQ(outcome.rfind("S{", 0), 0u) << length;
        else
            EXPECT_TRUE(outcome.rfind("throw:", 0) == 0 || outcome == "runtime") << length << ": " << outcome;
    }
}
