#pragma once
// A std::string that holds UTF-8 text, with the conversions to and from Latin-1.
#include <string>

namespace velnor::common {

class Utf8String : public std::string {
public:
    // Conversion modes of the constructor and Assign.
    static constexpr int kAuto = 0;     // kept when valid UTF-8, else taken as Latin-1
    static constexpr int kUtf8 = 1;     // source is UTF-8: copied unchanged
    static constexpr int kLatin1 = 2;   // source is Latin-1: converted

    Utf8String() = default;
    Utf8String(const std::string& source, int mode) { Assign(source, mode); }

    void Assign(const std::string& source, int mode);

    // The text up to its first NUL.
    std::string ToUtf8() const;
    std::string ToLatin1() const;

    // 1 when the text up to its first NUL is made of well-formed sequences (lead byte range and
    // continuation bytes only), 2 at the first offending byte.
    static int CheckUtf8(const char* text);
    static int CheckUtf8(const std::string& text) { return CheckUtf8(text.c_str()); }

    static std::string Latin1ToUtf8(const std::string& text);
    // Latin-1 letters become their byte and every letter beyond Latin-1 '?'; invalid sequences of
    // three or four bytes and stray bytes are dropped.
    static std::string Utf8ToLatin1(const std::string& text);
};

// True when the text up to its first NUL is valid UTF-8 by Utf8String::CheckUtf8.
bool IsUtf8(const std::string& text);

}  // namespace velnor::common
