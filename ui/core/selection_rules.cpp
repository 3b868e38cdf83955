/*
 * Picks the combo-box entry that matches a stored server value. Comparisons fold ASCII capitals
 * and the Latin-1 capitals to lower case. FindPrefix and FindExact scan the entries in order and
 * return the first match's index. SelectTrustCenter matches by prefix, and SelectLogin tries an
 * exact match first, then a prefix built from the login.
 */
#include "ui/core/selection_rules.h"

namespace zelvikui {

namespace {

char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    // Latin-1 capitals (the multiplication sign excepted).
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

}  // namespace

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    // Equal length plus a folded prefix match means equal.
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Fold(text[i]) != Fold(prefix[i])) return false;
    return true;
}

int FindPrefix(const std::vector<std::u16string>& entries, const std::u16string& prefix) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (StartsWithNoCase(entries[i], prefix)) return static_cast<int>(i);
    return -1;
}

int FindExact(const std::vector<std::u16string>& entries, const std::u16string& text) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (EqualNoCase(entries[i], text)) return static_cast<int>(i);
    return -1;
}

int SelectTrustCenter(const std::vector<std::u16string>& entries, const std::u16string& stored) {
    // An empty prefix would match the first entry, so an empty value selects nothing instead.
    if (stored.empty()) return -1;
    return FindPrefix(entries, stored);
}

int SelectLogin(const std::vector<std::u16string>& entries, const std::u16string& stored) {
    if (stored.empty()) return -1;
    if (const int exact = FindExact(entries, stored); exact >= 0) return exact;
    const size_t blank = stored.find(u' ');
    // "abc def" looks for "abc"; "abc" looks for "abc ", which matches "abc xyz" but not "abcd".
    const std::u16string prefix = blank == std::u16string::npos ? stored + u" " : stored.substr(0, blank);
    return FindPrefix(entries, prefix);
}

}  // namespace zelvikui
