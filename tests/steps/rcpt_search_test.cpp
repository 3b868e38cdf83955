// The rcpt search gives the answers of regcomp/regexec on its expression: whether it matches and
// the text of its group.
#include <gtest/gtest.h>

#include <locale.h>
#include <regex.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "config_loader.h"
#include "rcpt_search.h"
#include "support/test_support.h"

namespace {

using velnor::zelvik::Config;
using velnor::zelvik::ConfigXmlParser;
using velnor::zelvik::SearchRcptAttribute;

constexpr char kExpression[] = "<zelvik:datatransfer.*rcpt=\"([\\s@\\.-_,]+)\"";

struct Answer {
    bool found = false;
    std::string rcpt;
    bool operator==(const Answer&) const = default;
};

Answer Library(const std::string& text) {
    regex_t compiled;
    EXPECT_EQ(regcomp(&compiled, kExpression, REG_EXTENDED | REG_ICASE), 0);
    regmatch_t matches[2];
    Answer answer;
    answer.found = regexec(&compiled, text.c_str(), 2, matches, 0) == 0;
    if (answer.found) answer.rcpt = text.substr(matches[1].rm_so, matches[1].rm_eo - matches[1].rm_so);
    regfree(&compiled);
    return answer;
}

Answer Ours(const std::string& text) {
    Answer answer;
    std::string rcpt = "unchanged", errorText;
    answer.found = SearchRcptAttribute(text, rcpt, errorText) == 0;
    if (answer.found) {
        answer.rcpt = rcpt;
        EXPECT_TRUE(errorText.empty());
    } else {
        EXPECT_EQ(rcpt, "unchanged");
        EXPECT_EQ(errorText, "No match");
    }
    return answer;
}

std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 120)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

TEST(RcptSearch, AgreesWithRegexecOnATable) {
    std::string block = "<?xml version=\"1.0\"?>\n<zelvik:datatransfer xmlns:zelvik=\"urn:zelvik\" rcpt=\"tcnord1,tcnord2\">\n";
    for (int line = 0; line < 1000; ++line) block += "MIIBkzCCAXugAwIBAgIUYz9Q+0/abcdefXYZ0123456789+/==\n";
    block += "</zelvik:datatransfer>\n";
    const std::vector<std::string> texts = {
        block,
        block + "<a rcpt=\"late@host\"/>",
        "",
        "<zelvik:datatransfer",
        "<zelvik:datatransfer rcpt=\"\"",
        "<zelvik:datatransfer rcpt=\"a\"",
        "<zelvik:datatransferrcpt=\"a\"",
        "<zelvik:datatransfercpt=\"a\"",
        "<zelvik:datatransfe rcpt=\"a\"",
        "rcpt=\"a\"<zelvik:datatransfer",
        "rcpt=\"a\"<zelvik:datatransfer rcpt=\"b\"",
        "<ZELVIK:DataTransfer RCPT=\"TC.Nord@x_y,z\"",
        "<zelvik:datatransfer rcpt=\"a\" rcpt=\"b\"",
        "<zelvik:datatransfer rcpt=\"a\" rcpt=\"b\"c\"",
        "<zelvik:datatransfer rcpt=\"a\" rcpt=\"b c\"",
        "<zelvik:datatransfer rcpt=\"a\" xrcpt=\"b\"",
        "<zelvik:datatransfer rcpt=\"a\" rcpt=\"b\"\"",
        "<zelvik:datatransfer rcpt=\"a\" rcpt=\"\"",
        "<zelvik:datatransfer rcpt=\"tc-nord-1\"",
        "<zelvik:datatransfer rcpt=\"tc nord\"",
        "<zelvik:datatransfer rcpt=\"a\\b\"",
        "<zelvik:datatransfer rcpt=\"a[b]^c?\"",
        "<zelvik:datatransfer rcpt=\"a+b\"",
        "<zelvik:datatransfer rcpt=\"{a}\"",
        "<zelvik:datatransfer rcpt=\"a~b\"",
        "<zelvik:datatransfer rcpt=\"`\"",
        "<zelvik:datatransfer rcpt=\"\xc4\"",
        "<zelvik:datatransfer rcpt=\"a\xe4\"",
        "<zelvik:datatransfer\n\t\xff\xfe rcpt=\"a\"\n",
        std::string("<zelvik:datatransfer rcpt=\"a\0\"", 29),
        std::string("<zelvik:datatransfer rcpt=\"a\" \0 rcpt=\"b\"", 40),
        std::string("\0<zelvik:datatransfer rcpt=\"a\"", 30),
        "<zelvik:datatransfer<zelvik:datatransfer rcpt=\"a\"",
        "<zelvik:datatransfer rcpt=\"a\"<zelvik:datatransfer",
        "<zelvik:datatransfer rcpt=\"rcpt=\"a\"",
        "<zelvik:datatransfer rcpt=\"a\" rcpt=\"",
        "<zelvik:datatransfer rcpt=\"a\" RcPt=\"B,C\" x",
        "<zelvik:datatransferrcpt=\"",
        "<zelvik:datatransfe\xd2 rcpt=\"a\"",
        "<other rcpt=\"tcnord1,tcnord2\">",
    };
    for (const std::string& text : texts) EXPECT_EQ(Ours(text), Library(text)) << Printable(text);
}

// The configurations we ship and test with: a center whose rcpt value the send step's test does
// not find again (a hyphen or a blank in it) has every invoice prepared for it end in the error
// folder as encrypted for another trust center. Each center's value, as the configuration parser
// gives it, goes through xsltproc into a datatransfer element the way a transformer chain writes
// it ({$rcpt}), and the search on that output must give exactly the value.
TEST(RcptSearch, EveryConfiguredCentersRecipientsPassTheSendStepsTest) {
    testsupport::TempDir dir;
    testsupport::WriteFileBytes(dir / "datatransfer.xsl", R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:zelvik="urn:zelvik:datatransfer">
  <xsl:param name="rcpt"/>
  <xsl:template match="/"><zelvik:datatransfer rcpt="{$rcpt}"><block>MIIB</block></zelvik:datatransfer></xsl:template>
</xsl:stylesheet>)");
    testsupport::WriteFileBytes(dir / "in.xml", "<submission/>");
    for (const char* file : {"tests/fixtures/config/zelvik.xml", "resources/zelvik.xml"}) {
        auto config = std::make_shared<Config>();
        ConfigXmlParser().Parse(testsupport::ReadFileBytes(testsupport::SourcePath(file)), config);
        const auto centers = config->GetTrustCenters();
        ASSERT_EQ(centers.size(), 3u) << file;
        for (const auto& center : centers) {
            const std::string& value = center->GetRcpt();
            SCOPED_TRACE(std::string(file) + " TCid " + std::to_string(center->GetTCid()) + " rcpt \"" + value + "\"");
            EXPECT_FALSE(center->GetRcptItems().empty());
            const testsupport::CommandResult written = testsupport::RunCommand(
                "xsltproc --stringparam rcpt " + testsupport::ShellQuote(value) + " " +
                testsupport::ShellQuote(dir / "datatransfer.xsl") + " " + testsupport::ShellQuote(dir / "in.xml"));
            ASSERT_EQ(written.exitCode, 0);
            std::string rcpt = "none", errorText;
            EXPECT_EQ(SearchRcptAttribute(written.output, rcpt, errorText), 0) << errorText << "\n" << written.output;
            EXPECT_EQ(rcpt, value);
        }
    }
}

// Texts made of the pieces that matter, in every order a fixed seed gives.
TEST(RcptSearch, AgreesWithRegexecOnMixedPieces) {
    const std::vector<std::string> pieces = {
        "<zelvik:datatransfer", "<ZELVIK:DATATRANSFER", "rcpt=\"", "RCPT=\"", "\"", "a", "Z", "0", "@", ",",
        ".", "_", "-", " ", "\\", "\n", "\xc4", "[", "`", "rcpt=", "<zelvik:", "datatransfer", "s", "=",
    };
    std::mt19937 random(41);
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
        ASSERT_EQ(Ours(text), Library(text)) << Printable(text);
    }
}

// Every single byte as the value: the class as the library reads it with case ignored.
TEST(RcptSearch, AgreesWithRegexecOnEveryByteOfTheValue) {
    for (int c = 1; c < 256; ++c) {
        const std::string text = std::string("<zelvik:datatransfer rcpt=\"") + static_cast<char>(c) + "\"";
        EXPECT_EQ(Ours(text), Library(text)) << "byte " << c;
    }
}

// A thread with a locale of its own gets the library's answer in that locale.
TEST(RcptSearch, InAThreadsOwnLocale) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    const std::string text = "<zelvik:datatransfer \xc3\x84 rcpt=\"A,b\"";
    Answer ours, library;
    std::thread([&] {
        uselocale(utf8);
        ours = Ours(text);
        library = Library(text);
        uselocale(LC_GLOBAL_LOCALE);
    }).join();
    freelocale(utf8);
    EXPECT_TRUE(library.found);
    EXPECT_EQ(ours, library);
}

}  // namespace
