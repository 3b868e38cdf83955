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
