#pragma once
// Stand-in for the "ANSI code page" (Windows-1252) conversions of the platform.
#include <string>
#include <string_view>

namespace platform {

// Windows-1252 bytes to UTF-8. The five bytes that 1252 leaves undefined map to U+0081 and so on.
std::string Win1252ToUtf8(std::string_view bytes);
// UTF-8 to Windows-1252; characters that 1252 cannot hold, and invalid UTF-8, become '?'.
std::string Utf8ToWin1252(std::string_view utf8);
// The same without loss: false (out unchanged) when a character cannot be held or the text is
// not valid UTF-8.
bool Utf8ToWin1252Exact(std::string_view utf8, std::string& out);

// The Unicode code point of a Windows-1252 byte, and back (-1 when unmappable).
char32_t Win1252ToCodePoint(unsigned char byte);
int CodePointToWin1252(char32_t codePoint);

// File names cross to the operating system as UTF-8, as the platform's "A" functions convert them.
inline std::string ToOsName(std::string_view name) { return Win1252ToUtf8(name); }
// A '?' in place of a character would name another file: a name from the system that the code
// page cannot hold is refused (false) instead, and counts as the invalid-name error.
inline bool FromOsName(std::string_view name, std::string& out) { return Utf8ToWin1252Exact(name, out); }
// Lossy form, for texts that name no file (messages, command lines shown in logs).
inline std::string FromOsName(std::string_view name) { return Utf8ToWin1252(name); }

}  // namespace platform
