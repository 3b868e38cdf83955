/*
 * Implements the header's string helpers: lowering a copy character by character, trimming in
 * place with IsBlank, and splitting with getline on the delimiter.
 */
#include "common/string_util.h"

#include <sstream>

namespace velnor::common {

std::string ToLowerAscii(std::string text) {
    for (char& c : text) c = ToLowerAscii(c);
    return text;
}

std::string& TrimLeft(std::string& text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    // Text made only of blanks becomes empty.
    text.erase(0, first);
    return text;
}

std::string& TrimRight(std::string& text) {
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1])) --end;
    text.erase(end);
    return text;
}

// The right end is trimmed first, so the left pass sees the shorter text.
std::string& Trim(std::string& text) { return TrimLeft(TrimRight(text)); }

void Split(const std::string& text, char delimiter, std::vector<std::string>& out) {
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, delimiter)) out.push_back(part);
}

}  // namespace velnor::common
