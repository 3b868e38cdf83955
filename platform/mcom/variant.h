#pragma once
// Stand-in for the Automation VARIANT, VARIANT_BOOL and the type coercions (VariantChangeType).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mcom/bstr.h"
#include "platform/mcom/unknown.h"

namespace mcom {

class IDispatch;

using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
// Incoming booleans: only VARIANT_TRUE is true; any other value, 1 included, is false.
constexpr bool IsVariantTrue(VARIANT_BOOL value) { return value == VARIANT_TRUE; }

using VARTYPE = uint16_t;
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,  // only in descriptions: a parameter of type VARIANT
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_CLSID = 72,  // only in descriptions: a GUID, carried in frames as its braced text
};

// Whether a VARIANT can hold a value of this type.
bool IsSupportedVarType(VARTYPE vt);

// A typed value. Copies are deep (strings duplicated, interfaces counted); the destructor clears.
class VARIANT {
public:
    VARTYPE vt = VT_EMPTY;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        int32_t intVal;
        uint32_t uintVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
    };

    VARIANT() : ullVal(0) {}
    VARIANT(const VARIANT& other);
    VARIANT(VARIANT&& other) noexcept;
    VARIANT& operator=(const VARIANT& other);
    VARIANT& operator=(VARIANT&& other) noexcept;
    ~VARIANT() { Clear(); }

    // Stand-in for VariantClear: frees the content, VT_EMPTY afterwards.
    void Clear();

    static VARIANT I4(int32_t value);
    static VARIANT Bool(bool value);
    static VARIANT RawBool(VARIANT_BOOL value);
    static VARIANT R8(double value);
    static VARIANT Error(HRESULT code);
    static VARIANT Null();
    // Copies the text into a new BSTR (VT_BSTR holding null when memory runs out).
    static VARIANT String(std::u16string_view text);
    static VARIANT StringFromAnsi(std::string_view bytes);
    // Takes over an owned BSTR (null allowed).
    static VARIANT OwnedBstr(BSTR text);
    // Takes a new reference to the interface.
    static VARIANT Unknown(IUnknown* unknown);
    static VARIANT Dispatch(IDispatch* dispatch);
};
using VARIANTARG = VARIANT;

// Flags of ChangeType.
inline constexpr uint16_t kAlphaBool = 0x2;  // VT_BOOL to text as "True"/"False" instead of "-1"/"0"

// Stand-in for VariantChangeType: dest receives src as type vt (dest may be src).
// DISP_E_TYPEMISMATCH when the value cannot become that type, DISP_E_OVERFLOW when it does not
// fit, DISP_E_BADVARTYPE for a type a VARIANT cannot hold, E_OUTOFMEMORY.
HRESULT ChangeType(VARIANT& dest, const VARIANT& src, VARTYPE vt, uint16_t flags = 0);

}  // namespace mcom
