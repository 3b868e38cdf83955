/*
 * Checks two conversions: newlines between in-memory text and text-mode file bytes, and bytes
 * between Windows-1252 and UTF-8, against fixed tables and against Python's cp1252 codec.
 */
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/text_mode.h"
#include "support/test_support.h"

TEST(TextMode, LineEndsBothWays) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""}, {"a\n", "a\r\n"}, {"\n\n", "\r\n\r\n"}, {"no end", "no end"}, {"x\r\n", "x\r\r\n"},
    };
    // Every \n gains a \r in front, even one already preceded by \r, so "x\r\n" becomes "x\r\r\n".
    for (const auto& [text, file] : rows) EXPECT_EQ(platform::ToTextMode(text), file) << text;
    EXPECT_EQ(platform::FromTextMode("a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
    const std::pair<std::string, std::string> files[] = {
        {"", ""}, {"\r", "\r"}, {"end\r", "end\r"}, {"\r\r\n", "\r\n"}, {"\r\n\r\n", "\n\n"},
        {std::string("a\0\r\nb", 5), std::string("a\0\nb", 4)}, {"no end", "no end"},
    };
    // Only a \r directly before \n is dropped. A lone or trailing \r stays, and an embedded NUL
    // does not end the input.
    for (const auto& [file, text] : files) EXPECT_EQ(platform::FromTextMode(file), text) << file;
    const std::string big(100000, 'x');
    // The round trip over 200,001 bytes checks that long input is converted whole.
    EXPECT_EQ(platform::FromTextMode(platform::ToTextMode(big + "\n" + big)), big + "\n" + big);
}

TEST(Codepage, AllBytesAgreeWithPythonsCp1252) {
    std::string all;
    // Byte 0 is left out, so both directions are checked on bytes 1 to 255 only.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    testsupport::TempDir dir;
    testsupport::WriteFileBytes(dir / "in", all);
    // Python leaves five bytes undefined; they map to the C1 control of the same number.
    auto python = testsupport::RunCommand(
        "python3 -c 'import sys; d=open(sys.argv[1],\"rb\").read(); "
        "sys.stdout.buffer.write(\"\".join(bytes([b]).decode(\"cp1252\",errors=\"ignore\") or chr(b) for b in d).encode())' " +
        testsupport::ShellQuote(dir / "in"));
    ASSERT_EQ(python.exitCode, 0);
    EXPECT_EQ(platform::Win1252ToUtf8(all), python.output);
    EXPECT_EQ(platform::Utf8ToWin1252(python.output), all);
}

// A well-formed sequence with no Windows-1252 byte gives one "?", while ill-formed input gives one
// "?" per byte, so the overlong pair gives two.
TEST(Codepage, UnmappableAndInvalidBecomeQuestionMarks) {
    EXPECT_EQ(platform::Utf8ToWin1252("\xe2\x82\xac"), "\x80");      // euro sign
    EXPECT_EQ(platform::Utf8ToWin1252("\xe4\xb8\xad"), "?");         // CJK
    EXPECT_EQ(platform::Utf8ToWin1252("\xf0\x9f\x98\x80x"), "?x");   // outside the BMP
    EXPECT_EQ(platform::Utf8ToWin1252("\xc3"), "?");                 // truncated
    EXPECT_EQ(platform::Utf8ToWin1252("\xc0\xaf"), "??");            // overlong
    EXPECT_EQ(platform::Utf8ToWin1252("\xed\xa0\x80"), "???");       // surrogate
}
