// The extension functions called from stylesheets through XslDoc: Encrypt opened by openssl,
// Decrypt of openssl's blocks, get-Person against the Python reference, and every failure path.
#include <gtest/gtest.h>

#include <libxml/xpath.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>

#include "config.h"
#include "config_loader.h"
#include "crypto_test_support.h"
#include "pseudonym.h"
#include "smime_crypto.h"
#include "support/test_support.h"
#include "xml_doc.h"
#include "xslt_function.h"

using namespace velnor::zelvik;
using cryptotest::Credential;
using cryptotest::Credentials;

namespace {

// Every expected plaintext below starts with this MIME header and its blank line, in CRLF form, so
// decrypted blocks are compared against kHeader plus the serialised node.
const std::string kHeader = "Content-Type: application/octet-stream\r\n\r\n";

// Collects what is reported on libxslt's generic error channel.
class GenericErrors {
public:
    // The constructor makes this object the context of libxslt's generic error handler and the
    // destructor clears the handler again, so reports are collected only while one instance lives;
    // the loops create one per iteration, after their setup, so earlier reports are not counted.
    GenericErrors() { xsltSetGenericErrorFunc(this, &GenericErrors::Collect); }
    ~GenericErrors() { xsltSetGenericErrorFunc(nullptr, nullptr); }
    const std::string& Text() const { return text_; }
    // Counts overlapping occurrences too, because the search resumes one character after each hit:
    // "aa" occurs twice in "aaa". The tests require a count of exactly 1 to show that a failure
    // was reported once, not zero times or twice.
    int Count(const std::string& part) const {
        int count = 0;
        for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++count;
        return count;
    }

private:
    // libxslt calls this with a printf-style format. The text is formatted into a 4096-byte
    // buffer, where vsnprintf cuts anything longer, and appended to the collector passed as
    // context, so successive reports concatenate in order.
    static void Collect(void* context, const char* format, ...) {
        char buffer[4096];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
        static_cast<GenericErrors*>(context)->text_ += buffer;
    }
    std::string text_;
};

// Wraps body in <out> inside the one template matching match, and binds zk to the extension
// namespace and inv to urn:inv; zk is also an extension-element prefix, so it is not copied into
// the result. Tests read every result under /out.
std::string Stylesheet(const std::string& body, const std::string& match = "/") {
    return R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform")"
           R"( xmlns:zk="urn:zelvik.CCode" xmlns:inv="urn:inv" extension-element-prefixes="zk">)"
           R"(<xsl:output method="xml" encoding="UTF-8"/><xsl:template match=")" +
           match + R"("><out>)" + body + R"(</out></xsl:template></xsl:stylesheet>)";
}

// Runs the stylesheet on the parsed input with no parameters; the failure tests treat a null
// result as a failed transformation.
std::shared_ptr<XmlDoc> Transform(const std::string& stylesheet, const std::string& input) {
    XslDoc xsl(stylesheet);
    return xsl.Transform(std::make_shared<XmlDoc>(input), {});
}

// Evaluates string(expression) with inv bound, so paths and counts alike come back as text, e.g.
// "count(/out/inv:*)" gives "2". A missing result gives "<no document>", which matches no expected
// value, so a failed transformation shows as a mismatch instead of a crash.
std::string StringValue(const std::shared_ptr<XmlDoc>& document, const std::string& expression) {
    if (!document || document->GetDoc() == nullptr) return "<no document>";
    xmlXPathContextPtr context = xmlXPathNewContext(document->GetDoc());
    xmlXPathRegisterNs(context, reinterpret_cast<const xmlChar*>("inv"), reinterpret_cast<const xmlChar*>("urn:inv"));
    xmlXPathObjectPtr value =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(("string(" + expression + ")").c_str()), context);
    // An expression that yields no object gives an empty string.
    std::string text = value != nullptr && value->stringval != nullptr ? reinterpret_cast<char*>(value->stringval) : "";
    xmlXPathFreeObject(value);
    xmlXPathFreeContext(context);
    return text;
}

// Two patients, so tests can show that Encrypt takes only the first node of a node-set: the
// expected plaintexts hold Muster's data.
const char kInvoice[] =
    "<invoice><patient><name>Muster</name><birth>1970-01-31</birth></patient>"
    "<patient><name>Beispiel</name><birth>1980-02-29</birth></patient></invoice>";

class XsltFunctionTest : public ::testing::Test {
protected:
    // The module is registered once for the suite; TearDown clears the credential source after
    // each test, so no test inherits another's configuration.
    static void SetUpTestSuite() { XsltFunction::RegisterModule(); }
    void TearDown() override { XsltFunction::SetCredentialSource(nullptr); }

    // A configuration whose credential cache holds these (certificate, key) pairs in order.
    void UseCredentials(const std::vector<std::pair<std::string, std::string>>& credentials) {
        // Builds a fresh Config with one trust center whose recipient list names the pairs r0, r1,
        // ... in order, and serves certificate and key texts under those names through two map
        // loaders; two pairs give rcpt "r0,r1". An empty list gives rcpt "" and a cache without
        // credentials. The ASSERT requires every pair to load, which holds for the expired
        // certificate as well, so its failure only comes at encryption.
        config_ = std::make_shared<Config>();
        auto center = std::make_shared<CenterInfo>();
        std::map<std::string, std::string> certificates;
        std::map<std::string, std::string> keys;
        std::string rcpt;
        for (size_t index = 0; index < credentials.size(); ++index) {
            const std::string item = "r" + std::to_string(index);
            certificates[item] = credentials[index].first;
            keys[item] = credentials[index].second;
            // The comma goes before every name but the first.
            rcpt += (index ? "," : "") + item;
        }
        center->SetRcpt(rcpt);
        config_->AddTrustCenter(center);
        config_->SetTrustCenter(center);
        auto cache = std::make_shared<CredentialCache>(config_, std::make_shared<FileMapDocumentLoader>(certificates),
                                                       std::make_shared<FileMapDocumentLoader>(keys));
        cache->Load(true);
        ASSERT_EQ(cache->GetCredentials().size(), credentials.size());
        config_->SetCredentialCache(cache);
        // config_ keeps this configuration alive for the test; the third block of
        // EncryptWithoutConfigurationOrCache releases it to see what a vanished configuration
        // does.
        XsltFunction::SetCredentialSource(config_);
    }
    // Keeps the given order, so the first recipient is the credential the log calls nr 0.
    void UseRecipients(const std::vector<const Credential*>& recipients) {
        std::vector<std::pair<std::string, std::string>> credentials;
        for (const Credential* recipient : recipients) credentials.emplace_back(recipient->certificate, recipient->key);
        UseCredentials(credentials);
    }

    std::shared_ptr<Config> config_;
};

// Both recipients open the same block, and its plaintext is the first patient serialised with
// indentation and CRLF line ends: children six spaces in, the closing tag four.
TEST_F(XsltFunctionTest, EncryptedValueOpensWithOpensslAndIsTheSerialisedNode) {
    const auto& c = Credentials();
    UseRecipients({&c.a, &c.b});
    const auto result = Transform(Stylesheet(R"(<block><xsl:value-of select='zk:Encrypt(/invoice/patient)'/></block>)"),
                                  kInvoice);
    ASSERT_TRUE(result);
    const std::string block = StringValue(result, "/out/block");
    const std::string expected =
        kHeader + "<patient>\r\n      <name>Muster</name>\r\n      <birth>1970-01-31</birth>\r\n    </patient>";
    EXPECT_EQ(cryptotest::OpensslDecrypt(block, c.a), expected);
    EXPECT_EQ(cryptotest::OpensslDecrypt(block, c.b), expected);
}

TEST_F(XsltFunctionTest, EncryptTakesAResultTreeFragment) {
    const auto& c = Credentials();
    UseRecipients({&c.a});
    // Each row is the content of variable v and the serialisation expected after kHeader; elements
    // are indented as for a node-set, and text is kept as it stands.
    const struct {
        const char* variable;
        std::string expected;
    } rows[] = {
        {"<patient><name><xsl:value-of select='//name'/></name></patient>", "<patient>\r\n      <name>Muster</name>\r\n    </patient>"},  // level 2, as for a node-set
        // A fragment of several nodes is encrypted whole.
        {"<first/><second/>", "<first/><second/>"},
        {"<first>1</first> and <second><x/></second>", "<first>1</first> and <second>\r\n      <x/>\r\n    </second>"},
        {"plain text", "plain text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variable);
        auto result = Transform(Stylesheet(std::string("<xsl:variable name='v'>") + row.variable +
                                           "</xsl:variable><b><xsl:value-of select='zk:Encrypt($v)'/></b>"),
                                kInvoice);
        ASSERT_TRUE(result);
        EXPECT_EQ(cryptotest::OpensslDecrypt(StringValue(result, "/out/b"), c.a), kHeader + row.expected);
    }
    // An empty fragment has no node to encrypt: the transformation fails as for an empty node-set.
    EXPECT_FALSE(Transform(Stylesheet("<xsl:variable name='v'/><b><xsl:value-of select='zk:Encrypt($v)'/></b>"), kInvoice));
}

TEST_F(XsltFunctionTest, EncryptTakesTheFirstNodeAndThePartFromPid) {
    const auto& c = Credentials();
    UseRecipients({&c.a});
    // //name matches both names, and only the first in document order, Muster's, is encrypted.
    auto result = Transform(Stylesheet(R"(<b><xsl:value-of select='zk:Encrypt(//name)'/></b>)"), kInvoice);
    EXPECT_EQ(cryptotest::OpensslDecrypt(StringValue(result, "/out/b"), c.a), kHeader + "<name>Muster</name>");

    // For text holding "/pid:", the plaintext is the serialisation from that marker on:
    // "<id>x/pid:a0123</id>" gives "/pid:a0123</id>", without "<id>x".
    result = Transform(Stylesheet(R"(<b><xsl:value-of select='zk:Encrypt(/r/id)'/></b>)"),
                       "<r><id>x/pid:a0123</id></r>");
    EXPECT_EQ(cryptotest::OpensslDecrypt(StringValue(result, "/out/b"), c.a), kHeader + "/pid:a0123</id>");
}

TEST_F(XsltFunctionTest, FailingEncryptYieldsNoResult) {
    const auto& c = Credentials();
    struct Case {
        const char* what;
        std::string body;
        std::vector<const Credential*> recipients;
    };
    // The whole transformation must fail wherever Encrypt sits (value-of, inside concat, copy-of
    // or an attribute value template), and one expired certificate among valid ones fails it too.
    const std::vector<Case> cases = {
        {"no certificates", R"(<b><xsl:value-of select='zk:Encrypt(/invoice/patient)'/></b>)", {}},
        {"no certificates inside an expression", R"(<b><xsl:value-of select='concat("x", zk:Encrypt(/invoice))'/></b>)", {}},
        {"no certificates in a copy", R"(<b><xsl:copy-of select='zk:Encrypt(/invoice/patient)'/></b>)", {}},
        {"no certificates in an attribute", R"(<b v="{zk:Encrypt(/invoice/patient)}"/>)", {}},
        {"expired certificate", R"(<b><xsl:value-of select='zk:Encrypt(/invoice/patient)'/></b>)", {&c.a, &c.expired}},
        {"a string", R"(<b><xsl:value-of select='zk:Encrypt("Muster")'/></b>)", {&c.a}},
        {"an empty node-set", R"(<b><xsl:value-of select='zk:Encrypt(/nothing)'/></b>)", {&c.a}},
        {"two arguments", R"(<b><xsl:value-of select='zk:Encrypt(/invoice, /invoice)'/></b>)", {&c.a}},
        {"no arguments", R"(<b><xsl:value-of select='zk:Encrypt()'/></b>)", {&c.a}},
    };
    for (const Case& test : cases) {
        // An empty recipient list still installs a configuration, whose cache holds no
        // credentials.
        UseRecipients(test.recipients);
        GenericErrors errors;
        const auto result = Transform(Stylesheet(test.body), kInvoice);
        EXPECT_FALSE(result) << test.what << ": " << (result ? result->ToString(nullptr) : "");
        // The newline in the pattern makes the match exact to the end of the report line.
        EXPECT_EQ(errors.Count("Encrypt() failed\n"), 1) << test.what << ": " << errors.Text();
    }
}

// Three ways to have no credentials: no source, a configuration without a credential cache, and a
// source whose configuration the fixture has released; each must fail with exactly one report.
TEST_F(XsltFunctionTest, EncryptWithoutConfigurationOrCache) {
    const std::string stylesheet = Stylesheet(R"(<b><xsl:value-of select='zk:Encrypt(/invoice)'/></b>)");
    {
        XsltFunction::SetCredentialSource(nullptr);
        GenericErrors errors;
        EXPECT_FALSE(Transform(stylesheet, kInvoice));
        EXPECT_EQ(errors.Count("Encrypt() failed\n"), 1);
    }
    {
        // config lives to the end of this block, so the failure here comes from the missing cache,
        // not from a vanished source.
        auto config = std::make_shared<Config>();  // no credential cache
        XsltFunction::SetCredentialSource(config);
        GenericErrors errors;
        EXPECT_FALSE(Transform(stylesheet, kInvoice));
        EXPECT_EQ(errors.Count("Encrypt() failed\n"), 1);
    }
    {
        const auto& c = Credentials();
        UseRecipients({&c.a});
        config_.reset();  // the source is a weak reference: a configuration that is gone is none
        GenericErrors errors;
        EXPECT_FALSE(Transform(stylesheet, kInvoice));
        EXPECT_EQ(errors.Count("Encrypt() failed\n"), 1);
    }
}

// Credential c cannot open the block and a can, so Decrypt tries the credentials in order, logs
// one warning for nr 0 and succeeds with nr 1. The plaintext holds two sibling elements after a
// text/plain header with LF line ends.
TEST_F(XsltFunctionTest, DecryptGivesNodesInTheContextOfTheCurrentNode) {
    const auto& c = Credentials();
    UseRecipients({&c.c, &c.a});  // the first credential does not open the block
    const std::string block = cryptotest::OpensslEncrypt(
        "Content-Type: text/plain\n\n<inv:name>Muster</inv:name>\n<inv:birth>1970-01-31</inv:birth>\n", {&c.a});
    const std::string input = "<inv:doc xmlns:inv=\"urn:inv\"><inv:block>" + block + "</inv:block></inv:doc>";
    cryptotest::LogCapture log;
    // The node-set holds the first node; the nodes after it are its following siblings.
    const auto result = Transform(Stylesheet(R"(<xsl:variable name="d" select='zk:Decrypt(string(inv:block))'/>)"
                                             R"(<xsl:copy-of select='$d'/><n><xsl:value-of select='count($d)'/></n>)"
                                             R"(<xsl:copy-of select='$d/following-sibling::*'/>)",
                                             "/*"),
                                  input);
    ASSERT_TRUE(result);
    EXPECT_EQ(StringValue(result, "/out/n"), "1");
    // n has no namespace, so the two inv elements counted are name, copied from $d, and birth,
    // reached only through following-sibling.
    EXPECT_EQ(StringValue(result, "count(/out/inv:*)"), "2");
    EXPECT_EQ(StringValue(result, "/out/inv:name"), "Muster");
    EXPECT_EQ(StringValue(result, "/out/inv:birth"), "1970-01-31");
    EXPECT_TRUE(log.Contains("[XsltFunction::EXsltDecrypt][decrypt pkcs7 block]", velnor::log::kDebug));
    const auto warnings = log.Lines(velnor::log::kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind from position 0 is a starts-with test; the openssl error text after the fixed prefix
    // is not pinned.
    EXPECT_EQ(warnings[0].rfind("[XsltFunction::EXsltDecrypt][block was not encrypted with credential nr 0]"
                                "[openssl PKCS7_decrypt failed: ",
                                0),
              0u)
        << warnings[0];
}

// The input declares ISO-8859-1, and the non-ASCII bytes of the decrypted text must still come
// back unchanged as the UTF-8 string value of city.
TEST_F(XsltFunctionTest, DecryptMatchesTheEncodingOfALatin1Document) {
    const auto& c = Credentials();
    UseRecipients({&c.a});
    const std::string block = cryptotest::OpensslEncrypt("Content-Type: text/plain\n\n<city>Z\xc3\xbcrich</city>\n", {&c.a});
    const std::string input = "<?xml version=\"1.0\" encoding=\"Iso-8859-1\"?><doc><block>" + block + "</block></doc>";
    const auto result = Transform(Stylesheet(R"(<xsl:copy-of select='zk:Decrypt(string(block))'/>)", "/doc"), input);
    EXPECT_EQ(StringValue(result, "/out/city"), "Z\xc3\xbcrich");
}

// Content that does not parse comes back as text, and the trailing newline of the plaintext is
// gone: "<a><b>open</a>\n" gives "<a><b>open</a>".
TEST_F(XsltFunctionTest, DecryptOfTextThatDoesNotParseGivesTheText) {
    const auto& c = Credentials();
    UseRecipients({&c.a});
    const std::string block = cryptotest::OpensslEncrypt("Content-Type: text/plain\n\n<a><b>open</a>\n", {&c.a});
    const auto result = Transform(
        Stylesheet(R"(<t><xsl:value-of select='zk:Decrypt(string(/doc/block))'/></t>)"), "<doc><block>" + block + "</block></doc>");
    EXPECT_EQ(StringValue(result, "/out/t"), "<a><b>open</a>");
}

TEST_F(XsltFunctionTest, DecryptFailures) {
    const auto& c = Credentials();
    // One block for all cases, encrypted for a only; no case loads a's key, so no case can open
    // it.
    const std::string block = cryptotest::OpensslEncrypt("Content-Type: text/plain\n\n<a>some text</a>\n", {&c.a});
    const std::string input = "<doc><block>" + block + "</block></doc>";
    const std::string oneArgument = Stylesheet(R"(<t><xsl:value-of select='zk:Decrypt(string(/doc/block))'/></t>)");

    struct Case {
        const char* what;
        int setup;  // 0 no configuration, 1 no cache, 2 empty credentials, 3 certificates without keys
        std::string stylesheet;
        std::string report;  // "" when nothing may be reported
    };
    // A missing configuration reports "no node to decrypt", a missing cache its own message,
    // certificates without keys "decrypt failed", and a wrong argument count only the bare prefix;
    // empty credentials report nothing.
    const std::vector<Case> cases = {
        {"no configuration", 0, oneArgument,
         "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][no node to decrypt]\n"},
        {"no cache", 1, oneArgument,
         "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][no credential cache available]\n"},
        {"no credentials", 2, oneArgument, ""},
        {"no keys", 3, oneArgument, "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][decrypt failed]\n"},
        {"two arguments", 3, Stylesheet(R"(<t><xsl:value-of select='zk:Decrypt("a", "b")'/></t>)"), "Decrypt() failed\n"},
    };
    for (const Case& test : cases) {
        // Cleared at the start of each iteration, so cases 0 and 1 do not see the previous case's
        // configuration.
        XsltFunction::SetCredentialSource(nullptr);
        // noCache lives to the end of the iteration and keeps case 1's configuration alive while
        // the transformation runs.
        std::shared_ptr<Config> noCache;
        if (test.setup == 1) {
            noCache = std::make_shared<Config>();
            XsltFunction::SetCredentialSource(noCache);
        }
        if (test.setup == 2) UseCredentials({});
        if (test.setup == 3) UseCredentials({{c.b.certificate, ""}, {c.a.certificate, ""}});
        cryptotest::LogCapture log;
        GenericErrors errors;
        const auto result = Transform(test.stylesheet, input);
        // Nothing is pushed: the block never stands in for its content.
        EXPECT_EQ(StringValue(result, "/out/t").find("MII"), std::string::npos) << test.what;
        if (test.report.empty()) {
            // Without a trailing newline, the pattern matches every form of the Decrypt report.
            EXPECT_EQ(errors.Count("Decrypt() failed"), 0) << test.what << ": " << errors.Text();
        } else {
            EXPECT_EQ(errors.Count(test.report), 1) << test.what << ": " << errors.Text();
        }
        // Only "no keys" meets both conditions; the two-argument case also loads certificates
        // without keys, but its log is not checked.
        if (test.setup == 3 && test.report.find("decrypt failed") != std::string::npos) {
            EXPECT_TRUE(log.Contains("[XsltFunction::EXsltDecrypt][problem with credential nr 0]"
                                     "[SMIMECrypto::Decrypt: openssl BIO_puts failed]",
                                     velnor::log::kError));
            EXPECT_TRUE(log.Contains("[XsltFunction::EXsltDecrypt][problem with credential nr 1]"
                                     "[SMIMECrypto::Decrypt: openssl BIO_puts failed]",
                                     velnor::log::kError));
        }
    }
}

// Each case becomes one row for the Python reference and one get-Person call with the same four
// arguments in its own p element; the reference's output is compared whole with the p values
// joined by newlines, so it must print one line per row in order.
TEST_F(XsltFunctionTest, GetPersonEqualsThePythonReference) {
    struct Case {
        std::string name1, name2, date, field4;
    };
    const std::vector<Case> cases = {
        {"Muster", "Hans", "1970-01-31", "12345"},
        {"  Beispiel ", "Anna-Maria", "1980-02-29", "7560001234"},
        {"Mu5ter", "Hans", "1970-01-31", "12345"},  // fails the name check: pseudonym of zeros with flags
        {"Muster", "Hans", "1970-01-31T10:00", "12345"},
    };
    char today[16] = {};
    // The same day text goes to the reference as the fifth field of each row, so both sides use
    // the day of this run.
    LocalDateText(today);
    testsupport::TempDir dir;
    std::string rows;
    std::string body;
    for (size_t index = 0; index < cases.size(); ++index) {
        const Case& test = cases[index];
        // The reference gets the date without dashes: "1970-01-31" becomes "19700131", and so does
        // "1970-01-31T10:00", as only the first ten characters are read. The stylesheet gets the
        // date as written.
        std::string date = test.date.substr(0, 4) + test.date.substr(5, 2) + test.date.substr(8, 2);
        rows += test.name1 + "\x1f" + test.name2 + "\x1f" + date + "\x1f" + test.field4 + "\x1f" + today + "\n";
        // Arguments go in single quotes inside a double-quoted select, so case values must not
        // contain either quote character.
        body += "<p><xsl:value-of select=\"zk:get-Person('" + test.name1 + "','" + test.name2 + "','" + test.date +
                "','" + test.field4 + "')\"/></p>";
    }
    cryptotest::WriteFile(dir / "rows", rows);
    const std::string expected =
        cryptotest::Run("python3 " + testsupport::ShellQuote(testsupport::SourcePath("tests/peers/pseudonym_golden.py")) +
                        " " + testsupport::ShellQuote(dir / "rows"));
    const auto result = Transform(Stylesheet(body), "<doc/>");
    ASSERT_TRUE(result);
    std::string got;
    for (size_t index = 0; index < cases.size(); ++index)
        got += StringValue(result, "/out/p[" + std::to_string(index + 1) + "]") + "\n";
    EXPECT_EQ(got, expected);
    // Checked apart from the reference: the name with a digit gives a value that begins "a1".
    EXPECT_EQ(StringValue(result, "/out/p[3]").substr(0, 2), "a1");
}

// Three and five arguments each fail the transformation with one report naming the count; four
// arguments with a four-character date and dash names must give no report.
TEST_F(XsltFunctionTest, GetPersonFailures) {
    struct Case {
        std::string call;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"zk:get-Person('Muster','Hans','1970-01-31')", "get-Person() failed: insufficient args (3 args instead of 4)\n"},
        {"zk:get-Person('a','b','c','d','e')", "get-Person() failed: insufficient args (5 args instead of 4)\n"},
        // a short date is handed on unchanged; the names give no phonetic code
        {"zk:get-Person('-','-','1970','12345')", ""},
    };
    for (const Case& test : cases) {
        GenericErrors errors;
        const auto result = Transform(Stylesheet("<p><xsl:value-of select=\"" + test.call + "\"/></p>"), "<doc/>");
        if (!test.report.empty()) {
            EXPECT_FALSE(result) << test.call;
            EXPECT_EQ(errors.Count(test.report), 1) << test.call << ": " << errors.Text();
        } else {
            EXPECT_EQ(errors.Count("get-Person() failed"), 0) << errors.Text();
        }
    }
}

// Registration already happens in XsltFunctionTest's suite setup; calling it twice more must not
// throw.
TEST(XsltFunctionModule, RegisteringAgainIsHarmless) {
    EXPECT_NO_THROW(XsltFunction::RegisterModule());
    EXPECT_NO_THROW(XsltFunction::RegisterModule());
}

}  // namespace
