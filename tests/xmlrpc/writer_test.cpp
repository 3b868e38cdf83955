/*
 * Tests the writing side: Write on requests and values (to a stream or appended to a string),
 * XmlRpcEscape, and SetParams, which builds params from a format string of letters and matching
 * arguments. The expected texts pin the exact layout. Value elements start at column 0, doubles
 * show six significant digits, DateTime is local time, and base64 is one line. The last test
 * writes requests to files and has the Python peer "loads" them. It compares each printed line
 * with the values meant.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "canonical.h"
#include "support/test_support.h"
#include "time_zone.h"
#include "xmlrpc.h"

using namespace velnor::zelvik;
using xmlrpctest::Canonical;
using xmlrpctest::ScopedTimeZone;

namespace {

std::string Written(const XmlRpcRequest& request) {
    std::ostringstream out;
    request.Write(out);
    return out.str();
}

// Writes one value element with its trailing line break.
std::string Written(const XmlRpcValue& value) {
    std::ostringstream out;
    value.Write(out);
    return out.str();
}

// Uses MakeInt because the int constructor makes a Boolean.
XmlRpcArray Ints(std::initializer_list<int> numbers) {
    XmlRpcArray array;
    for (int n : numbers) array.Add(XmlRpcValue::MakeInt(n));
    return array;
}

}  // namespace

TEST(XmlRpcWriter, MixedSignatureGivesExactDocument) {
    ScopedTimeZone utc("UTC");
    XmlRpcArray pair = Ints({1, 2});
    XmlRpcStruct members;
    members.Add("name", XmlRpcValue("x>y"));
    XmlRpcArray flags;
    flags.Add(XmlRpcValue(0));
    members.Add("list", XmlRpcValue(flags));
    const XmlRpcValue when = XmlRpcValue::MakeDateTime(1704164645);
    const XmlRpcValue none;

    XmlRpcRequest request;
    // Text before ':' is ignored. Then each letter takes the next argument: s "a<b&c\r\"d", B
    // "Hi!" as base64, i 42, D -7 (written as int), b 1, d 3.14159265, A the array, S the struct,
    // and X for each of the last two values, so the None value becomes an empty value element.
    ASSERT_TRUE(request.SetParams("zelvik.test", "S:sBiDbdASXX", "a<b&c\r\"d", "Hi!", 42, -7, 1,
                                  3.14159265, &pair, &members, &when, &none));
    // Only <, & and CR are escaped; the quote stays. The double shows six significant digits, and
    // indentation restarts inside each nested array instead of adding up.
    EXPECT_EQ(Written(request), R"(<?xml version="1.0"?>
<methodCall>
  <methodName>zelvik.test</methodName>
  <params>
    <param>
<value><string>a&lt;b&amp;c&#xD;"d</string></value>
    </param>
    <param>
<value><base64>SGkh</base64></value>
    </param>
    <param>
<value><int>42</int></value>
    </param>
    <param>
<value><int>-7</int></value>
    </param>
    <param>
<value><boolean>1</boolean></value>
    </param>
    <param>
<value><double>3.14159</double></value>
    </param>
    <param>
<value><array>
  <data>
    <value><int>1</int></value>
    <value><int>2</int></value>
  </data>
</array></value>
    </param>
    <param>
<value><struct>
  <member>
    <name>name</name>
    <value><string>x&gt;y</string></value>
  </member>
  <member>
    <name>list</name>
    <value><array>
  <data>
    <value><boolean>0</boolean></value>
  </data>
</array></value>
  </member>
</struct></value>
    </param>
    <param>
<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>
    </param>
    <param>
<value></value>
    </param>
  </params>
</methodCall>
)");
}

TEST(XmlRpcWriter, NoParametersAndNamesUnescaped) {
    XmlRpcRequest request;
    // The method name is written as given, with no escaping, and "S:" gives an empty params
    // element.
    ASSERT_TRUE(request.SetParams("a<b", "S:"));
    EXPECT_EQ(Written(request),
              "<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>a<b</methodName>\n"
              "  <params>\n  </params>\n</methodCall>\n");
    XmlRpcStruct members;
    members.Add("x&y", XmlRpcValue::MakeInt(1));
    // Member names are written without escaping too.
    EXPECT_EQ(Written(XmlRpcValue(members)),
              "<value><struct>\n  <member>\n    <name>x&y</name>\n    <value><int>1</int></value>\n"
              "  </member>\n</struct></value>\n");
    std::string appended = "head:";
    // The string overload appends behind existing text instead of replacing it.
    request.Write(appended);
    EXPECT_EQ(appended, "head:" + Written(request));
}

TEST(XmlRpcWriter, ScalarTexts) {
    // Rows show several rules. INT_MIN is written exactly. 123456789 rounds to six significant
    // digits. XmlRpcValue(2) is a Boolean written as 1. A string ends at its first NUL. Non-ASCII
    // bytes, LF and apostrophes pass unchanged. Bytes 00 FF encode to "AP8=".
    ScopedTimeZone zurich("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Row {
        XmlRpcValue value;
        const char* text;
    } rows[] = {
        {XmlRpcValue(), "<value></value>\n"},
        {XmlRpcValue::MakeInt(-2147483647 - 1), "<value><int>-2147483648</int></value>\n"},
        {XmlRpcValue::MakeDouble(0.1), "<value><double>0.1</double></value>\n"},
        {XmlRpcValue::MakeDouble(1e20), "<value><double>1e+20</double></value>\n"},
        {XmlRpcValue::MakeDouble(123456789.0), "<value><double>1.23457e+08</double></value>\n"},
        {XmlRpcValue(2), "<value><boolean>1</boolean></value>\n"},
        {XmlRpcValue(""), "<value><string></string></value>\n"},
        {XmlRpcValue::MakeString(std::string("cut\0here", 8)), "<value><string>cut</string></value>\n"},
        {XmlRpcValue("\xc3\xbc\n'"), "<value><string>\xc3\xbc\n'</string></value>\n"},
        {XmlRpcValue::MakeBase64(""), "<value><base64></base64></value>\n"},
        {XmlRpcValue::MakeBase64(std::string("\0\xff", 2)), "<value><base64>AP8=</base64></value>\n"},
        // local time: winter UTC+1, summer UTC+2
        {XmlRpcValue::MakeDateTime(1704164645),
         "<value><dateTime.iso8601>20240102T04:04:05</dateTime.iso8601></value>\n"},
        {XmlRpcValue::MakeDateTime(1719835200),
         "<value><dateTime.iso8601>20240701T14:00:00</dateTime.iso8601></value>\n"},
        {XmlRpcValue(XmlRpcArray()), "<value><array>\n  <data>\n  </data>\n</array></value>\n"},
        {XmlRpcValue(XmlRpcStruct()), "<value><struct>\n</struct></value>\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(Written(row.value), row.text);
}

TEST(XmlRpcWriter, Base64IsOneLineOfStandardAlphabet) {
    std::string bytes;
    // 1000 bytes make 334 groups of three (the last one short), and each group is 4 characters,
    // giving 1336. The only line break is the one after the element.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
    const std::string text = Written(XmlRpcValue::MakeBase64(bytes));
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.size(), std::string("<value><base64></base64></value>\n").size() + 1336);
}

TEST(XmlRpcEscape, FourCharactersOnlyUpToZero) {
    // Only <, &, > and CR are replaced; LF, both quotes and high bytes pass through.
    EXPECT_EQ(XmlRpcEscape("a<b&c>d\r\n\"'\x80"), "a&lt;b&amp;c&gt;d&#xD;\n\"'\x80");
    // Escaping stops at the NUL, dropping the "&" after it.
    EXPECT_EQ(XmlRpcEscape(std::string("x&\0&", 4)), "x&amp;");
    EXPECT_EQ(XmlRpcEscape(""), "");
}

TEST(XmlRpcSetParams, LettersAndFailures) {
    XmlRpcRequest request;
    XmlRpcArray array = Ints({3});
    // Each letter with its argument; the result kind before ':' is ignored.
    ASSERT_TRUE(request.SetParams("m", "x:sBiDbdAX", "t", "u", 1, 2, 0, 0.5, &array, &array[0]));
    // Trace: "t" is s:74, "u" is B:75, 1 is i:1, D turns 2 into i:2, b turns 0 into b:0, then 0.5,
    // the array, and X copies array[0] as i:3.
    EXPECT_EQ(Canonical(XmlRpcValue(request.Params())),
              "A[s:74,B:75,i:1,i:2,b:0,d:0.5,A[i:3],i:3]");

    // Each row starts from a request already holding method "old" and two params. In every row the
    // method becomes "m" and the params are replaced. On failure, params taken before the bad
    // letter stay. Without a colon, nothing is taken and the call succeeds.
    struct Row {
        const char* name;
        bool ok;
        size_t params;
        bool (*call)(XmlRpcRequest&);
    } rows[] = {
        {"unknown letter keeps earlier", false, 2,
         [](XmlRpcRequest& r) { return r.SetParams("m", "S:siqs", "a", 1, "b", "c"); }},
        {"missing argument", false, 1, [](XmlRpcRequest& r) { return r.SetParams("m", "S:si", "a"); }},
        {"wrong kind", false, 0, [](XmlRpcRequest& r) { return r.SetParams("m", "S:i", "a"); }},
        {"null text", false, 0,
         [](XmlRpcRequest& r) { return r.SetParams("m", "S:s", static_cast<const char*>(nullptr)); }},
        {"without colon no params", true, 0, [](XmlRpcRequest& r) { return r.SetParams("m", "sss"); }},
        {"B stops at zero", true, 1,
         [](XmlRpcRequest& r) { return r.SetParams("m", "S:B", std::string("ab\0cd", 5)); }},
    };
    for (const Row& row : rows) {
        XmlRpcRequest r;
        r.SetParams("old", "S:ss", "x", "y");
        EXPECT_EQ(row.call(r), row.ok) << row.name;
        EXPECT_EQ(r.MethodName(), "m") << row.name;
        EXPECT_EQ(r.Params().Size(), row.params) << row.name;
    }
    XmlRpcRequest cut;
    // A B argument given as std::string keeps only the bytes before the NUL.
    cut.SetParams("m", "S:B", std::string("ab\0cd", 5));
    EXPECT_EQ(cut.Params()[0].AsString(), "ab");
}

// Python's xmlrpc.client.loads must read every request as we meant it.
TEST(XmlRpcWriter, PythonReadsWhatWasMeant) {
    // UTC makes DateTime 0 write as the epoch, matching the peer's UTC canonical text.
    ScopedTimeZone utc("UTC");
    testsupport::TempDir dir;
    std::string document;
    // 70000 bytes cycling through 1..255, with no NUL, since B stops at zero.
    for (int i = 0; i < 70000; ++i) document.push_back(static_cast<char>(1 + i % 255));
    // The split literal ends the \xbc escape, so the following 'e' isn't read as another hex
    // digit. The declaration, CR, entity text and "]]>" must come back as literal string content.
    const std::string markup = "<?xml version=\"1.0\"?>\r\n<a b=\"&amp;\">Gr\xc3\xbc" "ezi &lt; ]]> \r\n</a>";
    XmlRpcArray nested;
    nested.Add(XmlRpcValue(Ints({1, -2})));
    XmlRpcStruct inner;
    inner.Add("k", XmlRpcValue("v"));
    nested.Add(XmlRpcValue(inner));
    XmlRpcStruct outer;
    outer.Add("list", XmlRpcValue(nested));
    outer.Add("when", XmlRpcValue::MakeDateTime(0));
    outer.Add("real", XmlRpcValue::MakeDouble(-1.5e-7));
    outer.Add("empty", XmlRpcValue(XmlRpcStruct()));
    const XmlRpcValue none;

    struct Case {
        XmlRpcRequest request;
        std::vector<XmlRpcValue> meant;
    };
    std::vector<Case> cases(8);
    cases[0].request.SetParams("zelvik.session.new", "S:sss", "zelvik", "dorvan", "Dropvault");
    cases[0].meant = {XmlRpcValue("zelvik"), XmlRpcValue("dorvan"), XmlRpcValue("Dropvault")};
    // The letter before the colon differs from case to case but, as at 439, does not change the
    // params.
    cases[1].request.SetParams("zelvik.session.close", "b:s", "S-1&2");
    cases[1].meant = {XmlRpcValue("S-1&2")};
    cases[2].request.SetParams("zelvik.queryminversion", "S:");
    cases[3].request.SetParams("zelvik.replyvault.read", "s:sssb", "zelvik", "dorvan", "r.1.xml", 1);
    cases[3].meant = {XmlRpcValue("zelvik"), XmlRpcValue("dorvan"), XmlRpcValue("r.1.xml"), XmlRpcValue(1)};
    cases[4].request.SetParams("zelvik.dropvault.write2", "S:sB", "S-1", document);
    cases[4].meant = {XmlRpcValue("S-1"), XmlRpcValue::MakeBase64(document)};
    cases[5].request.SetParams("zelvik.dropvault.write", "S:ss", "S-1", markup);
    cases[5].meant = {XmlRpcValue("S-1"), XmlRpcValue::MakeString(markup)};
    // The int letters carry the 32-bit bounds, and X writes the None value as an empty value
    // element.
    cases[6].request.SetParams("m.all", "S:SAiDdbX", &outer, &nested, -2147483647 - 1, 2147483647,
                               2.5, 0, &none);
    cases[6].meant = {XmlRpcValue(outer), XmlRpcValue(nested), XmlRpcValue::MakeInt(-2147483647 - 1),
                      XmlRpcValue::MakeInt(2147483647), XmlRpcValue::MakeDouble(2.5), XmlRpcValue(0),
                      XmlRpcValue("")};  // an empty value element is an empty string
    cases[7].request.SetParams("m.text", "S:ss", "", "tab\tquote\"apos'\nline");
    cases[7].meant = {XmlRpcValue(""), XmlRpcValue("tab\tquote\"apos'\nline")};

    // All files go to one peer run, which prints one line per file in argument order: method name,
    // tab, canonical params.
    std::string command = "python3 " + testsupport::ShellQuote(testsupport::SourcePath("tests/peers/xmlrpc_peer.py")) + " loads";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = dir / ("request" + std::to_string(i) + ".xml");
        testsupport::WriteFileBytes(path, Written(cases[i].request));
        command += " " + testsupport::ShellQuote(path);
    }
    const auto result = testsupport::RunCommand(command);
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        XmlRpcArray meant;
        for (const XmlRpcValue& v : c.meant) meant.Add(v);
        // Collecting the meant values into an array makes Canonical give the same "A[...]" form as
        // the peer's params.
        EXPECT_EQ(line, c.request.MethodName() + "\t" + Canonical(XmlRpcValue(meant)));
    }
}
