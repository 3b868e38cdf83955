#include "secret_mask.h"

#include <cctype>

namespace velnor::zelvik {

std::string MaskUrlPasswords(const std::string& text) {
    std::string out;
    size_t position = 0;
    for (;;) {
        const size_t scheme = text.find("://", position);
        if (scheme == std::string::npos) break;
        const size_t authority = scheme + 3;
        // The userinfo may hold '/' or '?' unencoded: it ends at the last '@' of the URL.
        const size_t end = text.find_first_of(" \t,;", authority);
        const size_t stop = end == std::string::npos ? text.size() : end;
        size_t at = std::string::npos;
        for (size_t i = authority; i < stop; ++i)
            if (text[i] == '@') at = i;
        out.append(text, position, authority - position);
        const size_t colon = at == std::string::npos ? std::string::npos : text.find(':', authority);
        if (colon != std::string::npos && colon < at) {
            out.append(text, authority, colon + 1 - authority);
            out += "***";
            out.append(text, at, stop - at);
        } else {
            out.append(text, authority, stop - authority);
        }
        position = stop;
    }
    out.append(text, position, std::string::npos);
    return out;
}

std::string MaskEnvironmentEntry(const std::string& entry) {
    const size_t equals = entry.find('=', entry.empty() ? 0 : 1);
    if (equals == std::string::npos) return entry;
    std::string name;
    for (size_t i = 0; i < equals; ++i) name += static_cast<char>(std::toupper(static_cast<unsigned char>(entry[i])));
    for (const char* word : {"PASS", "TOKEN", "SECRET", "KEY", "AUTH", "CREDENTIAL", "COOKIE"})
        if (name.find(word) != std::string::npos) return entry.substr(0, equals + 1) + "***";
    return entry.substr(0, equals + 1) + MaskUrlPasswords(entry.substr(equals + 1));
}

}  // namespace velnor::zelvik
