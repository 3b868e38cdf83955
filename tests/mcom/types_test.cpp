// GUID text forms, BSTR storage and the Windows-1252 conversions of BSTRs.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/mcom/bstr.h"
#include "platform/mcom/guid.h"
#include "platform/mcom/hresult.h"
#include "support/test_support.h"

namespace mcom {
namespace {

// ParseGuid reads the braced text into data1 (the first eight hex digits), data2, data3 and the
// eight data4 bytes. FormatGuid writes the digits in upper case, so lower-case input comes back
// upper-case. MakeGuid gives an equal value from the same text.
TEST(Guid, ParsesAndFormatsTheBracedForm) {
    auto guid = ParseGuid("{a40a4257-972b-4d62-80eb-aba22d9283cd}");
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->data1, 0xA40A4257u);
    EXPECT_EQ(guid->data2, 0x972Bu);
    EXPECT_EQ(guid->data3, 0x4D62u);
    EXPECT_EQ(guid->data4[0], 0x80);
    EXPECT_EQ(guid->data4[7], 0xCD);
    EXPECT_EQ(FormatGuid(*guid), "{A40A4257-972B-4D62-80EB-ABA22D9283CD}");
    EXPECT_EQ(*guid, MakeGuid("{A40A4257-972B-4D62-80EB-ABA22D9283CD}"));
    EXPECT_EQ(FormatGuidUtf16(*guid), u"{A40A4257-972B-4D62-80EB-ABA22D9283CD}");
}

// Each text breaks one rule of the form: it is empty, has no braces, has a group one digit short
// or long, uses a wrong separator or a non-hex digit, uses parentheses, or has a dash moved.
// ParseGuid must return an empty result for every one.
TEST(Guid, RejectsMalformedText) {
    for (const char* text : {"", "A40A4257-972B-4D62-80EB-ABA22D9283CD", "{A40A4257-972B-4D62-80EB-ABA22D9283C}",
                             "{A40A4257-972B-4D62-80EB-ABA22D9283CDD}", "{A40A4257+972B-4D62-80EB-ABA22D9283CD}",
                             "{G40A4257-972B-4D62-80EB-ABA22D9283CD}", "(A40A4257-972B-4D62-80EB-ABA22D9283CD)",
                             "{A40A4257-972B-4D6280EB-ABA22D9283CD-}"}) {
        EXPECT_FALSE(ParseGuid(text)) << text;
    }
}

TEST(Hresult, Win32Mapping) {
    EXPECT_EQ(HresultFromWin32(0), S_OK);
    // 170 is 0xAA, so the mapped code carries it in its low 16 bits below 0x8007, while zero maps
    // to S_OK rather than to a failure code.
    EXPECT_EQ(static_cast<uint32_t>(HresultFromWin32(170)), 0x800700AAu);
    EXPECT_EQ(E_BUSY, HresultFromWin32(170));
    EXPECT_TRUE(Failed(E_FAIL));
    // S_FALSE counts as success even though it differs from S_OK.
    EXPECT_TRUE(Succeeded(S_FALSE));
}

TEST(Bstr, KeepsCodeUnitsExactly) {
    // An embedded zero, lone surrogates and 0xFFFF must all survive, because a BSTR keeps its
    // length and does not rely on a terminator.
    const char16_t units[] = {u'a', 0, 0xD800, u'b', 0xDFFF, 0xFFFF};
    std::u16string_view text(units, 6);
    Bstr bstr(text);
    ASSERT_FALSE(bstr.IsNull());
    EXPECT_EQ(bstr.Length(), 6u);
    EXPECT_EQ(bstr.View(), text);
    // Index 6 is one past the stored length, where a zero unit is still written.
    EXPECT_EQ(bstr.Get()[6], u'\0');  // terminated after the length
    // Copying gives a buffer of its own: the pointers differ while the contents match.
    Bstr copy = bstr;
    EXPECT_NE(copy.Get(), bstr.Get());
    EXPECT_EQ(copy.View(), text);
}

// A null BSTR reads as empty in every reader, AllocBstrZ of null gives null, and FreeBstr accepts
// null.
TEST(Bstr, NullCountsAsEmpty) {
    EXPECT_EQ(BstrLength(nullptr), 0u);
    EXPECT_TRUE(BstrView(nullptr).empty());
    EXPECT_EQ(AnsiFromBstr(nullptr), "");
    EXPECT_EQ(LowBytesFromBstr(nullptr), "");
    EXPECT_EQ(AllocBstrZ(nullptr), nullptr);
    FreeBstr(nullptr);
    BSTR empty = AllocBstr(u"");
    ASSERT_NE(empty, nullptr);  // an empty string is a real BSTR
    EXPECT_EQ(BstrLength(empty), 0u);
    FreeBstr(empty);
}

// Detach hands out the raw string and leaves the owner null. Attach makes a Bstr own a raw string
// again. Put exposes the slot for out-parameter writes, and the new value shows through View.
TEST(Bstr, OwnerAttachDetachPut) {
    Bstr owner = Bstr::FromAnsi("abc");
    BSTR raw = owner.Detach();
    EXPECT_TRUE(owner.IsNull());
    Bstr again = Bstr::Attach(raw);
    EXPECT_EQ(again.ToAnsi(), "abc");
    *again.Put() = AllocBstr(u"xy");
    EXPECT_EQ(again.View(), u"xy");
}

TEST(Bstr, LowBytesCutEachUnit) {
    Bstr text(u"a\u00E4\u0141\u20AC");  // a, a-umlaut, L with stroke (0x141), euro sign (0x20AC)
    // Each UTF-16 unit keeps only its low byte, with no code page involved: 0x61, 0xE4, 0x141
    // becomes 0x41, and 0x20AC becomes 0xAC.
    EXPECT_EQ(LowBytesFromBstr(text.Get()), std::string("a\xE4\x41\xAC"));
}

// All 256 bytes against Python's cp1252 codec; the five bytes it leaves undefined map to the
// control characters of the same number, as the platform's code page does.
TEST(Win1252, AllBytesAgreeWithPython) {
    // Python prints one code point per byte, or -1 where decoding fails. The test therefore needs
    // python3 on the path, and its exit status is checked first.
    auto result = testsupport::RunCommand(
        "python3 -c \"\n"
        "for b in range(256):\n"
        "    try: print(ord(bytes([b]).decode('cp1252')))\n"
        "    except UnicodeDecodeError: print(-1)\n\"");
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    std::string bytes;
    // The bytes are laid out in order, so wide[b] is the conversion of byte b.
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    std::u16string wide = Utf16FromAnsi(bytes);
    ASSERT_EQ(wide.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        long expected = -1;
        ASSERT_TRUE(lines >> expected);
        // A -1 must belong to one of the five listed bytes, and each of those is then expected to
        // map to its own value.
        if (expected < 0) {
            EXPECT_TRUE(b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) << b;
            expected = b;
        }
        EXPECT_EQ(static_cast<long>(wide[b]), expected) << "byte " << b;
    }
    // The round trip through Bstr shows that every byte converts back, the undefined ones
    // included.
    Bstr bstr = Bstr::FromAnsi(bytes);
    EXPECT_EQ(bstr.ToAnsi(), bytes);  // every byte comes back
}

TEST(Win1252, UnmappableCharactersBecomeQuestionMarks) {
    struct Case {
        std::u16string text;
        std::string ansi;
    };
    const Case cases[] = {
        {u"\u20AC\u0178\u00FF", "\x80\x9F\xFF"},
        {u"\u0100", "?"},           // Latin Extended-A: no best-fit mapping
        {u"\u4E2D\u6587", "??"},
        {u"\U0001F600", "?"},       // a surrogate pair is one character
        {std::u16string(1, char16_t(0xD800)) + u"x", "?x"},  // a lone surrogate
        {u"\u0081", "\x81"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    // Each unmappable character becomes one '?', where a surrogate pair counts as one character
    // and so does a lone surrogate. U+0081 comes back as byte 0x81, and an embedded zero passes
    // through because the lengths are kept.
    for (const Case& c : cases) EXPECT_EQ(AnsiFromUtf16(c.text), c.ansi);
}

}  // namespace
}  // namespace mcom
