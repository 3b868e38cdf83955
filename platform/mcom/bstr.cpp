/*
 * Allocates and frees length-prefixed UTF-16 strings and converts them to and from Windows-1252
 * bytes. AllocBstr stores a 32-bit byte count just before the pointer it returns, and BstrLength
 * and FreeBstr step back kPrefix bytes from the pointer they are given to find it. A pointer that
 * AllocBstr did not return breaks both. BstrView is built on BstrLength, and the ANSI helpers read
 * through BstrView, so a null BSTR converts as the empty string.
 */
#include "platform/mcom/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

namespace mcom {

namespace {
// Layout: a 32-bit byte count, the code units, a terminating NUL; the BSTR points at the first unit.
constexpr size_t kPrefix = sizeof(uint32_t);
// Keeps the byte count, which is units times two, within the 32-bit prefix: 0x3FFFFFFF units is
// 0x7FFFFFFE bytes.
constexpr size_t kMaxUnits = 0x3FFFFFFF;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
}  // namespace

BSTR AllocBstr(std::u16string_view text) {
    if (text.size() > kMaxUnits) return nullptr;
    size_t bytes = text.size() * sizeof(char16_t);
    // Reserves room for the prefix, the units and one extra unit for the NUL, so an empty view
    // still takes 4 + 0 + 2 = 6 bytes.
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(char16_t)));
    if (block == nullptr) return nullptr;
    uint32_t byteCount = static_cast<uint32_t>(bytes);
    std::memcpy(block, &byteCount, kPrefix);
    auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
    // Skipped for empty input, where data() may be null and memcpy must not be given a null
    // pointer even with a size of zero.
    if (bytes != 0) std::memcpy(units, text.data(), bytes);
    units[text.size()] = u'\0';
    return units;
}

BSTR AllocBstrZ(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return AllocBstr(std::u16string_view(text));
}

void FreeBstr(BSTR text) {
    if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

uint32_t BstrLength(const OLECHAR* text) {
    if (text == nullptr) return 0;
    uint32_t byteCount;
    // Reads the count that AllocBstr stored; a count of 6 bytes gives 3 units.
    std::memcpy(&byteCount, reinterpret_cast<const unsigned char*>(text) - kPrefix, kPrefix);
    return byteCount / sizeof(char16_t);
}

std::u16string_view BstrView(const OLECHAR* text) {
    if (text == nullptr) return {};
    return std::u16string_view(text, BstrLength(text));
}

std::u16string Utf16FromAnsi(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes) out += static_cast<char16_t>(platform::Win1252ToCodePoint(static_cast<unsigned char>(c)));
    return out;
}

std::string AnsiFromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        // A valid high-low pair becomes one '?' and both of its units are consumed. A lone
        // surrogate falls through to the lookup below.
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ++i;  // a character outside the BMP: never in Windows-1252
            out += '?';
            continue;
        }
        int byte = platform::CodePointToWin1252(unit);
        // A negative result means the code unit has no Windows-1252 byte.
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    return out;
}

BSTR BstrFromAnsi(std::string_view bytes) { return AllocBstr(Utf16FromAnsi(bytes)); }

std::string AnsiFromBstr(const OLECHAR* text) { return AnsiFromUtf16(BstrView(text)); }

std::string LowBytesFromBstr(const OLECHAR* text) {
    std::u16string_view units = BstrView(text);
    std::string out;
    out.reserve(units.size());
    // Keeps only the low byte: 0x20AC becomes 0xAC.
    for (char16_t unit : units) out += static_cast<char>(unit & 0xFF);
    return out;
}

}  // namespace mcom
