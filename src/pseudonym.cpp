/*
 * Builds a pseudonymous ID from two names, a date and a fourth field. The inputs are trimmed in
 * place and checked, and each failed check sets one flag bit. Only when no check fails are the two
 * four-character phonetic codes, the date and the field joined and hashed with SHA-1, and 28 hex
 * digits of the digest are kept. If any check fails, the 28 digits stay '0' and only the flag
 * digit tells which checks failed.
 */
#include "pseudonym.h"

#include "foundation/common/string_util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <openssl/sha.h>

namespace velnor::zelvik {

namespace {

// These are single bits, so any combination of failed checks fits in one hex digit from 0 to 15.
constexpr int kFlagName1 = 1;
constexpr int kFlagName2 = 2;
constexpr int kFlagDate = 4;
constexpr int kFlagField4 = 8;
// The joined text is 8 code characters plus the date plus the field: with date "19800101" and
// field "12345" it is 21 bytes, inside the accepted 20 to 25.
constexpr size_t kMinJoined = 20;
constexpr size_t kMaxJoined = 25;
constexpr char kHexDigits[] = "0123456789abcdef";

int SoundexGroup(char c) {
    switch (c) {
        case 'B': case 'P': case 'F': case 'V': return 1;
        case 'C': case 'S': case 'K': case 'G': case 'J': case 'Q': case 'X': case 'Z': return 2;
        case 'D': case 'T': return 3;
        case 'L': return 4;
        case 'M': case 'N': return 5;
        case 'R': return 6;
        // H, W, Y, vowels and every non-letter fall into group 0.
        default: return 0;
    }
}

constexpr int kNoGroup = 7;

}  // namespace

bool IsDigit(int c) { return velnor::common::IsDigit(c); }

char* TrimSpaces(char* text) {
    char* start = text;
    while (*start == ' ') ++start;
    char* end = start + std::strlen(start);
    while (end > start && end[-1] == ' ') *--end = '\0';
    return start;
}

bool IsValidPersonName(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if (IsDigit(static_cast<unsigned char>(*p))) return false;
    // A name is valid when it holds no digit and is at least two bytes long, so "A" fails.
    return std::strlen(text) > 1;
}

int SoundexCode(const char* name, char* out) {
    if (name == nullptr || *name == '\0' || out == nullptr) return 1;
    std::string copy;
    try {
        copy = name;
    } catch (const std::bad_alloc&) {
        return 3;
    }
    for (char& c : copy) {
        if (IsDigit(static_cast<unsigned char>(c))) return 2;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    char codes[5] = "0000";
    int count = 0;
    int last = 0;
    // The first letter's group also fills a slot and suppresses a following letter of the same
    // group. A group-0 letter separates repeats: "Robert" gives R163, "Pfister" gives P236 and
    // "Lee" gives L000.
    for (size_t i = 0; i < copy.size() && count < 4; ++i) {
        int group = SoundexGroup(copy[i]);
        if (group == 0) {
            last = kNoGroup;
            continue;
        }
        if (group != last) codes[count++] = static_cast<char>('0' + group);
        last = group;
    }
    // Overwriting slot 0 puts the upper-cased first character ahead of the three digits.
    codes[0] = copy[0];
    std::memcpy(out, codes, 5);
    return 0;
}

void LocalDateText(char* out) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // Exactly eight bytes are copied, so out needs room for nine.
    std::memcpy(out, text, 8);
    out[8] = '\0';
}

int ComputePersonId(char* name1, char* name2, char* date, char* field4, char* out) {
    char today[16];
    LocalDateText(today);
    return ComputePersonId(name1, name2, date, field4, out, today);
}

int ComputePersonId(char* name1, char* name2, char* date, char* field4, char* out, const char* today) {
    if (name1 == nullptr || name2 == nullptr || date == nullptr || field4 == nullptr || out == nullptr ||
        today == nullptr)
        return kPersonIdNullArgument;
    int flags = 0;
    const char* first = TrimSpaces(name1);
    const char* second = TrimSpaces(name2);
    if (!IsValidPersonName(first)) flags |= kFlagName1;
    if (!IsValidPersonName(second)) flags |= kFlagName2;
    const char* birth = TrimSpaces(date);
    // The comparison is byte-wise, which orders same-width YYYYMMDD texts by date.
    if (std::strcmp(birth, "18700101") < 0 || std::strcmp(birth, today) > 0) flags |= kFlagDate;
    const char* field = TrimSpaces(field4);
    const size_t fieldLength = std::strlen(field);
    if (fieldLength < 4 || fieldLength > 9) flags |= kFlagField4;

    char digits[29];
    std::memset(digits, '0', 28);
    digits[28] = '\0';
    // If any check failed, no hash is computed and the 28 digits stay '0'.
    if (flags == 0) {
        char code1[5];
        char code2[5];
        if (SoundexCode(first, code1) != 0 || SoundexCode(second, code2) != 0) return kPersonIdNoSoundex;
        const size_t birthLength = std::strlen(birth);
        const size_t length = 8 + birthLength + fieldLength;
        // A date of unchecked length can still make the joined text too short or too long; that
        // returns kPersonIdBadLength, and out is left untouched.
        if (length < kMinJoined || length > kMaxJoined) return kPersonIdBadLength;
        char joined[kMaxJoined + 1];
        std::memcpy(joined, code1, 4);
        std::memcpy(joined + 4, code2, 4);
        std::memcpy(joined + 8, birth, birthLength);
        std::memcpy(joined + 8 + birthLength, field, fieldLength);
        unsigned char digest[SHA_DIGEST_LENGTH];
        if (SHA1(reinterpret_cast<const unsigned char*>(joined), length, digest) == nullptr)
            return kPersonIdDigestFailed;
        // Hex digits 12 to 39 of the digest are its bytes 6 to 19.
        for (int i = 0; i < 14; ++i) {
            digits[2 * i] = kHexDigits[digest[6 + i] >> 4];
            digits[2 * i + 1] = kHexDigits[digest[6 + i] & 0x0F];
        }
    }
    out[0] = 'a';
    out[1] = kHexDigits[flags];
    // 29 bytes: the 28 digits and their terminating zero.
    std::memcpy(out + 2, digits, 29);
    return kPersonIdOk;
}

}  // namespace velnor::zelvik
