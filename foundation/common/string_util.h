#pragma once
// Trimming of white space (the C locale's isspace set; bytes of 0x80 and above never count),
// splitting at a delimiter, and the small character and prefix tests of the C locale, so that no
// file writes its own (and none hands a negative char to <cctype>).
#include <string>
#include <string_view>
#include <vector>

namespace velnor::common {

// ' ', '\t', '\n', '\v', '\f', '\r': the C locale's isspace.
constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// '0' to '9' only, whatever the locale (an int so that EOF and bytes above 127 are no digits).
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
// ASCII letters lowered; other bytes unchanged.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerAscii(std::string text);

std::string& TrimLeft(std::string& text);
std::string& TrimRight(std::string& text);
std::string& Trim(std::string& text);

// Appends the parts of text between delimiters to out (out is not cleared). An empty part between
// two delimiters or before a leading one is appended; a trailing delimiter adds no empty part.
void Split(const std::string& text, char delimiter, std::vector<std::string>& out);

}  // namespace velnor::common
