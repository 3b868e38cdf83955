/*
 * Keeps text as UTF-8 in a std::string base. Assign takes the source as UTF-8 cut at its first
 * NUL, as Latin-1 converted to UTF-8, or, in any other mode, checks it and picks one of the two.
 * CheckUtf8 returns 1 when the lead bytes and their counts of continuation bytes fit, else 2.
 * Latin1ToUtf8 and Utf8ToLatin1 convert between the encodings, and the second puts '?' for letters
 * Latin-1 lacks.
 */
#include "common/utf8_string.h"

#include <cstring>

namespace velnor::common {

namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

std::string UpToNul(const std::string& text) { return std::string(text.c_str()); }

}  // namespace

void Utf8String::Assign(const std::string& source, int mode) {
    switch (mode) {
        case kUtf8:
            // Cutting at the first NUL means bytes after an embedded NUL are lost; the Latin-1
            // branch keeps them.
            std::string::assign(UpToNul(source));
            break;
        case kLatin1:
            std::string::assign(Latin1ToUtf8(source));
            break;
        default:
            if (CheckUtf8(source) == 1)
                std::string::assign(UpToNul(source));
            else
                std::string::assign(Latin1ToUtf8(source));
            break;
    }
}

std::string Utf8String::ToUtf8() const { return std::string(c_str()); }

std::string Utf8String::ToLatin1() const { return Utf8ToLatin1(*this); }

// Only lead-byte ranges and the number of following continuation bytes are checked; the scan stops
// at the first NUL.
int Utf8String::CheckUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t length = std::strlen(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = p[i];
        size_t follow;
        if (lead < 0x80)
            follow = 0;
        else if (lead <= 0xBF)
            return 2;
        else if (lead <= 0xDF)
            follow = 1;
        else if (lead <= 0xEF)
            follow = 2;
        else if (lead <= 0xF4)
            follow = 3;
        else
            return 2;
        // Counts the bytes left after the lead, so a lone "\xC3" at the end (length 1, i 0)
        // returns 2.
        if (length - i - 1 < follow) return 2;
        for (size_t k = 1; k <= follow; ++k)
            if (!IsContinuation(p[i + k])) return 2;
        i += follow + 1;
    }
    return 1;
}

std::string Utf8String::Latin1ToUtf8(const std::string& text) {
    std::string out;
    // Reserving double covers the worst case, where every byte is 0x80 or above.
    out.reserve(text.size() * 2);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
        } else {
            // 0xE9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

namespace {

// The length (3 or 4) of the well-formed sequence of three or four bytes at text[i], else 0:
// overlong forms, surrogates and code points above U+10FFFF are not well-formed.
size_t WellFormedLongSequence(const std::string& text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Leads 0xE0 to 0xEF give 3 bytes and 0xF0 to 0xF4 give 4; a sequence cut short by the end of
    // the text gives 0.
    const size_t length = (lead & 0xF0) == 0xE0 ? 3 : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
    if (length == 0 || text.size() - i < length) return 0;
    unsigned codePoint = lead & (length == 3 ? 0x0Fu : 0x07u);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is an overlong form and gives 0.
    if (codePoint < (length == 3 ? 0x800u : 0x10000u) || codePoint > 0x10FFFF) return 0;
    // ED A0 80 decodes to 0xD800, a surrogate, and gives 0.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    return length;
}

}  // namespace

std::string Utf8String::Utf8ToLatin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += text[i];
        } else if ((b & 0xE0) == 0xC0) {
            // A two-byte lead as the last byte is dropped and ends the conversion.
            if (i + 1 == text.size()) break;
            const auto next = static_cast<unsigned char>(text[i + 1]);
            // C3 A9 gives 0xE9, which is kept; C4 81 gives 0x101, which becomes '?'.
            const unsigned codePoint = ((b & 0x1Fu) << 6) | (next & 0x3Fu);
            // A letter Latin-1 lacks becomes '?', not the unrelated letter of its low 8 bits.
            out += codePoint <= 0xFF ? static_cast<char>(codePoint) : '?';
            ++i;
        } else if (const size_t length = WellFormedLongSequence(text, i)) {
            // A three- or four-byte letter is always beyond Latin-1.
            out += '?';
            i += length - 1;
        }
        // Everything else (invalid sequences, stray continuation bytes) is dropped byte by byte.
    }
    return out;
}

// A text counts as UTF-8 only when CheckUtf8 returns 1.
bool IsUtf8(const std::string& text) { return Utf8String::CheckUtf8(text) == 1; }

}  // namespace velnor::common
