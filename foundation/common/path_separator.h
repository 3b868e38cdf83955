#pragma once
// The one separator with which the system composes paths on this platform. Parsing accepts both.
#include <string>

namespace velnor::common {

inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparators = "/\\";

inline bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// directory + separator + name; no separator is doubled when directory already ends in one.
inline std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (IsPathSeparator(directory.back())) return directory + name;
    return directory + kPathSeparator + name;
}

}  // namespace velnor::common
