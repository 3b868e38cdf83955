#pragma once
// Which entry of the configuration page's combo boxes shows the server's current value.
#include <string>
#include <vector>

namespace zelvikui {

// Case-insensitive comparisons as the combo boxes make them (Latin-1 letters folded).
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix);

// The first entry that begins with the prefix, -1 when none does.
int FindPrefix(const std::vector<std::u16string>& entries, const std::u16string& prefix);
// The first entry equal to the text, -1 when none is.
int FindExact(const std::vector<std::u16string>& entries, const std::u16string& text);

// The trust center: the first entry that begins with the stored value; -1 for an empty value.
int SelectTrustCenter(const std::vector<std::u16string>& entries, const std::u16string& stored);
// The HIN login: the entry equal to the stored login; else the first that begins with the login's
// part before its first blank, or with the login and a blank when it has none; -1 for empty.
int SelectLogin(const std::vector<std::u16string>& entries, const std::u16string& stored);

}  // namespace zelvikui
