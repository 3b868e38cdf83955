/*
 * Converts between Windows-1252 bytes and UTF-8. Bytes 0x80..0x9F go through kHigh and every other
 * byte is its own code point, which AppendUtf8 then encodes. The reverse path decodes one UTF-8
 * sequence at a time in ConvertToWin1252, which both UTF-8 entry points share; it counts each '?'
 * it writes, so the exact form can refuse the text instead of returning it changed.
 */
#include "platform/codepage.h"

namespace platform {

namespace {
// 0x80..0x9F of Windows-1252.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Picks 1 to 4 bytes by range; e.g. U+00E9 is below 0x800 and becomes 0xC0|0x03 = 0xC3, then
// 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
}  // namespace

char32_t Win1252ToCodePoint(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80];
    return byte;
}

int CodePointToWin1252(char32_t cp) {
    // Other code points are searched among the 32 table entries; a match at index i gives byte
    // 0x80 + i, no match gives -1.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == cp) return 0x80 + i;
    return -1;
}

std::string Win1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char c : bytes) AppendUtf8(out, Win1252ToCodePoint(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Converts utf8; every character 1252 cannot hold, and every invalid sequence, becomes '?' and
// counts in *lost.
std::string ConvertToWin1252(std::string_view utf8, size_t* lost) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        // Length from the lead byte's top bits: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; a stray
        // continuation byte or 0xF8..0xFF gives 0.
        int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > utf8.size()) {
            out += '?';
            ++*lost;
            ++i;
            continue;
        }
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            unsigned char cont = static_cast<unsigned char>(utf8[i + k]);
            if ((cont & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (cont & 0x3F);
        }
        static constexpr char32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms, values above U+10FFFF and surrogates fail; e.g. C0 80 decodes to 0,
        // below kMinimum[2] = 0x80, so it gives one '?' and the lone 0x80 a second.
        if (!valid || cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += '?';
            ++*lost;
            ++i;
            continue;
        }
        int byte = CodePointToWin1252(cp);
        if (byte < 0) ++*lost;
        out += byte < 0 ? '?' : static_cast<char>(byte);
        i += length;
    }
    return out;
}

}  // namespace

std::string Utf8ToWin1252(std::string_view utf8) {
    size_t lost = 0;
    return ConvertToWin1252(utf8, &lost);
}

bool Utf8ToWin1252Exact(std::string_view utf8, std::string& out) {
    size_t lost = 0;
    std::string converted = ConvertToWin1252(utf8, &lost);
    // out is assigned only on success, so a refusal leaves the caller's value as it was.
    if (lost != 0) return false;
    out = std::move(converted);
    return true;
}

}  // namespace platform
