/*
 * Gives VARIANT its value semantics and converts between the supported types. ChangeType converts
 * into a temporary through Convert, which picks a path by target type: booleans, text, interfaces,
 * or numbers. Numbers travel as 128-bit integers or doubles and are range-checked only when
 * stored, so signed and unsigned 64-bit values compare exactly. Text becomes a number through
 * ParseNumber, which keeps whole numbers exact and sends the rest through strtod. Copying a
 * VARIANT duplicates its BSTR or adds a reference to its interface, a move leaves the source
 * empty, and Clear frees whatever the value owns.
 */
#include "platform/mcom/variant.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/mcom/dispatch.h"

namespace mcom {

namespace {

using Wide = __int128;

// VT_BOOL is not counted here, although IntegerOf reads it; callers that accept booleans test for
// them separately.
bool IsInteger(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

bool IsFloat(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8; }

// Widens every integer type, and VT_BOOL as stored, to 128 bits so range checks cannot overflow;
// any other type gives 0.
Wide IntegerOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return v.ullVal;
    case VT_INT: return v.intVal;
    case VT_UINT: return v.uintVal;
    case VT_BOOL: return v.boolVal;
    default: return 0;
    }
}

// Anything that is not VT_R4 is read as a double, so callers first confirm the type with IsFloat.
double FloatOf(const VARIANT& v) { return v.vt == VT_R4 ? v.fltVal : v.dblVal; }

struct Range {
    Wide min;
    Wide max;
};

Range RangeOf(VARTYPE vt) {
    switch (vt) {
    case VT_I1: return {INT8_MIN, INT8_MAX};
    case VT_UI1: return {0, UINT8_MAX};
    case VT_I2: return {INT16_MIN, INT16_MAX};
    case VT_UI2: return {0, UINT16_MAX};
    case VT_I4: case VT_INT: return {INT32_MIN, INT32_MAX};
    case VT_UI4: case VT_UINT: return {0, UINT32_MAX};
    case VT_I8: return {INT64_MIN, INT64_MAX};
    // The default branch covers VT_UI8 and also gives that range to any type not listed above.
    default: return {0, UINT64_MAX};
    }
}

// Stores an integer into an integer type, or reports that it does not fit.
HRESULT StoreInteger(VARIANT& dest, Wide value, VARTYPE vt) {
    Range range = RangeOf(vt);
    // The range check comes before Clear, so an overflow leaves dest as it was. For example, 300
    // into VT_UI1 exceeds 255 and returns DISP_E_OVERFLOW.
    if (value < range.min || value > range.max) return DISP_E_OVERFLOW;
    dest.Clear();
    dest.vt = vt;
    switch (vt) {
    case VT_I1: dest.cVal = static_cast<int8_t>(value); break;
    case VT_UI1: dest.bVal = static_cast<uint8_t>(value); break;
    case VT_I2: dest.iVal = static_cast<int16_t>(value); break;
    case VT_UI2: dest.uiVal = static_cast<uint16_t>(value); break;
    case VT_I4: dest.lVal = static_cast<int32_t>(value); break;
    case VT_UI4: dest.ulVal = static_cast<uint32_t>(value); break;
    case VT_I8: dest.llVal = static_cast<int64_t>(value); break;
    case VT_UI8: dest.ullVal = static_cast<uint64_t>(value); break;
    case VT_INT: dest.intVal = static_cast<int32_t>(value); break;
    default: dest.uintVal = static_cast<uint32_t>(value); break;
    }
    return S_OK;
}

// Floating values round half to even, as Automation does.
HRESULT StoreIntegerFromFloat(VARIANT& dest, double value, VARTYPE vt) {
    // NaN has no integer value, so it reports overflow rather than storing anything.
    if (std::isnan(value)) return DISP_E_OVERFLOW;
    // nearbyint follows the current rounding mode; under the default mode 2.5 gives 2 and 3.5
    // gives 4.
    double rounded = std::nearbyint(value);
    // Rejecting magnitudes of 2^64 and above, infinities included, keeps the cast to 128 bits
    // defined. A value such as 1e19 passes here but still fails StoreInteger's check for VT_I8.
    if (std::fabs(rounded) >= 18446744073709551616.0) return DISP_E_OVERFLOW;
    return StoreInteger(dest, static_cast<Wide>(rounded), vt);
}

HRESULT StoreFloat(VARIANT& dest, double value, VARTYPE vt) {
    if (vt == VT_R4) {
        // Only finite values beyond FLT_MAX overflow; 1e39 fails, while infinities pass through
        // and stay infinite as floats.
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return DISP_E_OVERFLOW;
        dest.Clear();
        dest.vt = VT_R4;
        dest.fltVal = static_cast<float>(value);
        return S_OK;
    }
    dest.Clear();
    dest.vt = VT_R8;
    dest.dblVal = value;
    return S_OK;
}

HRESULT StoreText(VARIANT& dest, const std::string& ascii) {
    BSTR text = AllocBstr(std::u16string(ascii.begin(), ascii.end()));
    if (text == nullptr) return E_OUTOFMEMORY;
    dest.Clear();
    dest.vt = VT_BSTR;
    dest.bstrVal = text;
    return S_OK;
}

std::string IntegerText(Wide value) {
    bool negative = value < 0;
    // The negation is done in unsigned 128-bit arithmetic, so even the most negative value has a
    // magnitude. Digits are built from the lowest one upward.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    return negative ? "-" + digits : digits;
}

std::string FloatText(double value, int precision) {
    char buffer[64];
    // %G switches to exponent form once the exponent reaches the precision: 1e20 printed at 15
    // digits gives "1E+20".
    std::snprintf(buffer, sizeof buffer, "%.*G", precision, value);
    return buffer;
}

// A number written in the C locale: optional sign, digits, optional fraction and exponent,
// surrounded by optional blanks. Whole numbers are exact; others become doubles.
struct ParsedNumber {
    // True only when the text had neither a fraction point nor an exponent and was short enough to
    // convert exactly.
    bool whole = false;
    bool overflow = false;  // beyond the range of a double
    // Valid only when whole is set.
    Wide integer = 0;
    double real = 0;
};

std::optional<ParsedNumber> ParseNumber(std::u16string_view text) {
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    // Collects the accepted characters in C-locale form so strtod can read them.
    std::string ascii;
    size_t i = 0;
    auto digitsAt = [&](size_t& pos) {
        size_t start = pos;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') ascii += static_cast<char>(text[pos++]);
        return pos - start;
    };
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii += static_cast<char>(text[i++]);
    size_t mantissa = digitsAt(i);
    bool whole = true;
    if (i < text.size() && text[i] == u'.') {
        ascii += '.';
        ++i;
        mantissa += digitsAt(i);
        whole = false;
    }
    // At least one digit is needed, before or after the point: ".5" and "5." parse, but "." and
    // "-" alone do not.
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ascii += 'e';
        ++i;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii += static_cast<char>(text[i++]);
        // An exponent needs digits, so "1e" and "1e+" are rejected.
        if (digitsAt(i) == 0) return std::nullopt;
        whole = false;
    }
    if (i != text.size()) return std::nullopt;
    ParsedNumber number;
    // A sign plus at most 20 digits stays below 10^20, far inside 128 bits. Longer whole numbers
    // fall through to strtod and lose whole, so a 25-digit number arrives as a rounded double.
    if (whole && ascii.size() <= 21) {
        number.whole = true;
        // ascii is non-empty here, because at least one mantissa digit was copied.
        bool negative = ascii[0] == '-';
        for (char c : ascii)
            if (c >= '0' && c <= '9') number.integer = number.integer * 10 + (c - '0');
        if (negative) number.integer = -number.integer;
        number.real = static_cast<double>(number.integer);
        return number;
    }
    // strtod returns an infinity when the value exceeds the double range, which sets overflow.
    number.real = std::strtod(ascii.c_str(), nullptr);
    number.overflow = !std::isfinite(number.real);
    return number;
}

// Folds only ASCII capitals in text, so word must be given in lower case.
bool EqualsIgnoringCase(std::u16string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

HRESULT ToNumberFromText(VARIANT& dest, BSTR text, VARTYPE vt) {
    std::optional<ParsedNumber> number = ParseNumber(BstrView(text));
    if (!number) return DISP_E_TYPEMISMATCH;
    // Overflow is checked first, so an oversized number fails even when the target is VT_R8.
    if (number->overflow) return DISP_E_OVERFLOW;
    if (IsFloat(vt)) return StoreFloat(dest, number->real, vt);
    if (number->whole) return StoreInteger(dest, number->integer, vt);
    // Fractions and exponents round through a double: "2.5" to VT_I4 gives 2, and "1e3" gives
    // 1000.
    return StoreIntegerFromFloat(dest, number->real, vt);
}

HRESULT ToBool(VARIANT& dest, const VARIANT& src) {
    VARIANT_BOOL value;
    if (src.vt == VT_EMPTY) {
        value = VARIANT_FALSE;
    } else if (src.vt == VT_BOOL) {
        value = src.boolVal;  // kept as it is: only VARIANT_TRUE means true to a receiver
    } else if (IsInteger(src.vt)) {
        value = ToVariantBool(IntegerOf(src) != 0);
    } else if (IsFloat(src.vt)) {
        value = ToVariantBool(FloatOf(src) != 0);
    } else if (src.vt == VT_BSTR) {
        std::u16string_view text = BstrView(src.bstrVal);
        if (EqualsIgnoringCase(text, "true")) {
            value = VARIANT_TRUE;
        } else if (EqualsIgnoringCase(text, "false")) {
            value = VARIANT_FALSE;
        } else {
            std::optional<ParsedNumber> number = ParseNumber(text);
            if (!number) return DISP_E_TYPEMISMATCH;
            if (number->overflow) return DISP_E_OVERFLOW;
            // "0.0" is not whole, but its real value is 0, so it converts to false.
            value = ToVariantBool(number->whole ? number->integer != 0 : number->real != 0);
        }
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    dest.Clear();
    dest.vt = VT_BOOL;
    dest.boolVal = value;
    return S_OK;
}

HRESULT ToText(VARIANT& dest, const VARIANT& src, uint16_t flags) {
    if (src.vt == VT_EMPTY) return StoreText(dest, "");
    if (src.vt == VT_BOOL) {
        // Any non-zero boolVal prints as "True" in word form. Without kAlphaBool, the stored
        // number is printed instead.
        if (flags & kAlphaBool) return StoreText(dest, src.boolVal != 0 ? "True" : "False");
        return StoreText(dest, IntegerText(src.boolVal));
    }
    if (IsInteger(src.vt)) return StoreText(dest, IntegerText(IntegerOf(src)));
    if (src.vt == VT_R4) return StoreText(dest, FloatText(src.fltVal, 7));
    if (src.vt == VT_R8) return StoreText(dest, FloatText(src.dblVal, 15));
    return DISP_E_TYPEMISMATCH;
}

// A null interface converts to a null of the target type without a query. A query that finds no
// interface becomes a type mismatch, while other failures pass through unchanged. The reference
// the query returns is owned by dest.
HRESULT ToInterface(VARIANT& dest, const VARIANT& src, VARTYPE vt) {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    IUnknown* unknown = src.vt == VT_UNKNOWN ? src.punkVal : static_cast<IUnknown*>(src.pdispVal);
    void* result = nullptr;
    if (unknown != nullptr) {
        HRESULT hr = unknown->QueryInterface(vt == VT_DISPATCH ? IDispatch::kIid : IUnknown::kIid, &result);
        if (Failed(hr)) return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    }
    dest.Clear();
    dest.vt = vt;
    if (vt == VT_DISPATCH) {
        dest.pdispVal = static_cast<IDispatch*>(result);
    } else {
        dest.punkVal = static_cast<IUnknown*>(result);
    }
    return S_OK;
}

// The order of the tests matters: supported types are checked first, then an unchanged type is
// copied (which duplicates a BSTR or adds a reference), then an empty target clears. VT_NULL and
// VT_ERROR on either side stop the conversion before the paths for each target type.
HRESULT Convert(VARIANT& dest, const VARIANT& src, VARTYPE vt, uint16_t flags) {
    if (!IsSupportedVarType(vt) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;
    if (!IsSupportedVarType(src.vt)) return DISP_E_BADVARTYPE;
    if (src.vt == vt) {
        dest = src;
        return S_OK;
    }
    if (vt == VT_EMPTY) {
        dest.Clear();
        return S_OK;
    }
    if (src.vt == VT_NULL || vt == VT_NULL || vt == VT_ERROR || src.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    if (vt == VT_BOOL) return ToBool(dest, src);
    if (vt == VT_BSTR) return ToText(dest, src, flags);
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return ToInterface(dest, src, vt);
    // Numbers from here on.
    if (src.vt == VT_EMPTY) return IsFloat(vt) ? StoreFloat(dest, 0, vt) : StoreInteger(dest, 0, vt);
    if (src.vt == VT_BSTR) return ToNumberFromText(dest, src.bstrVal, vt);
    // Booleans convert like integers, using their stored value.
    if (IsInteger(src.vt) || src.vt == VT_BOOL) {
        Wide value = IntegerOf(src);
        return IsFloat(vt) ? StoreFloat(dest, static_cast<double>(value), vt) : StoreInteger(dest, value, vt);
    }
    if (IsFloat(src.vt)) {
        double value = FloatOf(src);
        return IsFloat(vt) ? StoreFloat(dest, value, vt) : StoreIntegerFromFloat(dest, value, vt);
    }
    return DISP_E_TYPEMISMATCH;
}

}  // namespace

bool IsSupportedVarType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

// The whole union is copied through ullVal; a BSTR is then duplicated, and an interface gains a
// reference of its own.
VARIANT::VARIANT(const VARIANT& other) : vt(other.vt), ullVal(other.ullVal) {
    if (vt == VT_BSTR && bstrVal != nullptr) {
        bstrVal = AllocBstr(BstrView(other.bstrVal));
    } else if (vt == VT_UNKNOWN && punkVal != nullptr) {
        punkVal->AddRef();
    } else if (vt == VT_DISPATCH && pdispVal != nullptr) {
        pdispVal->AddRef();
    }
}

// Leaves the source empty, so only one VARIANT ever releases what was moved.
VARIANT::VARIANT(VARIANT&& other) noexcept : vt(other.vt), ullVal(other.ullVal) {
    other.vt = VT_EMPTY;
    other.ullVal = 0;
}

VARIANT& VARIANT::operator=(const VARIANT& other) {
    if (this != &other) {
        // The copy is built first, so an object assigned from itself or from one of its own parts
        // keeps a valid source until the old value is cleared.
        VARIANT copy(other);
        *this = std::move(copy);
    }
    return *this;
}

VARIANT& VARIANT::operator=(VARIANT&& other) noexcept {
    if (this != &other) {
        Clear();
        vt = other.vt;
        ullVal = other.ullVal;
        other.vt = VT_EMPTY;
        other.ullVal = 0;
    }
    return *this;
}

// Releases only what the current type owns, then resets to VT_EMPTY and zeroes the union, so a
// second Clear does nothing.
void VARIANT::Clear() {
    if (vt == VT_BSTR) {
        FreeBstr(bstrVal);
    } else if (vt == VT_UNKNOWN && punkVal != nullptr) {
        punkVal->Release();
    } else if (vt == VT_DISPATCH && pdispVal != nullptr) {
        pdispVal->Release();
    }
    vt = VT_EMPTY;
    ullVal = 0;
}

VARIANT VARIANT::I4(int32_t value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT VARIANT::Bool(bool value) { return RawBool(ToVariantBool(value)); }

// Stores the given VARIANT_BOOL unchanged, unlike Bool, which maps a C++ bool.
VARIANT VARIANT::RawBool(VARIANT_BOOL value) {
    VARIANT v;
    v.vt = VT_BOOL;
    v.boolVal = value;
    return v;
}

VARIANT VARIANT::R8(double value) {
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

VARIANT VARIANT::Error(HRESULT code) {
    VARIANT v;
    v.vt = VT_ERROR;
    v.scode = code;
    return v;
}

VARIANT VARIANT::Null() {
    VARIANT v;
    v.vt = VT_NULL;
    return v;
}

VARIANT VARIANT::String(std::u16string_view text) { return OwnedBstr(AllocBstr(text)); }

VARIANT VARIANT::StringFromAnsi(std::string_view bytes) { return OwnedBstr(BstrFromAnsi(bytes)); }

// Takes ownership of text without copying it; Clear frees it later.
VARIANT VARIANT::OwnedBstr(BSTR text) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}

// Adds a reference of its own, so the caller keeps the reference it already held.
VARIANT VARIANT::Unknown(IUnknown* unknown) {
    VARIANT v;
    v.vt = VT_UNKNOWN;
    v.punkVal = unknown;
    if (unknown) unknown->AddRef();
    return v;
}

VARIANT VARIANT::Dispatch(IDispatch* dispatch) {
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = dispatch;
    if (dispatch) dispatch->AddRef();
    return v;
}

HRESULT ChangeType(VARIANT& dest, const VARIANT& src, VARTYPE vt, uint16_t flags) {
    // Converted into a separate value first: dest may be src, and a failure leaves dest alone.
    VARIANT result;
    HRESULT hr = Convert(result, src, vt, flags);
    if (Succeeded(hr)) dest = std::move(result);
    return hr;
}

}  // namespace mcom
