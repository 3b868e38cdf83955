#include "secret_mask.h"

#include <algorithm>
#include <cctype>

namespace velnor::zelvik {

namespace {

// What ends a URL or a word in a text: blanks, line ends, '"', '<' and '>' (none stands unencoded
// in a URL). A password may hold ',' and ';', so these end a URL only before the next URL of a list.
constexpr char kWordEnds[] = " \t\r\n\"<>";
constexpr char kListSeparators[] = ",;";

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
        const size_t start = text.find_first_not_of(kWordEnds, position);
        out.append(text, position, (start == std::string::npos ? text.size() : start) - position);
        if (start == std::string::npos) break;
        const size_t end = std::min(text.find_first_of(kWordEnds, start), text.size());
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

// Where an argument that starts at `position` ends (the blank after it, or the end), by the
// quoting of a Windows command line (blanks end it outside quotes; '"' opens and closes quoted
// parts unless an odd number of backslashes stands before it; "" inside quotes is a literal quote)
// and, for values meant for a shell, single quotes too. inQuotes: the argument's opening quote
// lies before position.
size_t EndOfArgument(const std::string& text, size_t position, bool inQuotes) {
    bool inSingle = false;
    size_t backslashes = 0;
    for (size_t i = position; i < text.size(); ++i) {
        const char c = text[i];
        if (inSingle) {
            if (c == '\'') inSingle = false;
            continue;
        }
        const bool escaped = backslashes % 2 == 1;
        backslashes = c == '\\' ? backslashes + 1 : 0;
        if (c == '"' && !escaped) {
            if (inQuotes && i + 1 < text.size() && text[i + 1] == '"')
                ++i;  // "" inside quotes: a literal quote
            else
                inQuotes = !inQuotes;
        } else if (c == '\'' && !inQuotes) {
            inSingle = true;
        } else if (!inQuotes && std::isspace(static_cast<unsigned char>(c))) {
            return i;
        }
    }
    return text.size();
}

// The value after "--password" ("--password=x" or "--password x", each part quoted or not, as in
// "--password" "x" or "--password=x").
std::string MaskPasswordArguments(const std::string& text) {
    static const std::string kOption = "--password";
    std::string out;
    size_t position = 0;
    for (;;) {
        const size_t option = text.find(kOption, position);
        if (option == std::string::npos) break;
        size_t value = option + kOption.size();
        const bool quotedOption = option > 0 && text[option - 1] == '"';
        bool inQuotes = quotedOption;
        if (quotedOption && value < text.size() && text[value] == '"') {
            ++value;  // "--password" ends its quoted part
            inQuotes = false;
        }
        if (value < text.size() && text[value] != '=' && !std::isspace(static_cast<unsigned char>(text[value])) &&
            (!quotedOption || inQuotes)) {
            out.append(text, position, value - position);  // another option, "--passwordfile" say
            position = value;
            continue;
        }
        if (value < text.size() && text[value] == '=') {
            ++value;
        } else {
            while (value < text.size() && std::isspace(static_cast<unsigned char>(text[value]))) ++value;
            inQuotes = false;  // the value is an argument of its own
        }
        out.append(text, position, value - position);
        size_t end = EndOfArgument(text, value, inQuotes);
        // "--password=x": the quote that closes the option's part stays.
        if (inQuotes && end > value && text[end - 1] == '"') --end;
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
        const size_t end = text.find_first_of(kWordEnds, authority);
        size_t stop = end == std::string::npos ? text.size() : end;
        const size_t next = text.find("://", authority);
        if (next < stop) {
            const size_t separator = text.find_last_of(kListSeparators, next);
            if (separator != std::string::npos && separator >= authority) stop = separator;
        }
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

std::string MaskSecrets(const std::string& text) {
    return MaskPasswordArguments(MaskSchemelessCredentials(MaskUrlPasswords(text)));
}

std::string MaskEnvironmentEntry(const std::string& entry) {
    const size_t equals = entry.find('=', entry.empty() ? 0 : 1);
    if (equals == std::string::npos) return entry;
    std::string name;
    for (size_t i = 0; i < equals; ++i) name += static_cast<char>(std::toupper(static_cast<unsigned char>(entry[i])));
    if (NameLooksSecret(name)) return entry.substr(0, equals + 1) + "***";
    const std::string value = entry.substr(equals + 1);
    return entry.substr(0, equals + 1) + MaskSecrets(value);
}

}  // namespace velnor::zelvik
