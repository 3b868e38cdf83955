#include "rcpt_search.h"

#include <locale.h>
#include <regex.h>

#include <clocale>
#include <cstring>
#include <string_view>

namespace velnor::zelvik {

namespace {

constexpr char kPattern[] = "<zelvik:datatransfer.*rcpt=\"([\\s@\\.-_,]+)\"";
constexpr std::string_view kOpening = "<zelvik:datatransfer";
constexpr std::string_view kAttribute = "rcpt=\"";

// The expression compiled once; regexec may use it from several threads at once.
struct CompiledPattern {
    regex_t expression{};
    int status = 0;
    CompiledPattern() { status = ::regcomp(&expression, kPattern, REG_EXTENDED | REG_ICASE); }
    ~CompiledPattern() {
        if (status == 0) ::regfree(&expression);
    }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
};

const CompiledPattern& Pattern() {
    static const CompiledPattern pattern;
    return pattern;
}

std::string StatusText(int status) {
    char text[256];
    ::regerror(status, &Pattern().expression, text, sizeof text);
    return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only in the "C" locale ignoring case means ASCII letters alone and '.' one byte, as below.
bool InCLocale() {
    if (uselocale(nullptr) != LC_GLOBAL_LOCALE) return false;
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name && (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0);
}

// [\s@\.-_,] with case ignored: ',', the range '.' to '_' (digits, capitals, '@' among them)
// and, as capitals, the small letters; a backslash is itself inside brackets.
bool InValueClass(char c) { return c == ',' || (c >= '.' && c <= '_') || (c >= 'a' && c <= 'z'); }

bool EqualsIgnoringCase(std::string_view text, size_t at, std::string_view lowered) {
    if (at + lowered.size() > text.size()) return false;
    for (size_t i = 0; i < lowered.size(); ++i)
        if (AsciiLower(text[at + i]) != lowered[i]) return false;
    return true;
}

size_t FindIgnoringCase(std::string_view text, std::string_view lowered) {
    const char first = lowered[0];
    for (size_t at = 0; at + lowered.size() <= text.size(); ++at) {
        const void* hit = std::memchr(text.data() + at, first, text.size() - at - lowered.size() + 1);
        // '<' has no other case, so memchr finds every candidate.
        if (hit == nullptr) return std::string_view::npos;
        at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (EqualsIgnoringCase(text, at, lowered)) return at;
    }
    return std::string_view::npos;
}

// The longest match from the first opening ends at the last closing quote that a value run and
// rcpt=" precede; each quote's value run is the bytes of the class right before it.
bool ScanForValue(std::string_view text, std::string_view& value) {
    const size_t opening = FindIgnoringCase(text, kOpening);
    if (opening == std::string_view::npos) return false;
    const size_t earliest = opening + kOpening.size() + kAttribute.size();  // first byte a value may take
    size_t end = text.size();
    while (end > earliest) {
        const void* hit = memrchr(text.data() + earliest, '"', end - earliest);
        if (hit == nullptr) return false;
        const size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        size_t start = quote;
        while (start > earliest && InValueClass(text[start - 1])) --start;
        if (start < quote && EqualsIgnoringCase(text, start - kAttribute.size(), kAttribute)) {
            value = text.substr(start, quote - start);
            return true;
        }
        end = quote;
    }
    return false;
}

}  // namespace

int SearchRcptAttribute(const std::string& text, std::string& rcpt, std::string& errorText) {
    const CompiledPattern& pattern = Pattern();
    if (pattern.status != 0) {
        errorText = StatusText(pattern.status);
        return pattern.status;
    }
    if (InCLocale()) {
        std::string_view value;
        if (!ScanForValue(std::string_view(text.c_str()), value)) {
            errorText = StatusText(REG_NOMATCH);
            return REG_NOMATCH;
        }
        rcpt.assign(value);
        return 0;
    }
    regmatch_t matches[2];
    const int result = ::regexec(&pattern.expression, text.c_str(), 2, matches, 0);
    if (result != 0) {
        errorText = StatusText(result);
        return result;
    }
    rcpt = text.substr(static_cast<size_t>(matches[1].rm_so), static_cast<size_t>(matches[1].rm_eo - matches[1].rm_so));
    return 0;
}

}  // namespace velnor::zelvik
