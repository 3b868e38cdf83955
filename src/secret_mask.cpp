#include "secret_mask.h"

#include <algorithm>
#include <cctype>

namespace velnor::zelvik {

namespace {

constexpr char kValueSeparators[] = " \t,;";

// userinfo "user:password" becomes "user:***", a lone "token" (no ':') becomes "***".
void AppendMaskedUserInfo(std::string& out, const std::string& userInfo) {
    const size_t colon = userInfo.find(':');
    if (colon != std::string::npos)
        out.append(userInfo, 0, colon + 1) += "***";
    else
        out += "***";
}

// "user:password@host" without a scheme (as proxies are often given), for each word of the text.
std::string MaskSchemelessCredentials(const std::string& text) {
    std::string out;
    size_t position = 0;
    while (position < text.size()) {
        const size_t start = text.find_first_not_of(kValueSeparators, position);
        out.append(text, position, (start == std::string::npos ? text.size() : start) - position);
        if (start == std::string::npos) break;
        const size_t end = std::min(text.find_first_of(kValueSeparators, start), text.size());
        const std::string word = text.substr(start, end - start);
        const size_t at = word.rfind('@');
        const size_t colon = word.find(':');
        if (word.find("://") == std::string::npos && at != std::string::npos && colon < at) {
            AppendMaskedUserInfo(out, word.substr(0, at));
            out.append(word, at, std::string::npos);
        } else {
            out += word;
        }
        position = end;
    }
    return out;
}

// The value after "--password" (as "--password=x" or "--password x", quoted or not).
std::string MaskPasswordArguments(const std::string& text) {
    static const std::string kOption = "--password";
    std::string out;
    size_t position = 0;
    for (;;) {
        const size_t option = text.find(kOption, position);
        if (option == std::string::npos) break;
        size_t value = option + kOption.size();
        if (value < text.size() && text[value] != '=' && !std::isspace(static_cast<unsigned char>(text[value]))) {
            out.append(text, position, value - position);  // another option, "--passwordfile" say
            position = value;
            continue;
        }
        while (value < text.size() && (text[value] == '=' || std::isspace(static_cast<unsigned char>(text[value]))))
            ++value;
        out.append(text, position, value - position);
        size_t end = value;
        if (end < text.size() && (text[end] == '"' || text[end] == '\'')) {
            const size_t close = text.find(text[end], end + 1);
            end = close == std::string::npos ? text.size() : close + 1;
        } else {
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        }
        if (end > value) out += "***";
        position = end;
    }
    out.append(text, position, std::string::npos);
    return out;
}

bool NameLooksSecret(const std::string& upperName) {
    for (const char* word : {"PASS", "TOKEN", "SECRET", "KEY", "AUTH", "CREDENTIAL", "COOKIE", "PW"})
        if (upperName.find(word) != std::string::npos) {
            // The shell's working folders, not passwords.
            if (upperName == "PWD" || upperName == "OLDPWD") return false;
            return true;
        }
    return false;
}

}  // namespace

std::string MaskUrlPasswords(const std::string& text) {
    std::string out;
    size_t position = 0;
    for (;;) {
        const size_t scheme = text.find("://", position);
        if (scheme == std::string::npos) break;
        const size_t authority = scheme + 3;
        // The userinfo may hold '/' or '?' unencoded: it ends at the last '@' of the URL.
        const size_t end = text.find_first_of(kValueSeparators, authority);
        const size_t stop = end == std::string::npos ? text.size() : end;
        size_t at = std::string::npos;
        for (size_t i = authority; i < stop; ++i)
            if (text[i] == '@') at = i;
        out.append(text, position, authority - position);
        const std::string userInfo = at == std::string::npos ? std::string() : text.substr(authority, at - authority);
        // Without ':' the userinfo is a token, unless it holds what only a path holds ("/y?z@w").
        const bool secret = !userInfo.empty() &&
                            (userInfo.find(':') != std::string::npos || userInfo.find_first_of("/?#") == std::string::npos);
        if (secret) {
            AppendMaskedUserInfo(out, userInfo);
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
    if (NameLooksSecret(name)) return entry.substr(0, equals + 1) + "***";
    const std::string value = entry.substr(equals + 1);
    return entry.substr(0, equals + 1) + MaskPasswordArguments(MaskSchemelessCredentials(MaskUrlPasswords(value)));
}

}  // namespace velnor::zelvik
