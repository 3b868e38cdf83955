/*
 * Tests for ComputePersonId and its helpers TrimSpaces, IsValidPersonName, IsDigit, SoundexCode
 * and LocalDateText. ComputePersonId writes a 30-character id whose second character is a check
 * flag. The flag is '0' when every input passes its check; otherwise it is a hexadecimal bit set
 * and 28 zeros follow. The return code is 0 on success, 1 for a null argument and 5 in the
 * malformed-date cases shown. An optional today argument fixes the upper date bound, and a golden
 * table is compared line by line with an independent Python script.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pseudonym.h"
#include "support/test_support.h"

using namespace velnor::zelvik;
using namespace testsupport;

namespace {

// A fixed today passed in, so date checks do not depend on the day the tests run.
const char kToday[] = "20260115";

struct PersonResult {
    int code;
    std::string id;
};

// Copies give ComputePersonId its own writable char buffers through non-const data().
PersonResult Compute(std::string name1, std::string name2, std::string date, std::string field4,
                     const char* today = kToday) {
    char out[64];
    // Pre-filling with 'X' makes any byte the function did not write show up in the result; the id
    // is read only when the code is 0.
    std::memset(out, 'X', sizeof out);
    int code = ComputePersonId(name1.data(), name2.data(), date.data(), field4.data(), out, today);
    return {code, code == 0 ? std::string(out) : std::string()};
}

std::string Soundex(const char* name) {
    char out[5] = "????";
    int code = SoundexCode(name, out);
    return code == 0 ? std::string(out) : "code " + std::to_string(code);
}

TEST(PseudonymTest, WorkedExample) {
    PersonResult result = Compute("Muster", "Anno", "19700131", "1234");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.id, "a0886ae6dc5a84f8429dc3a97c54e2");
    // The id "a9" plus 28 zeros is flag 9 = 1 (one-letter first name) + 8 (two-character field4).
    EXPECT_EQ(Compute("M", "Anno", "19700131", "12").id, "a9" + std::string(28, '0'));
}

TEST(PseudonymTest, DefaultTodayIsTheLocalDate) {
    char today[9];
    // LocalDateText fills eight characters plus the terminator, hence the nine-byte buffer.
    LocalDateText(today);
    ASSERT_EQ(std::strlen(today), 8u);
    std::string a = "Muster", b = "Anno", d = "19700131", f = "1234";
    char out[31];
    // Called without today, the function must agree with passing LocalDateText's text explicitly.
    ASSERT_EQ(ComputePersonId(a.data(), b.data(), d.data(), f.data(), out), 0);
    EXPECT_EQ(std::string(out), Compute("Muster", "Anno", "19700131", "1234", today).id);
    // Today itself passes; the day after today's text fails.
    EXPECT_EQ(Compute("Muster", "Anno", today, "1234", today).id[1], '0');
    // Nine characters sort after today's eight, so only the date bit 4 is set.
    EXPECT_EQ(Compute("Muster", "Anno", std::string(today) + "0", "1234", today).id[1], '4');
}

TEST(PseudonymTest, CheckFlags) {
    struct Row {
        const char* name1;
        const char* name2;
        const char* date;
        const char* field4;
        char flag;
    };
    // Bits: 1 first name, 2 second name, 4 date, 8 field4; "Mu5ter" and "Ann0" give 1 + 2 = 3, and
    // all four failing give f. Dates pass from 18700101 through today, and field4 passes with four
    // to nine characters. Spaces are trimmed but a leading tab is not, and " M  " trims to one
    // letter, which fails.
    const Row rows[] = {
        {"M", "Anno", "19700131", "1234", '1'},        {"Muster", "A", "19700131", "1234", '2'},
        {"Mu5ter", "Ann0", "19700131", "1234", '3'},   {"Muster", "Anno", "18700101", "1234", '0'},
        {"Muster", "Anno", "18691231", "1234", '4'},   {"Muster", "Anno", kToday, "1234", '0'},
        {"Muster", "Anno", "20260116", "1234", '4'},   {"Muster", "Anno", "19700131", "123456789", '0'},
        {"Muster", "Anno", "19700131", "123", '8'},    {"Muster", "Anno", "19700131", "1234567890", '8'},
        {"  Muster ", " Anno  ", " 19700131 ", " 1234  ", '0'}, {"M", "1", "2999", "1", 'f'},
        {"\tM", "Anno", "19700131", "1234", '0'},      {" M  ", "Anno", "19700131", "1234", '1'},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name1) + "|" + row.name2 + "|" + row.date + "|" + row.field4);
        PersonResult result = Compute(row.name1, row.name2, row.date, row.field4);
        ASSERT_EQ(result.code, 0);
        ASSERT_EQ(result.id.size(), 30u);
        EXPECT_EQ(result.id[1], row.flag);
        if (row.flag != '0') {
            // Whenever a check fails, the rest of the id is all zeros.
            EXPECT_EQ(result.id.substr(2), std::string(28, '0'));
        }
    }
    // The padded inputs give exactly the worked example's id, so trimming happens before the id is
    // computed.
    EXPECT_EQ(Compute("  Muster ", " Anno  ", " 19700131 ", " 1234  ").id, "a0886ae6dc5a84f8429dc3a97c54e2");
}

TEST(PseudonymTest, ResultCodes) {
    char out[31];
    std::string a = "Muster", b = "Anno", d = "19700131", f = "1234";
    // Each of the five pointer arguments being null gives code 1.
    EXPECT_EQ(ComputePersonId(nullptr, b.data(), d.data(), f.data(), out), 1);
    EXPECT_EQ(ComputePersonId(a.data(), nullptr, d.data(), f.data(), out), 1);
    EXPECT_EQ(ComputePersonId(a.data(), b.data(), nullptr, f.data(), out), 1);
    EXPECT_EQ(ComputePersonId(a.data(), b.data(), d.data(), nullptr, out), 1);
    EXPECT_EQ(ComputePersonId(a.data(), b.data(), d.data(), f.data(), nullptr), 1);
    // A date longer than eight characters that still compares within the bounds.
    EXPECT_EQ(Compute("Muster", "Anno", "19700131123456", "123456789").code, 5);
    // A four-character date also gives code 5 here.
    EXPECT_EQ(Compute("Muster", "Anno", "1970", "1234").code, 5);
    // A five-character field4 is accepted with code 0.
    EXPECT_EQ(Compute("Muster", "Anno", "19700131", "12345").code, 0);
}

TEST(PseudonymTest, TrimSpacesCutsBlanksOnly) {
    char text[] = "  a b \t  ";
    // Only spaces are cut; the tab before the trailing spaces stays, and the result points into
    // the same buffer.
    char* trimmed = TrimSpaces(text);
    EXPECT_STREQ(trimmed, "a b \t");
    char blanks[] = "   ";
    EXPECT_STREQ(TrimSpaces(blanks), "");
    // All blanks gives the empty string at the buffer's terminator, three bytes past the start.
    EXPECT_EQ(TrimSpaces(blanks), blanks + 3);
    char empty[] = "";
    EXPECT_EQ(TrimSpaces(empty), empty);
}

TEST(PseudonymTest, PersonNames) {
    // Bytes above ASCII, an apostrophe, a hyphen and a space are accepted; a single letter, empty
    // text and a digit are not.
    EXPECT_TRUE(IsValidPersonName("Zo\xC3\xAB"));
    EXPECT_TRUE(IsValidPersonName("d'Ar-c y"));
    EXPECT_FALSE(IsValidPersonName("A"));
    EXPECT_FALSE(IsValidPersonName(""));
    EXPECT_FALSE(IsValidPersonName("Anna2"));
    // Only '0' through '9' count; the byte 0xB2 does not.
    EXPECT_TRUE(IsDigit('0') && IsDigit('9') && !IsDigit('a') && !IsDigit(0xB2));
}

TEST(PseudonymTest, SoundexCodes) {
    // First letter upper-cased and kept; h between equal codes does not separate them (Ashcraft
    // A261), vowels do (Tymczak T522), and zeros pad to four. A first byte above ASCII is kept as
    // is; the hyphen and non-ASCII bytes add no code.
    const std::pair<const char*, const char*> rows[] = {
        {"Rabbit", "R130"}, {"Muster", "M236"}, {"Schedule", "S340"}, {"Inn", "I000"}, {"Cascade", "C230"},
        {"Eleven", "E150"}, {"Aeia", "A000"},   {"muster", "M236"},   {"Ashcraft", "A261"},
        {"Tymczak", "T522"}, {"Pfister", "P236"}, {"Zo\xC3\xAB", "Z000"}, {"\xC3\x84rni", "\xC3" "500"},
        {"Bbbb", "B000"},    {"Lloyd-Smith", "L325"},
    };
    for (const auto& [name, code] : rows) EXPECT_EQ(Soundex(name), code) << name;
    // Names that differ only after the fourth code give the same code.
    EXPECT_EQ(Soundex("Bartholomew"), Soundex("Bartholo"));
    // Empty or null names give code 1 and a digit gives code 2; a null output buffer also gives 1.
    EXPECT_EQ(Soundex(""), "code 1");
    EXPECT_EQ(Soundex(nullptr), "code 1");
    EXPECT_EQ(Soundex("R2D2"), "code 2");
    EXPECT_EQ(SoundexCode("Anna", nullptr), 1);
}

// A table checked against an independent Python implementation (hashlib, its own Soundex).
TEST(PseudonymTest, GoldenTableOfIndependentPeer) {
    // Each row holds two names, a date, field4 and the today text, covering trimming, failing
    // flags, a leap day, multibyte names and the long-date code 5.
    const std::vector<std::vector<std::string>> rows = {
        {"Muster", "Anno", "19700131", "1234", kToday},
        {"Muster", "Anno", "19700131", "1234", "19700130"},
        {"Eleven", "Schedule", "18700101", "123456789", kToday},
        {"O'Neill", "Zo\xC3\xAB", "19881201", "ABCD", kToday},
        {"  Lloyd-Smith ", " Ashcraft", " 20000229 ", " 7560000 ", kToday},
        {"Tymczak", "Pfister", "19991231", "x y z", kToday},
        {"Aeia", "Bbbb", "19500101", "12345678", kToday},
        {"\xC3\x84rni", "Inn", "19010101", "!!!!", kToday},
        {"Cascade", "Rabbit", "20260115", "99999", kToday},
        {"M", "Anno", "19700131", "12", kToday},
        {"Muster", "A1", "30000101", "1234567890", kToday},
        {"Muster", "Anno", "19700131123456", "123456789", kToday},
        {"\tMuster", "Anno", "19700131", "1234", kToday},
        {"Bartholomew", "Bartholo", "19600606", "abcdefghi", kToday},
    };
    TempDir dir;
    std::string input;
    // Fields are joined with the ASCII unit separator and rows end in a newline, so spaces, tabs
    // and quotes pass unchanged.
    for (const auto& row : rows) input += row[0] + "\x1f" + row[1] + "\x1f" + row[2] + "\x1f" + row[3] + "\x1f" + row[4] + "\n";
    WriteFileBytes(dir / "rows.txt", input);
    // Prefer the system interpreter when present; otherwise rely on the search path.
    const std::string python = PathExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    CommandResult peer =
        RunCommand(python + " " + ShellQuote(SourcePath("tests/peers/pseudonym_golden.py")) + " " + ShellQuote(dir / "rows.txt"));
    ASSERT_EQ(peer.exitCode, 0);
    // The script prints one line per row, in order: the id, or "code N" for a nonzero code.
    std::istringstream expected(peer.output);
    for (const auto& row : rows) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        PersonResult ours = Compute(row[0], row[1], row[2], row[3], row[4].c_str());
        // Our failures take the same "code N" form as the script's lines.
        EXPECT_EQ(ours.code == 0 ? ours.id : "code " + std::to_string(ours.code), line) << row[0] << "|" << row[1];
    }
}

}  // namespace
