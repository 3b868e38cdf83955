/*
 * Gathers the effective user's login name, the raw environment and the interface's primary
 * language, each read anew at every call.
 */
#include "platform/user_session.h"

#include <cctype>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace platform {

std::string UserName() {
    // Fixed buffer: an entry too large for it makes getpwuid_r fail, and the name comes back
    // empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

std::vector<std::string> EnvironmentEntries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string UiPrimaryLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string language;
        // Only the leading letters, lower-cased: "fr_CH.UTF-8" gives "fr", "de:en" gives "de", and
        // "C" gives "c".
        for (const char* c = value; *c && std::isalpha(static_cast<unsigned char>(*c)); ++c)
            language += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        return language;
    }
    return {};
}

}  // namespace platform
