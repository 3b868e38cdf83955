// VARIANT values, copies and the coercion table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/mcom/dispatch.h"
#include "platform/mcom/variant.h"

namespace mcom {
namespace {

// Both overloads wrap VARIANT::String so the table stays short; the second takes text assembled at
// run time, such as the 400-digit case.
VARIANT Text(const char16_t* text) { return VARIANT::String(text); }
VARIANT Text(const std::u16string& text) { return VARIANT::String(text); }

// Builds a VARIANT of an integer type that has no named factory, narrowing the value by cast into
// the member that vt selects. For example, Typed(VT_UI8, -1) stores 18446744073709551615.
VARIANT Typed(VARTYPE vt, int64_t value) {
    VARIANT v;
    v.vt = vt;
    switch (vt) {
    case VT_I1: v.cVal = static_cast<int8_t>(value); break;
    case VT_UI1: v.bVal = static_cast<uint8_t>(value); break;
    case VT_I2: v.iVal = static_cast<int16_t>(value); break;
    case VT_UI2: v.uiVal = static_cast<uint16_t>(value); break;
    case VT_I4: v.lVal = static_cast<int32_t>(value); break;
    case VT_UI4: v.ulVal = static_cast<uint32_t>(value); break;
    case VT_I8: v.llVal = value; break;
    // VT_UI8, and any other type passed in, is stored through ullVal.
    default: v.ullVal = static_cast<uint64_t>(value); break;
    }
    return v;
}

// A null bstrVal reads as empty text through BstrView.
std::u16string TextOf(const VARIANT& v) { return std::u16string(BstrView(v.bstrVal)); }

// A copy gets its own string buffer. A move leaves the source VT_EMPTY. Assigning over a held
// string and calling Clear must both leave valid states.
TEST(Variant, CopiesAreDeepAndMovesEmptyTheSource) {
    VARIANT a = Text(u"hello");
    VARIANT b = a;
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ(TextOf(b), u"hello");
    VARIANT c = std::move(a);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(TextOf(c), u"hello");
    c = b;
    EXPECT_EQ(TextOf(c), u"hello");
    c.Clear();
    EXPECT_EQ(c.vt, VT_EMPTY);
}

// One row of the coercion table; what labels any failure.
struct Coercion {
    const char* what;
    VARIANT from;
    VARTYPE to;
    HRESULT expected;
    VARIANT result;  // compared when expected succeeds
};

// The types are asserted equal first, then values are compared by the expected type. Text is
// compared by content and floats within a few ulps. Booleans are compared by raw value, so
// RawBool(1) differs from VARIANT_TRUE. VT_EMPTY is compared by type alone, and every other type
// through ullVal.
void ExpectSame(const VARIANT& actual, const VARIANT& expected, const char* what) {
    ASSERT_EQ(actual.vt, expected.vt) << what;
    switch (expected.vt) {
    case VT_BSTR: EXPECT_EQ(TextOf(actual), TextOf(expected)) << what; break;
    case VT_R8: EXPECT_DOUBLE_EQ(actual.dblVal, expected.dblVal) << what; break;
    case VT_R4: EXPECT_FLOAT_EQ(actual.fltVal, expected.fltVal) << what; break;
    case VT_BOOL: EXPECT_EQ(actual.boolVal, expected.boolVal) << what; break;
    case VT_EMPTY: break;
    default: EXPECT_EQ(actual.ullVal, expected.ullVal) << what; break;
    }
}

TEST(Variant, CoercionTable) {
    // From text, numbers may have surrounding spaces, a sign or an exponent, but hex, "inf" and
    // trailing letters mismatch. Fractions round half to even: 2.5 gives 2, 3.5 gives 4, -2.5
    // gives -2. Out-of-range values, NaN and text beyond a double report overflow rather than
    // mismatch. True converts to -1, and the words TRUE and false are read in any case. Empty
    // gives zero, empty text or false, while null and error values mismatch.
    const Coercion cases[] = {
        {"I4 to text", VARIANT::I4(-42), VT_BSTR, S_OK, Text(u"-42")},
        {"text to I4", Text(u" 123 "), VT_I4, S_OK, VARIANT::I4(123)},
        {"signed text", Text(u"-7"), VT_I4, S_OK, VARIANT::I4(-7)},
        {"fraction rounds half to even", Text(u"2.5"), VT_I4, S_OK, VARIANT::I4(2)},
        {"3.5 rounds up", VARIANT::R8(3.5), VT_I4, S_OK, VARIANT::I4(4)},
        {"negative half", VARIANT::R8(-2.5), VT_I4, S_OK, VARIANT::I4(-2)},
        {"exponent", Text(u"1e3"), VT_I4, S_OK, VARIANT::I4(1000)},
        {"not a number", Text(u"12a"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"empty text", Text(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"hex is no number", Text(u"0x10"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"inf is no number", Text(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {"I4 overflow", Text(u"2147483648"), VT_I4, DISP_E_OVERFLOW, {}},
        {"I4 lowest", Text(u"-2147483648"), VT_I4, S_OK, VARIANT::I4(INT32_MIN)},
        {"huge text", Text(u"99999999999999999999999"), VT_I4, DISP_E_OVERFLOW, {}},
        {"UI1 range", VARIANT::I4(256), VT_UI1, DISP_E_OVERFLOW, {}},
        {"UI1 negative", VARIANT::I4(-1), VT_UI1, DISP_E_OVERFLOW, {}},
        {"UI1", VARIANT::I4(255), VT_UI1, S_OK, Typed(VT_UI1, 255)},
        {"I2", Typed(VT_UI4, 32767), VT_I2, S_OK, Typed(VT_I2, 32767)},
        {"I8 to text", Typed(VT_I8, INT64_MIN), VT_BSTR, S_OK, Text(u"-9223372036854775808")},
        {"UI8 to text", Typed(VT_UI8, -1), VT_BSTR, S_OK, Text(u"18446744073709551615")},
        {"R8 to text", VARIANT::R8(1.5), VT_BSTR, S_OK, Text(u"1.5")},
        {"R8 whole to text", VARIANT::R8(3), VT_BSTR, S_OK, Text(u"3")},
        {"R8 NaN to I4", VARIANT::R8(std::nan("")), VT_I4, DISP_E_OVERFLOW, {}},
        {"R8 to R4 overflow", VARIANT::R8(1e300), VT_R4, DISP_E_OVERFLOW, {}},
        {"text beyond a double", Text(u"1e400"), VT_R8, DISP_E_OVERFLOW, {}},
        {"negative text beyond a double", Text(u"-1e400"), VT_R8, DISP_E_OVERFLOW, {}},
        {"long digits beyond a double", Text(u"1" + std::u16string(400, u'0') + u".5"), VT_R8, DISP_E_OVERFLOW, {}},
        {"text beyond a double to R4", Text(u"1e400"), VT_R4, DISP_E_OVERFLOW, {}},
        {"text beyond a double to I4", Text(u"1e400"), VT_I4, DISP_E_OVERFLOW, {}},
        {"text beyond a double to bool", Text(u"1e400"), VT_BOOL, DISP_E_OVERFLOW, {}},
        {"largest double", Text(u"1.7976931348623157e308"), VT_R8, S_OK, VARIANT::R8(1.7976931348623157e308)},
        {"text to R8", Text(u"-0.25"), VT_R8, S_OK, VARIANT::R8(-0.25)},
        {"I4 to bool", VARIANT::I4(1), VT_BOOL, S_OK, VARIANT::RawBool(VARIANT_TRUE)},
        {"zero to bool", VARIANT::I4(0), VT_BOOL, S_OK, VARIANT::RawBool(VARIANT_FALSE)},
        {"bool 1 stays 1", VARIANT::RawBool(1), VT_BOOL, S_OK, VARIANT::RawBool(1)},
        {"bool to I4", VARIANT::Bool(true), VT_I4, S_OK, VARIANT::I4(-1)},
        {"bool to text", VARIANT::Bool(true), VT_BSTR, S_OK, Text(u"-1")},
        {"True to bool", Text(u"TRUE"), VT_BOOL, S_OK, VARIANT::RawBool(VARIANT_TRUE)},
        {"false to bool", Text(u"false"), VT_BOOL, S_OK, VARIANT::RawBool(VARIANT_FALSE)},
        {"number text to bool", Text(u"2"), VT_BOOL, S_OK, VARIANT::RawBool(VARIANT_TRUE)},
        {"word to bool", Text(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {"empty to I4", VARIANT(), VT_I4, S_OK, VARIANT::I4(0)},
        {"empty to text", VARIANT(), VT_BSTR, S_OK, Text(u"")},
        {"empty to bool", VARIANT(), VT_BOOL, S_OK, VARIANT::RawBool(VARIANT_FALSE)},
        {"null to I4", VARIANT::Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"null to text", VARIANT::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
        {"error to I4", VARIANT::Error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"anything to empty", VARIANT::I4(5), VT_EMPTY, S_OK, VARIANT()},
        {"text to unknown", Text(u"x"), VT_UNKNOWN, DISP_E_TYPEMISMATCH, {}},
        {"bad target", VARIANT::I4(1), 0x47, DISP_E_BADVARTYPE, {}},
    };
    for (const Coercion& c : cases) {
        // The destination starts as I4(77) so a failed conversion can be seen to leave it
        // untouched.
        VARIANT out = VARIANT::I4(77);
        HRESULT hr = ChangeType(out, c.from, c.to);
        EXPECT_EQ(hr, c.expected) << c.what;
        // Values are compared only when both sides agree on success, since a differing result has
        // already been reported.
        if (Succeeded(hr) && Succeeded(c.expected)) {
            ExpectSame(out, c.result, c.what);
        }
        if (Failed(hr)) {
            EXPECT_EQ(out.lVal, 77) << c.what << ": a failure leaves the destination";
        }
    }
}

TEST(Variant, AlphaBoolAndInPlaceChange) {
    VARIANT v = VARIANT::Bool(false);
    // Source and destination are the same VARIANT, so ChangeType must read the source before
    // replacing it. kAlphaBool spells booleans as words instead of -1, and a raw 1 also prints as
    // True.
    ASSERT_EQ(ChangeType(v, v, VT_BSTR, kAlphaBool), S_OK);
    EXPECT_EQ(TextOf(v), u"False");
    v = VARIANT::RawBool(1);
    ASSERT_EQ(ChangeType(v, v, VT_BSTR, kAlphaBool), S_OK);
    EXPECT_EQ(TextOf(v), u"True");
}

// IsVariantTrue accepts only VARIANT_TRUE, so 1 and 0x7FFF are false, even though coercion to text
// treats a raw 1 as true. ToVariantBool yields -1 and 0.
TEST(VariantBool, OnlyVariantTrueIsTrue) {
    EXPECT_TRUE(IsVariantTrue(VARIANT_TRUE));
    EXPECT_FALSE(IsVariantTrue(1));
    EXPECT_FALSE(IsVariantTrue(VARIANT_FALSE));
    EXPECT_FALSE(IsVariantTrue(static_cast<VARIANT_BOOL>(0x7FFF)));
    EXPECT_EQ(ToVariantBool(true), -1);
    EXPECT_EQ(ToVariantBool(false), 0);
}

}  // namespace
}  // namespace mcom
