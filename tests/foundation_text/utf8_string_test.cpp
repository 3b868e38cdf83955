#include "common/utf8_string.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using velnor::common::IsUtf8;
using velnor::common::Utf8String;

namespace {

std::string AllLatin1Bytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

std::string Iconv(const std::string& input, const std::string& from, const std::string& to) {
    testsupport::TempDir dir;
    testsupport::WriteFileBytes(dir / "in", input);
    auto result = testsupport::RunCommand("iconv -f " + from + " -t " + to + " " +
                                          testsupport::ShellQuote(dir / "in"));
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
}

}  // namespace

TEST(Utf8String, Latin1ToUtf8MatchesIconvOverAllBytes) {
    const std::string latin1 = AllLatin1Bytes();
    const std::string expected = Iconv(latin1, "ISO-8859-1", "UTF-8");
    ASSERT_EQ(expected.size(), 128u + 2 * 128u);
    EXPECT_EQ(Utf8String::Latin1ToUtf8(latin1), expected);
    EXPECT_EQ(Utf8String(latin1, Utf8String::kLatin1), expected);
}

TEST(Utf8String, Utf8ToLatin1RoundTripsIconvOutput) {
    const std::string latin1 = AllLatin1Bytes();
    const std::string utf8 = Iconv(latin1, "ISO-8859-1", "UTF-8");
    EXPECT_EQ(Utf8String::Utf8ToLatin1(utf8), latin1);
    // iconv agrees on the way back.
    EXPECT_EQ(Iconv(utf8, "UTF-8", "ISO-8859-1"), latin1);
}

TEST(Utf8String, ConversionTable) {
    struct Row {
        const char* what;
        std::string source;
        int mode;
        std::string expected;
    };
    const Row rows[] = {
        {"auto keeps valid UTF-8", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", Utf8String::kAuto,
         "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"auto converts lone Latin-1 byte", "\xE9", Utf8String::kAuto, "\xC3\xA9"},
        {"auto keeps overlong two-byte form", "\xC0\xAF", Utf8String::kAuto, "\xC0\xAF"},
        {"auto keeps surrogate range", "\xED\xA0\x80", Utf8String::kAuto, "\xED\xA0\x80"},
        {"auto keeps F4 beyond U+10FFFF", "\xF4\x90\x80\x80", Utf8String::kAuto, "\xF4\x90\x80\x80"},
        {"auto converts F5 lead", "\xF5\x80\x80\x80", Utf8String::kAuto,
         "\xC3\xB5\xC2\x80\xC2\x80\xC2\x80"},
        {"auto converts truncated sequence", "a\xE2\x82", Utf8String::kAuto, "a\xC3\xA2\xC2\x82"},
        {"auto copies up to NUL", std::string("ab\0cd", 5), Utf8String::kAuto, "ab"},
        {"utf8 mode copies up to NUL", std::string("x\0\xE9", 3), Utf8String::kUtf8, "x"},
        {"utf8 mode keeps invalid bytes", "\xE9", Utf8String::kUtf8, "\xE9"},
        {"latin1 mode converts every byte", std::string("\xE9\0\xFF", 3), Utf8String::kLatin1,
         std::string("\xC3\xA9\0\xC3\xBF", 5)},
        {"latin1 mode converts valid UTF-8 too", "\xC3\xA9", Utf8String::kLatin1,
         "\xC3\x83\xC2\xA9"},
        {"other modes are automatic", "\xE9", 7, "\xC3\xA9"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<const std::string&>(Utf8String(row.source, row.mode)), row.expected)
            << row.what;
    }
}

TEST(Utf8String, ToLatin1Table) {
    struct Row {
        std::string utf8;
        std::string expected;
    };
    const Row rows[] = {
        {"\xE2\x82\xAC", "?"},            // euro sign (three bytes): '?' as every letter beyond Latin-1
        {"1\xE2\x82\xAC x", "1? x"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "??"},   // CJK
        {"\xF0\x9F\x98\x80!", "?!"},        // an emoji (four bytes)
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "??"},  // the last of three and of four bytes
        {"\xE2\x82z", "z"},               // a three-byte lead cut short: dropped with its byte
        {"\xF0\x9F\x98z", "z"},           // a four-byte lead cut short
        {"\xE0\x81\xA9", ""},             // overlong three-byte form: invalid, dropped
        {"\xED\xA0\x80", ""},             // a surrogate: invalid, dropped
        {"\xF4\x90\x80\x80", ""},         // above U+10FFFF: invalid, dropped
        {"\xF8\x88\x80\x80\x80", ""},     // no lead byte of UTF-8
        {"\xC3\xA9", "\xE9"},
        {"\xC5\x93", "?"},                // U+0153, which Latin-1 lacks
        {"\xC5\x81x", "?x"},              // U+0141 (its low 8 bits would be 'A')
        {"\xC3\xBF\xC4\x80", "\xFF?"},     // the last letter of Latin-1 and the first beyond
        {"ab\xC3", "ab"},                 // lone lead at the end is lost
        {"\x80z", "z"},                   // stray continuation byte dropped
        {"plain", "plain"},
    };
    for (const Row& row : rows) EXPECT_EQ(Utf8String(row.utf8, Utf8String::kUtf8).ToLatin1(), row.expected);
}

TEST(Utf8String, ToUtf8StopsAtNul) {
    Utf8String text(std::string("\xE9\0\xE9", 3), Utf8String::kLatin1);
    EXPECT_EQ(text.size(), 5u);
    EXPECT_EQ(text.ToUtf8(), "\xC3\xA9");
}

TEST(Utf8String, CheckUtf8AndIsUtf8) {
    struct Row {
        std::string text;
        int expected;
    };
    const Row rows[] = {
        {"", 1},          {"abc", 1},          {"\xC3\xA9", 1},     {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80", 1}, {"\x80", 2}, {"\xBF", 2},         {"\xC3", 2},
        {"\xC3z", 2},     {"\xE2\x82", 2},     {"\xF0\x9F\x98", 2}, {"\xF8\x80\x80\x80", 2},
        {"\xFF", 2},      {std::string("\xC3\0\xA9", 3), 2}, {std::string("a\0\xFF", 3), 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utf8String::CheckUtf8(row.text), row.expected) << testing::PrintToString(row.text);
        EXPECT_EQ(IsUtf8(row.text), row.expected == 1);
    }
}
