#include "common/string_util.h"

#include <gtest/gtest.h>

using velnor::common::Split;
using velnor::common::Trim;
using velnor::common::TrimLeft;
using velnor::common::TrimRight;

TEST(Split, Table) {
    struct Row {
        std::string text;
        char delimiter;
        std::vector<std::string> parts;
    };
    const Row rows[] = {
        {"a,b,,c", ',', {"a", "b", "", "c"}},
        {"a,b,", ',', {"a", "b"}},
        {"", ',', {}},
        {",a", ',', {"", "a"}},
        {",", ',', {""}},
        {",,", ',', {"", ""}},
        {"abc", ',', {"abc"}},
        {"a;b,c", ';', {"a", "b,c"}},
        {"x y", ' ', {"x", "y"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> out;
        Split(row.text, row.delimiter, out);
        EXPECT_EQ(out, row.parts) << row.text;
    }
}

TEST(Split, AppendsWithoutClearing) {
    std::vector<std::string> out = {"keep"};
    Split("1|2", '|', out);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "1", "2"}));
}

TEST(Trim, Table) {
    struct Row {
        std::string text;
        std::string left, right, both;
    };
    const Row rows[] = {
        {" \t ", "", "", ""},
        {"", "", "", ""},
        {" a b ", "a b ", " a b", "a b"},
        {"\r\n\v\fx\r\n\v\f", "x\r\n\v\f", "\r\n\v\fx", "x"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // no-break space is not blank
        {std::string(" \0 ", 3), std::string("\0 ", 2), std::string(" \0", 2), std::string("\0", 1)},
    };
    for (const Row& row : rows) {
        std::string left = row.text, right = row.text, both = row.text;
        EXPECT_EQ(TrimLeft(left), row.left);
        EXPECT_EQ(TrimRight(right), row.right);
        EXPECT_EQ(&Trim(both), &both);
        EXPECT_EQ(both, row.both);
    }
}

TEST(SmallHelpers, CharacterAndPrefixTestsOfTheCLocale) {
    using namespace velnor::common;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(IsBlank(c)) << int(c);
    for (char c : {'a', '\0', '\xA0', '\x85'}) EXPECT_FALSE(IsBlank(c)) << int(c);
    EXPECT_TRUE(IsDigit('0') && IsDigit('9'));
    EXPECT_FALSE(IsDigit('a') || IsDigit(0xB2) || IsDigit(-1) || IsDigit(static_cast<char>('\xB9')));
    EXPECT_TRUE(StartsWith("zelvik.xsd", "zelvik") && StartsWith("x", ""));
    EXPECT_FALSE(StartsWith("zel", "zelvik") || StartsWith("Zelvik", "zelvik"));
    EXPECT_EQ(ToLowerAscii(std::string("UTF-8 \xC4\xD6 Mixed")), "utf-8 \xC4\xD6 mixed");  // bytes above 127 stay
}
