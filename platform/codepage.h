#pragma once
// Stand-in for the "ANSI code page" (Windows-1252) conversions of the platform.
#include <string>
#include <string_view>

namespace platform {

// Windows-1252 bytes to UTF-8. The five bytes that 1252 leaves undefined map to U+0081 and so on.
std::string Win1252ToUtf8(std::string_view bytes);
// UTF-8 to Windows-1252; characters that 1252 cannot hold, and invalid UTF-8, become '?'.
std::string Utf8ToWin1252(std::string_view utf8);

// The Unicode code point of a Windows-1252 byte, and back (-1 when unmappable).
char32_t Win1252ToCodePoint(unsigned char byte);
int CodePointToWin1252(char32_t codePoint);

// File names cross to the operating system as UTF-8, as the platform's "A" functions convert them.
inline std::string ToOsName(std::string_view name) { return Win1252ToUtf8(name); }
inline std::string FromOsName(std::string_view name) { return Utf8ToWin1252(name); }

}  // namespace platform
