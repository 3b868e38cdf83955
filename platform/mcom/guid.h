#pragma once
// Stand-in for COM's GUID (CLSID, IID, LIBID) with parsing and formatting of the braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcom {

struct GUID {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    friend constexpr bool operator==(const GUID&, const GUID&) = default;
    friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;

inline constexpr GUID IID_NULL{};

namespace guid_detail {
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses the braced form; false on any deviation (length, braces, dashes, hex digits).
constexpr bool Parse(std::string_view text, GUID& out) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    std::string_view body = text.substr(1, 36);
    // Positions of the dashes in the 36 characters.
    for (size_t dash : {8u, 13u, 18u, 23u})
        if (body[dash] != '-') return false;
    uint8_t bytes[16] = {};
    size_t byteIndex = 0;
    for (size_t i = 0; i < body.size();) {
        if (body[i] == '-') {
            ++i;
            continue;
        }
        int high = HexValue(body[i]);
        int low = HexValue(body[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[byteIndex++] = static_cast<uint8_t>(high * 16 + low);
        i += 2;
    }
    out.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    out.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    out.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out.data4[i] = bytes[8 + i];
    return true;
}

inline void InvalidGuidLiteral() {}
}  // namespace guid_detail

// A GUID from a braced literal, checked at compile time when used in a constant expression.
consteval GUID MakeGuid(std::string_view text) {
    GUID guid;
    if (!guid_detail::Parse(text, guid)) guid_detail::InvalidGuidLiteral();  // not constexpr: stops compilation
    return guid;
}

// Stand-in for CLSIDFromString/IIDFromString: the braced form, hex digits of either case.
std::optional<GUID> ParseGuid(std::string_view text);
// Stand-in for StringFromGUID2: braced, upper-case hex digits.
std::string FormatGuid(const GUID& guid);
std::u16string FormatGuidUtf16(const GUID& guid);

}  // namespace mcom

template <>
struct std::hash<mcom::GUID> {
    size_t operator()(const mcom::GUID& g) const noexcept {
        uint64_t low = 0;
        for (int i = 0; i < 8; ++i) low = (low << 8) | g.data4[i];
        uint64_t high = (uint64_t{g.data1} << 32) | (uint64_t{g.data2} << 16) | g.data3;
        return std::hash<uint64_t>{}(high * 0x9E3779B97F4A7C15ull ^ low);
    }
};
