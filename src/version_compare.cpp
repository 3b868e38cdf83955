/*
 * Splits each version text into trimmed, dot-separated decimal parts with leading zeros stripped,
 * then compares the two part lists position by position, padding the shorter one with "0". With
 * leading zeros gone, a longer part is always the larger number and parts of equal length compare
 * as text, so no part is ever turned into an integer and parts of any length cannot overflow.
 */
#include "version_compare.h"

#include <algorithm>
#include <vector>

namespace velnor::zelvik {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The parts with their leading zeros removed; nullopt when the text is no version.
std::optional<std::vector<std::string_view>> Parts(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // An empty part, as in "4..2", ".4" or "4.", makes the whole text no version.
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        parts.push_back(part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

int CompareNumbers(std::string_view a, std::string_view b) {
    // Example: "10" against "9" is decided by length, 2 above 1, before any digit is read.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
    const auto left = Parts(a);
    const auto right = Parts(b);
    if (!left || !right) return std::nullopt;
    const std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view x = i < left->size() ? (*left)[i] : std::string_view("0");
        const std::string_view y = i < right->size() ? (*right)[i] : std::string_view("0");
        if (const int order = CompareNumbers(x, y); order != 0) return order;
    }
    return 0;
}

}  // namespace velnor::zelvik
